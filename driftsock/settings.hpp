#pragma once
// The transport's settings: its tuning and diagnostic switches and the receive budget that its
// streams share. The program reads them from the environment once, at start-up
// (Settings::from_environment), and hands the value to its DriftRuntime; every stream takes the
// settings of the runtime that made it, so two runtimes in one process (two DHT nodes in one
// test) can run with different settings.

#include <memory>

#include "driftsock/native/stream/budget.hpp"
#include "driftsock/native/stream/switches.hpp"

namespace driftsock {

struct Settings {
  native::stream::fix::TransportSwitches switches;
  // Shared by every stream made with these settings; none: no limit.
  std::shared_ptr<native::stream::ReceiveBudget> recv_budget;

  // DRIFT_FIX, DRIFT_DIAG and DRIFT_RECV_BUDGET_KIB, read on the first call; the same value
  // afterwards. Each value is confirmed when a stream first uses it, not here.
  static const Settings& from_environment();
};

}  // namespace driftsock
