#pragma once
// Captures the hole-punching events of a test. The lines live in shared state that the installed
// writer holds, so a worker thread still writing while the log goes away writes into live memory.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "diag/diag.hpp"

namespace holepunch_test {

class EventLog {
 public:
  explicit EventLog(const char* filter = "meshquill::_events::holepunch=info,meshquill_dht::socket_pool=debug")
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

  size_t count(std::string_view text) const {
    std::lock_guard lk(state_->m);
    size_t n = 0;
    for (const auto& l : state_->lines) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  struct State {
    std::mutex m;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
};

}  // namespace holepunch_test
