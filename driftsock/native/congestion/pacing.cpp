/*
 * Spreads a stream's datagrams over time by earning byte budget as milliseconds pass and spending
 * it on each datagram sent. release_delay and on_sent both call refill first, so the budget they
 * look at is current for the instant they are given. debt_mode picks which of the two budgets
 * counts: the signed one can fall below zero, the unsigned one stops at zero.
 */
#include "driftsock/native/congestion/pacing.hpp"

#include <algorithm>
#include <limits>

namespace driftsock::native::congestion::pacing {

namespace {

using std::chrono::nanoseconds;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

nanoseconds since(Clock::time_point from, Clock::time_point now) noexcept {
  return now > from ? nanoseconds(now - from) : nanoseconds(0);
}

}  // namespace

void refill(Pacer& p, Clock::time_point now) noexcept {
  if (!p.last_refill) {
    p.last_refill = now;
    return;
  }
  // Only whole milliseconds are credited, and last_refill then advances by just that many, so the
  // fraction is kept for the next call: 2.7 ms at rate 1000 adds 2000 bytes and leaves 0.7 ms.
  const auto whole = std::chrono::duration_cast<milliseconds>(since(*p.last_refill, now)).count();
  const std::uint32_t ms = static_cast<std::uint64_t>(whole) > std::numeric_limits<std::uint32_t>::max()
                               ? std::numeric_limits<std::uint32_t>::max()
                               : static_cast<std::uint32_t>(whole);
  if (ms == 0 || p.rate == 0) return;
  const std::uint64_t wide = std::uint64_t{p.rate} * ms;
  const std::uint32_t add = static_cast<std::uint32_t>(std::min<std::uint64_t>(wide, std::numeric_limits<std::uint32_t>::max()));
  if (p.debt_mode) {
    // A surplus is not banked beyond one refill; a debt is carried over.
    p.debt_budget = std::min<std::int64_t>(p.debt_budget, 0) + add;
  } else {
    p.budget = add;
  }
  *p.last_refill += milliseconds(ms);
}

nanoseconds release_delay(Pacer& p, Clock::time_point now) noexcept {
  refill(p, now);
  if (p.rate == 0) return nanoseconds(0);
  const nanoseconds elapsed = since(*p.last_refill, now);
  nanoseconds wait{0};
  if (p.debt_mode) {
    if (p.debt_budget >= 1) return nanoseconds(0);
    const std::int64_t need = 1 - p.debt_budget;  // >= 1
    // Rounds up, so the wait is long enough to bring the budget to at least 1. A budget of -2500
    // at rate 1000 needs 2501 bytes, hence 3 ms, less the fraction already elapsed.
    const std::int64_t ms = (need + p.rate - 1) / p.rate;
    wait = milliseconds(ms) - elapsed;
  } else {
    if (p.budget != 0) return nanoseconds(0);
    wait = milliseconds(1) - elapsed;
  }
  return wait.count() > 0 ? wait : nanoseconds(0);
}

void on_sent(Pacer& p, std::size_t len, Clock::time_point now) noexcept {
  refill(p, now);
  if (p.debt_mode) {
    const std::int64_t l = len > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
                               ? std::numeric_limits<std::int32_t>::max()
                               : static_cast<std::int64_t>(len);
    p.debt_budget = std::max<std::int64_t>(p.debt_budget, 0) - l;
  } else {
    p.budget = len >= p.budget ? 0 : p.budget - static_cast<std::uint32_t>(len);
  }
}

void restart(Pacer& p, Clock::time_point now) noexcept {
  p.debt_budget = kRestartBudget;
  p.budget = static_cast<std::uint32_t>(kRestartBudget);
  p.last_refill = now;
}

}  // namespace driftsock::native::congestion::pacing
