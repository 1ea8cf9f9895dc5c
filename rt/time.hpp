// Part of the runtime's public API: sleeps, intervals and time-outs on the steady clock.
// Every await here honours cancellation (an abort or a lost race ends it at once).
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/detail/wait.hpp"

namespace rt {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

asio::awaitable<void> sleep(Duration d);
asio::awaitable<void> sleep_until(TimePoint t);

// What an Interval does when ticks were missed (the task was busy past one or more periods).
enum class MissedTick {
  Burst,  // deliver every missed tick at once, then carry on from the original schedule
  Skip,   // drop the missed ticks; the next one is the next point of the original schedule
};

// Periodic ticks. The first tick completes at `start` (now by default).
class Interval {
 public:
  explicit Interval(Duration period, MissedTick missed = MissedTick::Burst);
  Interval(TimePoint start, Duration period, MissedTick missed = MissedTick::Burst);

  // Waits for the next tick and returns its scheduled time. Cancelled: the tick is not consumed.
  asio::awaitable<TimePoint> tick();
  // The next tick is one period from now.
  void reset();
  // The schedule rule, exposed for tests: the tick after `fired` when it completes at `now`.
  static TimePoint next_after(TimePoint fired, TimePoint now, Duration period, MissedTick missed);

  Duration period() const { return period_; }
  TimePoint next() const { return next_; }

 private:
  TimePoint next_;
  Duration period_;
  MissedTick missed_;
};

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> wrap_optional(asio::awaitable<T> a) {
  co_return std::optional<T>(co_await std::move(a));
}
inline asio::awaitable<bool> wrap_bool(asio::awaitable<void> a) {
  co_await std::move(a);
  co_return true;
}
}  // namespace detail

// Runs `task` for at most `d`. Returns its result, or nullopt when the time ran out (the task is
// then cancelled). A result that arrives together with the deadline is kept, never dropped.
// For awaitable<void> the result is a bool: true when the task completed.
template <class T>
auto timeout(Duration d, asio::awaitable<T> task)
    -> asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> {
  using R = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
  auto ex = co_await asio::this_coro::executor;
  auto body = [&] {
    if constexpr (std::is_void_v<T>) return detail::wrap_bool(std::move(task));
    else return detail::wrap_optional<T>(std::move(task));
  }();
  auto [order, e0, r0, e1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(body), asio::experimental::deferred),
          asio::co_spawn(ex, rt::sleep(d), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!e0) co_return std::move(r0);
  if (!e1 && detail::is_operation_aborted(e0)) co_return R{};
  std::rethrow_exception(e0);
}

}  // namespace rt
