#include "rt/time.hpp"

#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>

#include "rt/detail/wait.hpp"

namespace rt {

asio::awaitable<void> sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(TimePoint tp) {
  asio::steady_timer t(co_await asio::this_coro::executor, tp);
  co_await t.async_wait(asio::use_awaitable);
}

Interval::Interval(Duration period, MissedTick missed)
    : Interval(Clock::now(), period, missed) {}

Interval::Interval(TimePoint start, Duration period, MissedTick missed)
    : next_(start), period_(period > Duration::zero() ? period : Duration(1)), missed_(missed) {}

TimePoint Interval::next_after(TimePoint fired, TimePoint now, Duration period, MissedTick missed) {
  TimePoint next = fired + period;
  if (missed == MissedTick::Skip && now >= next) {
    // Next point of the original schedule strictly after now.
    const auto behind = (now - fired) / period;
    next = fired + period * (behind + 1);
  }
  return next;
}

asio::awaitable<TimePoint> Interval::tick() {
  const TimePoint due = next_;
  if (Clock::now() < due) {
    co_await sleep_until(due);
    if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) detail::throw_aborted();
  }
  next_ = next_after(due, Clock::now(), period_, missed_);
  co_return due;
}

void Interval::reset() { next_ = Clock::now() + period_; }

}  // namespace rt
