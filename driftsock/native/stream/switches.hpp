#pragma once
// `TransportSwitches`: every value the transport takes from DRIFT_FIX and DRIFT_DIAG, together,
// as the settings of a DriftRuntime carry them. A value is confirmed when a stream first needs it
// (fix.hpp), so that a value that is never needed is never confirmed; `read_switches` gives the
// rules for both variables in one place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace driftsock::native::stream::fix {

struct TransportSwitches {
  bool pacer_debt = true;                     // "nodebt" turns it off
  std::optional<std::uint32_t> auto_window;   // "rwa": receive-window auto-tuning with factor k
  bool pressure_growth = false;               // "rwp"
  std::uint32_t rwc_kib = 8192;               // crowd limit
  std::uint32_t rwt_kib = 0;                  // fast-reader threshold
  std::uint32_t rwg_s = 4;                    // growth gate
  bool send_diag = false;                     // "z" in DRIFT_DIAG
  bool recv_diag = false;                     // "r" in DRIFT_DIAG
  // The process's values (transport_switches): a stream confirms each one when it first uses it.
  bool from_environment = false;

  friend bool operator==(const TransportSwitches&, const TransportSwitches&) = default;
};

// A confirmation message; `debug` marks the one emitted at debug level, the others are
// information.
struct SwitchNotice {
  bool debug = false;
  std::string text;
  friend bool operator==(const SwitchNotice&, const SwitchNotice&) = default;
};

struct SwitchReading {
  TransportSwitches values;
  // The confirmations of every value, in the order nodebt, rwa, rwp, rwc, rwt, rwg; a value that
  // keeps its default silently has none.
  std::vector<SwitchNotice> notices;
};

// The values that the values of DRIFT_FIX and DRIFT_DIAG give (one that is not valid UTF-8
// counts as empty).
SwitchReading read_switches(std::string_view drift_fix, std::string_view drift_diag);

// The process's values, each read from the environment once. Nothing is confirmed here: streams
// made with these values confirm each one at its first use.
TransportSwitches transport_switches();

}  // namespace driftsock::native::stream::fix
