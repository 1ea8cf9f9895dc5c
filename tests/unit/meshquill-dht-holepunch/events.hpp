#pragma once
// Captures the hole-punching events of a test.

#include "support/event_log.hpp"

namespace holepunch_test {

class EventLog : public tw_test::EventLog {
 public:
  explicit EventLog(const char* filter = "meshquill::_events::holepunch=info,meshquill_dht::socket_pool=debug")
      : tw_test::EventLog(filter) {}
};

}  // namespace holepunch_test
