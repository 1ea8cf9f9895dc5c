// Part of the runtime's public API: timers, sleeps, intervals and time-outs on the runtime's
// clock (rt/clock.hpp). Every await here honours cancellation (an abort or a lost race ends it at
// once) and then returns Error::Cancelled rather than throwing.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <system_error>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/clock.hpp"
#include "rt/detail/wait.hpp"

namespace rt {

// The clock of the context behind `ex`: its runtime's (RuntimeOptions::clock), else the steady
// clock.
Clock clock_of(const asio::any_io_executor& ex);
Clock clock_of(asio::execution_context& ctx);
// Makes `clock` the clock of `ctx` (done by Runtime before any task runs).
void set_clock(asio::execution_context& ctx, std::shared_ptr<TestClock> clock);

// A one-shot alarm on a clock, bound to an executor where its completions run. Re-arming or
// cancelling ends the wait in progress with asio::error::operation_aborted. One wait at a time.
// Not thread-safe: use it from its executor (the owning task's strand).
class Timer {
 public:
  explicit Timer(const asio::any_io_executor& ex);  // on clock_of(ex)
  Timer(const asio::any_io_executor& ex, Clock clock);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  Clock clock() const noexcept { return clock_; }
  TimePoint expiry() const noexcept;
  void expires_at(TimePoint t);
  void expires_after(Duration d);
  void cancel();

  // Completes with no error at the expiry, with operation_aborted when cancelled, re-armed or
  // destroyed first (or when the handler's cancellation slot is emitted). Any completion token.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.assign([w = weak()](asio::cancellation_type) { cancel_weak(w); });
          auto ex = asio::get_associated_executor(handler, executor());
          start_wait([h = std::move(handler), ex](std::error_code ec) mutable {
            asio::dispatch(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
          });
        },
        token);
  }
  // Waits for the expiry; Error::Cancelled when cancelled, re-armed or destroyed first.
  asio::awaitable<std::expected<void, Error>> wait();

  asio::any_io_executor executor() const;

 private:
  struct State;
  std::weak_ptr<State> weak() const;
  static void cancel_weak(const std::weak_ptr<State>& w);
  // `done` runs on the timer's executor.
  void start_wait(std::move_only_function<void(std::error_code)> done);

  Clock clock_;
  std::shared_ptr<State> s_;
};

// Error::Cancelled when cancelled before the time came.
asio::awaitable<std::expected<void, Error>> sleep(Duration d);
asio::awaitable<std::expected<void, Error>> sleep_until(TimePoint t);

// What an Interval does when ticks were missed (the task was busy past one or more periods).
enum class MissedTick {
  Burst,  // deliver every missed tick at once, then carry on from the original schedule
  Skip,   // drop the missed ticks; the next one is the next point of the original schedule
};

// Periodic ticks on the clock of the awaiting task. The first tick completes at `start` (by
// default at once, and the schedule counts from there).
class Interval {
 public:
  explicit Interval(Duration period, MissedTick missed = MissedTick::Burst);
  Interval(TimePoint start, Duration period, MissedTick missed = MissedTick::Burst);

  // Waits for the next tick and returns its scheduled time. Cancelled: Error::Cancelled, and the
  // tick is not consumed.
  asio::awaitable<std::expected<TimePoint, Error>> tick();
  // The next tick is one period from now.
  void reset();
  // The schedule rule, exposed for tests: the tick after `fired` when it completes at `now`.
  static TimePoint next_after(TimePoint fired, TimePoint now, Duration period, MissedTick missed);

  Duration period() const { return period_; }
  // The next tick; none before the first tick of an interval that starts at its first tick.
  std::optional<TimePoint> next() const { return next_; }

 private:
  std::optional<TimePoint> next_;
  std::optional<Clock> clock_;  // learnt at the first tick
  bool reset_pending_ = false;
  Duration period_;
  MissedTick missed_;
};

namespace detail {
// Races `body` against a sleep of `d` and cancels the loser. Returns what `body` returned when it
// completed, also together with the deadline; false when the time ran out or the wait was
// cancelled first. Rethrows an exception `body` ended with (other than operation_aborted). Not
// a template: the race machinery is compiled once, in time.cpp.
asio::awaitable<bool> race_deadline(Duration d, asio::awaitable<bool> body);

// Whether what a task returned after its wait was cancelled still holds a value it took: its last
// operation had completed when the cancellation came, as a datagram received in the same turn as
// a deadline. Told by the result: an engaged optional, an expected with a value, an Asio result
// tuple without an error. Anything else (an empty or failed result, or a type that has no way to
// say "nothing") is what the task made of its cancellation.
template <class T>
bool holds_taken_value(const T&) {
  return false;
}
template <class T>
bool holds_taken_value(const std::optional<T>& r) {
  return r.has_value();
}
template <class T, class E>
bool holds_taken_value(const std::expected<T, E>& r) {
  return r.has_value();
}
template <class... A>
bool holds_taken_value(const std::tuple<std::error_code, A...>& r) {
  return !std::get<0>(r);
}

// Runs `a` and stores its result in `out`. False when it ended because it was cancelled and its
// result holds nothing it took (see holds_taken_value).
template <class T>
asio::awaitable<bool> store_result(asio::awaitable<T> a, std::shared_ptr<std::optional<T>> out) {
  T r = co_await std::move(a);
  if (is_cancelled(co_await asio::this_coro::cancellation_state) && !holds_taken_value(r)) co_return false;
  out->emplace(std::move(r));
  co_return true;
}
asio::awaitable<bool> completed(asio::awaitable<void> a);
}  // namespace detail

// Runs `task` for at most `d`. Returns its result, or nullopt when the time ran out or the wait
// was cancelled (the task is then cancelled, and what it returns to that is dropped). A value the
// task took together with the deadline is kept, never dropped (detail::holds_taken_value). For
// awaitable<void> the result is a bool: true when the task completed.
template <class T>
auto timeout(Duration d, asio::awaitable<T> task)
    -> asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> {
  if constexpr (std::is_void_v<T>) {
    co_return co_await detail::race_deadline(d, detail::completed(std::move(task)));
  } else {
    auto out = std::make_shared<std::optional<T>>();
    if (!co_await detail::race_deadline(d, detail::store_result<T>(std::move(task), out))) co_return std::nullopt;
    co_return std::move(*out);
  }
}

}  // namespace rt
