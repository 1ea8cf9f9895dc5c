#pragma once
// The transport's switches: tuning tokens read from DRIFT_FIX, the diagnostics flags read from
// DRIFT_DIAG and the process receive budget read from DRIFT_RECV_BUDGET_KIB. Each value is read
// from the environment once and never changes afterwards; its confirmation message is emitted
// when a stream first uses it, so a value that is never needed is never confirmed. The parse_*
// functions are the pure rules behind the readers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driftsock/native/stream/budget.hpp"
#include "driftsock/native/stream/switches.hpp"

namespace driftsock::native::stream::fix {

// A switch value with the confirmation message its deciding token produces (none when no token
// decided). `debug` marks the one message that is emitted at debug level.
template <class T>
struct Parsed {
  T value;
  std::optional<std::string> notice;
  bool debug = false;
};

// What the rules take of a variable's value: the value itself when it is valid UTF-8 text, else
// nothing at all (an unset variable is empty too).
std::string switch_text(std::string_view raw);

Parsed<bool> parse_nodebt(std::string_view drift_fix);                       // true = pacer debt on
Parsed<std::optional<std::uint32_t>> parse_rwa(std::string_view drift_fix);  // k, when auto-tuning is on
Parsed<bool> parse_rwp(std::string_view drift_fix);
Parsed<std::uint32_t> parse_rwc(std::string_view drift_fix);  // KiB, default 8192
Parsed<std::uint32_t> parse_rwt(std::string_view drift_fix);  // KiB, default 0
Parsed<std::uint32_t> parse_rwg(std::string_view drift_fix);  // seconds, default 4

// DRIFT_RECV_BUDGET_KIB: the limit in bytes, or none.
std::optional<std::uint64_t> parse_budget_kib(std::optional<std::string_view> value);

struct DiagFlags {
  bool z = false;  // send diagnostics
  bool r = false;  // receive diagnostics
};
DiagFlags parse_drift_diag(std::string_view drift_diag);

// The process-wide readers: the value, confirmed on the first call.
bool read_nodebt();  // true = pacer debt on
std::optional<std::uint32_t> read_rwa();
bool read_rwp();
std::uint32_t read_rwc();
std::uint32_t read_rwt();
std::uint32_t read_rwg();
// The process receive budget, created on first use; the same one (or none) afterwards. Confirmed
// on the first call of recv_budget(); process_recv_budget() only hands it out.
std::shared_ptr<ReceiveBudget> recv_budget();
std::shared_ptr<ReceiveBudget> process_recv_budget();

// A stream's value of one switch: that of the settings it was made with, else the process's own.
// A value that came from the environment is confirmed at this first use, whichever way it came.
template <class T>
T switch_value(const TransportSwitches* switches, T TransportSwitches::*field, T (*read)()) {
  if (switches == nullptr) return read();
  if (switches->from_environment) (void)read();
  return switches->*field;
}

// Emits once per process the notice that stream options switched auto-tuning on.
void auto_window_notice(std::uint32_t k);

}  // namespace driftsock::native::stream::fix

namespace driftsock::native::stream::diag_probe {
fix::DiagFlags read_drift_diag();
// Fast checks of the two diagnostics flags.
inline bool z_on() { return read_drift_diag().z; }
inline bool r_on() { return read_drift_diag().r; }
}  // namespace driftsock::native::stream::diag_probe
