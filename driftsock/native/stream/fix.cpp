/*
 * Turns three environment variables into typed transport settings, each worked out once per
 * process. Text passes from getenv through the UTF-8 check into a pure parse rule, and the result,
 * with any log line it has, rests in a function-local static. The read functions hand out that
 * value and write the log line on the first call; transport_switches copies the same values
 * silently and marks the copy, so that a stream confirms a switch only when it first uses it. The
 * receive budget follows the same pattern, with a shared object created beside its limit.
 */
#include "driftsock/native/stream/fix.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "diag/diag.hpp"
#include "jsval/utf8.hpp"

namespace driftsock::native::stream::fix {
namespace {

// Spelled out by hand, so the set of blanks does not depend on the C locale as std::isspace does.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  // Still a view into the caller's text, so it must not outlive that text; a blank piece comes out
  // empty.
  return s;
}

// Calls f(piece) for every comma-separated, trimmed piece until f returns true.
template <class F>
void scan(std::string_view v, F&& f) {
  // An empty text still gives one empty piece and a trailing comma gives one at the end, so f must
  // cope with empty input.
  while (true) {
    std::size_t comma = v.find(',');
    // substr clamps its length, so npos takes the whole rest when no comma is left.
    if (f(trim(v.substr(0, comma)))) return;
    if (comma == std::string_view::npos) return;
    v.remove_prefix(comma + 1);
  }
}

// Decimal digits only, no leading zero unless the number is 0, within 32 bits and the bound.
std::optional<std::uint32_t> bounded_number(std::string_view s, std::uint32_t bound) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum below, so the bound is
  // checked against the true number.
  if (s.empty() || s.size() > 10) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  if (v > bound) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The one reader of the transport's variables: what the rules above see of each.
std::string env_text(const char* name) {
  // The text is copied at once, because a later change of the environment may invalidate the
  // pointer getenv returns.
  const char* v = std::getenv(name);
  return v ? switch_text(v) : std::string();
}

template <class T>
T announce(const Parsed<T>& p) {
  // parse_nodebt is the one rule that sets debug, and only for its default, so an unconfigured
  // process reports that default at debug level.
  if (p.notice) {
    if (p.debug)
      DIAG_DEBUG("driftsock::native::stream::fix", *p.notice);
    else
      DIAG_INFO("driftsock::native::stream::fix", *p.notice);
  }
  return p.value;
}

}  // namespace

std::string switch_text(std::string_view raw) {
  // A valid text is its own valid form; anything else loses bytes to U+FFFD on the way.
  if (jsval::utf8::to_valid(raw) != raw) return {};
  return std::string(raw);
}

Parsed<bool> parse_nodebt(std::string_view v) {
  bool found = false;
  // The lambda records the match and returns it, so the scan stops at the first exact nodebt; a
  // longer word such as nodebt2 does not count.
  scan(v, [&](std::string_view p) { return found = (p == "nodebt"); });
  if (found) return {false, "DRIFT_FIX nodebt: pacer debt off, C floor of one packet per ms"};
  return {true, "Drift pacer debt on (default)", true};
}

// The first valid token decides: in "rwa9,rwa4,rwa" the 9 is out of range and skipped, then rwa4
// sets k to 4 and ends the scan. A bare rwa means 2.
Parsed<std::optional<std::uint32_t>> parse_rwa(std::string_view v) {
  std::optional<std::uint32_t> k;
  scan(v, [&](std::string_view p) {
    if (p == "rwa") {
      k = 2;
    } else if (p.size() == 4 && p.starts_with("rwa") && p[3] >= '2' && p[3] <= '8') {
      k = static_cast<std::uint32_t>(p[3] - '0');
    }
    return k.has_value();
  });
  if (!k) return {std::nullopt, std::nullopt};
  return {k, fmt::format("DRIFT_FIX rwa: receive window auto, k={}", *k)};
}

Parsed<bool> parse_rwp(std::string_view v) {
  bool found = false;
  scan(v, [&](std::string_view p) { return found = (p == "rwp"); });
  if (found) return {true, "DRIFT_FIX rwp: receive window grows by pressure"};
  return {false, std::nullopt};
}

Parsed<std::uint32_t> parse_rwc(std::string_view v) {
  std::optional<std::uint32_t> n;
  scan(v, [&](std::string_view p) {
    // A malformed or too large number leaves n empty, so the scan goes on: "rwc70000,rwc512" gives
    // 512. A bare rwc has no digits and is skipped too.
    if (p.starts_with("rwc")) n = bounded_number(p.substr(3), 65536);
    return n.has_value();
  });
  if (!n) return {8192, std::nullopt};
  // A written 0 differs from no token: it returns 0, while no token means 8192.
  if (*n == 0) return {0, "DRIFT_FIX rwc0: the gate has no crowd rule"};
  return {*n, fmt::format("DRIFT_FIX rwc{}: the gate limit is at least {} KiB divided by the budget holders", *n, *n)};
}

Parsed<std::uint32_t> parse_rwt(std::string_view v) {
  std::optional<std::uint32_t> n;
  scan(v, [&](std::string_view p) {
    if (p.starts_with("rwt")) n = bounded_number(p.substr(3), 4096);
    return n.has_value();
  });
  if (!n) return {0, std::nullopt};
  // Here 0 is also the default, so only the notice tells a written rwt0 from no token.
  if (*n == 0) return {0, "DRIFT_FIX rwt0: the gate has no fast-reader threshold"};
  return {*n, fmt::format("DRIFT_FIX rwt{}: the gate is free for a reader that takes {} KiB in 4 s", *n, *n)};
}

Parsed<std::uint32_t> parse_rwg(std::string_view v) {
  std::optional<std::uint32_t> n;
  scan(v, [&](std::string_view p) {
    // Exactly one digit from 0 to 8 is accepted, so rwg9 and rwg10 are passed over and the default
    // of 4 stays unless another token fits.
    if (p.size() == 4 && p.starts_with("rwg") && p[3] >= '0' && p[3] <= '8') n = static_cast<std::uint32_t>(p[3] - '0');
    return n.has_value();
  });
  if (!n) return {4, std::nullopt};
  if (*n == 0) return {0, "DRIFT_FIX rwg0: growth by pressure has no gate"};
  return {*n, fmt::format("DRIFT_FIX rwg{}: growth by pressure is limited to {} s of reader rate", *n, *n)};
}

// No value, blank text, any non-digit after one optional leading plus, a number beyond 64 bits and
// 0 all mean no budget. For example " +64 " is trimmed, loses its plus and returns 65536.
std::optional<std::uint64_t> parse_budget_kib(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view s = trim(*value);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t x = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (x == 0) return std::nullopt;
  // A count that fits 64 bits but whose product would not is held at the maximum instead of
  // wrapping to a small limit.
  if (x > UINT64_MAX / 1024) return UINT64_MAX;
  return x * 1024;
}

DiagFlags parse_drift_diag(std::string_view v) {
  DiagFlags f;
  scan(v, [&](std::string_view p) {
    if (p == "z") f.z = true;
    if (p == "r") f.r = true;
    // Returning false keeps the scan going, since z and r may both be given.
    return false;
  });
  return f;
}

namespace {

// One switch of the process: its value, computed once, and whether its confirmation was written.
template <class T>
struct ProcessSwitch {
  Parsed<T> parsed;
  // A once_flag can be neither copied nor moved, so the struct has to be built in place and handed
  // out by reference.
  std::once_flag confirmed{};
};

template <class T>
T confirm_once(ProcessSwitch<T>& sw) {
  // Concurrent first callers wait until the notice is written. The value does not change after
  // construction, so reading it needs no lock.
  std::call_once(sw.confirmed, [&sw] { (void)announce(sw.parsed); });
  return sw.parsed.value;
}

// A local static is initialised once even under concurrent first calls, so later changes of
// DRIFT_FIX have no effect here or in the sibling functions below. The parsed result keeps no view
// of the temporary text.
ProcessSwitch<bool>& switch_nodebt() {
  static ProcessSwitch<bool> sw{parse_nodebt(env_text("DRIFT_FIX"))};
  return sw;
}
ProcessSwitch<std::optional<std::uint32_t>>& switch_rwa() {
  static ProcessSwitch<std::optional<std::uint32_t>> sw{parse_rwa(env_text("DRIFT_FIX"))};
  return sw;
}
ProcessSwitch<bool>& switch_rwp() {
  static ProcessSwitch<bool> sw{parse_rwp(env_text("DRIFT_FIX"))};
  return sw;
}
ProcessSwitch<std::uint32_t>& switch_rwc() {
  static ProcessSwitch<std::uint32_t> sw{parse_rwc(env_text("DRIFT_FIX"))};
  return sw;
}
ProcessSwitch<std::uint32_t>& switch_rwt() {
  static ProcessSwitch<std::uint32_t> sw{parse_rwt(env_text("DRIFT_FIX"))};
  return sw;
}
ProcessSwitch<std::uint32_t>& switch_rwg() {
  static ProcessSwitch<std::uint32_t> sw{parse_rwg(env_text("DRIFT_FIX"))};
  return sw;
}

struct ProcessBudget {
  std::optional<std::uint64_t> limit;
  std::shared_ptr<ReceiveBudget> budget;
  std::once_flag confirmed{};
};

ProcessBudget& process_budget() {
  // The budget lives for the whole process once created.
  static ProcessBudget b = [] {
    std::optional<std::uint64_t> limit = parse_budget_kib(env_text("DRIFT_RECV_BUDGET_KIB"));
    // An unset variable arrives as empty text and gives no limit; the budget is then null, which
    // is how callers learn that there is none.
    return ProcessBudget{limit, limit ? std::make_shared<ReceiveBudget>(*limit) : nullptr};
  }();
  return b;
}

}  // namespace

bool read_nodebt() { return confirm_once(switch_nodebt()); }
std::optional<std::uint32_t> read_rwa() { return confirm_once(switch_rwa()); }
bool read_rwp() { return confirm_once(switch_rwp()); }
std::uint32_t read_rwc() { return confirm_once(switch_rwc()); }
std::uint32_t read_rwt() { return confirm_once(switch_rwt()); }
std::uint32_t read_rwg() { return confirm_once(switch_rwg()); }

TransportSwitches transport_switches() {
  TransportSwitches v;
  v.pacer_debt = switch_nodebt().parsed.value;
  v.auto_window = switch_rwa().parsed.value;
  v.pressure_growth = switch_rwp().parsed.value;
  v.rwc_kib = switch_rwc().parsed.value;
  v.rwt_kib = switch_rwt().parsed.value;
  v.rwg_s = switch_rwg().parsed.value;
  const DiagFlags d = diag_probe::read_drift_diag();
  v.send_diag = d.z;
  v.recv_diag = d.r;
  // switch_value looks at this mark and calls the matching reader, which is what still brings out
  // the notice for a copied value.
  v.from_environment = true;
  return v;
}

std::shared_ptr<ReceiveBudget> recv_budget() {
  ProcessBudget& b = process_budget();
  // The first call uses up the flag even without a limit, in which case nothing is written.
  std::call_once(b.confirmed, [&b] {
    if (b.limit)
      DIAG_INFO("driftsock::native::stream::fix",
                fmt::format("DRIFT_RECV_BUDGET_KIB: receive budget of the process, {} bytes", *b.limit));
  });
  return b.budget;
}

std::shared_ptr<ReceiveBudget> process_recv_budget() { return process_budget().budget; }

// Only the first caller's k is written; later calls stay silent even with another k.
void auto_window_notice(std::uint32_t k) {
  static std::once_flag once;
  std::call_once(once, [k] {
    DIAG_INFO("driftsock::native::stream::recv_window",
              fmt::format("receive window auto, k={}: grows by pressure (node field)", k));
  });
}

}  // namespace driftsock::native::stream::fix

namespace driftsock::native::stream::diag_probe {
fix::DiagFlags read_drift_diag() {
  // Parsed on the first call and kept, so z_on and r_on cost no environment lookup afterwards.
  static const fix::DiagFlags f = fix::parse_drift_diag(fix::env_text("DRIFT_DIAG"));
  return f;
}
}  // namespace driftsock::native::stream::diag_probe
