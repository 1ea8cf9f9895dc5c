#pragma once

#include <cstdint>

#include "jsval/value.hpp"

namespace cli {

// The kind of run, in order of precedence.
enum class RunMode : std::uint8_t { Help, Version, Live, Connect, Filemanager, Lookup, None };

// The first mode whose option is truthy: help (or h), version, live, connect (or a truthy first
// positional argument), filemanager, lookup; None when nothing holds.
RunMode choose_run_mode(const jsval::Value& argv);

// Live, Connect, Filemanager and Lookup: the modes that go on the network.
inline bool is_network_run(RunMode m) {
  return m == RunMode::Live || m == RunMode::Connect || m == RunMode::Filemanager || m == RunMode::Lookup;
}

}  // namespace cli
