#pragma once
// Captures the diagnostic lines of the given filter for the life of the object, so tests can
// check the texts the code under test reports. The lines live in shared state that the installed
// writer holds, so a worker thread still writing while the log goes away writes into live memory.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "diag/diag.hpp"

namespace tw_test {

class EventLog {
 public:
  explicit EventLog(const char* filter)
      : state_(std::make_shared<State>()) {
    diag::install(diag::Filter::parse(filter),
                  diag::Options{.colour = false, .writer = [state = state_](std::string_view l) {
                                  std::lock_guard lk(state->m);
                                  state->lines.emplace_back(l);
                                }});
  }
  ~EventLog() { diag::reset(); }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Lines holding every one of the texts.
  template <class... T>
  std::vector<std::string> lines_with(const T&... texts) const {
    const std::string_view wanted[] = {std::string_view(texts)...};
    std::lock_guard lk(state_->m);
    std::vector<std::string> out;
    for (const auto& l : state_->lines) {
      bool all = true;
      for (auto t : wanted) all = all && l.find(t) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  std::size_t count(std::string_view text) const { return lines_with(text).size(); }
  void clear() {
    std::lock_guard lk(state_->m);
    state_->lines.clear();
  }

 private:
  struct State {
    std::mutex m;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tw_test
