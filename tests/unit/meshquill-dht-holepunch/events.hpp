#pragma once
// Captures the hole-punching events of a test.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "diag/diag.hpp"

namespace holepunch_test {

class EventLog {
 public:
  explicit EventLog(const char* filter = "meshquill::_events::holepunch=info,meshquill_dht::socket_pool=debug") {
    diag::install(diag::Filter::parse(filter), diag::Options{.colour = false, .writer = [this](std::string_view l) {
                                                  std::lock_guard lk(m_);
                                                  lines_.emplace_back(l);
                                                }});
  }
  ~EventLog() { diag::reset(); }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  size_t count(std::string_view text) const {
    std::lock_guard lk(m_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(m_);
    return lines_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace holepunch_test
