#pragma once
// A stream's pacer: a token bucket refilled in whole milliseconds at the congestion
// controller's pacing rate. Integer arithmetic only; nothing allocates.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace driftsock::native::congestion {

struct Pacer {
  std::optional<std::chrono::steady_clock::time_point> last_refill;
  std::int64_t debt_budget = 25000;  // used in debt mode; may go negative
  std::uint32_t budget = 25000;      // used when debt mode is off
  std::uint32_t rate = 0;            // bytes per millisecond; 0 = no pacing
  bool debt_mode = true;
};

}  // namespace driftsock::native::congestion

namespace driftsock::native::congestion::pacing {

inline constexpr std::int64_t kRestartBudget = 25000;

// Tops the budget up for the whole milliseconds since the last refill.
void refill(Pacer& p, std::chrono::steady_clock::time_point now) noexcept;

// Refills, then says how long the next packet must wait (zero: it may leave now).
std::chrono::nanoseconds release_delay(Pacer& p, std::chrono::steady_clock::time_point now) noexcept;

// Refills, then charges one sent datagram of `len` bytes.
void on_sent(Pacer& p, std::size_t len, std::chrono::steady_clock::time_point now) noexcept;

// The restart after idleness: both budgets full again, refill clock at now.
void restart(Pacer& p, std::chrono::steady_clock::time_point now) noexcept;

}  // namespace driftsock::native::congestion::pacing
