/*
 * Runs waits, periodic ticks and deadlines on either the steady clock or a test clock attached to
 * the execution context. A timer copies its clock at construction and branches on it: steady waits
 * go straight to the asio timer, while test waits are put on the test clock's schedule, which ends
 * them by cancelling that asio timer. Tokens in the shared state tell such a firing from a real
 * cancellation. Sleeps wrap a timer, interval ticks wrap a sleep, and the deadline race runs a
 * sleep against a body.
 */
#include "rt/time.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>

#include "rt/detail/wait.hpp"

namespace rt {
namespace {

class ClockService : public asio::execution_context::service {
 public:
  using key_type = ClockService;
  static inline asio::execution_context::id id;
  explicit ClockService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override {}

  // Owns the test clock for the context; clock_of passes on a bare pointer, so this service has to
  // keep it alive while clocks are in use.
  std::shared_ptr<TestClock> test;
};

}  // namespace

Clock clock_of(asio::execution_context& ctx) {
  // Asking first keeps a mere lookup from creating the service in a context that has no test
  // clock.
  if (!asio::has_service<ClockService>(ctx)) return Clock{};
  return Clock(asio::use_service<ClockService>(ctx).test.get());
}

Clock clock_of(const asio::any_io_executor& ex) {
  if (!ex) return Clock{};
  return clock_of(asio::query(ex, asio::execution::context));
}

void set_clock(asio::execution_context& ctx, std::shared_ptr<TestClock> clock) {
  asio::use_service<ClockService>(ctx).test = std::move(clock);
}

// On a test clock the asio timer never expires by itself: the clock's schedule fires it by
// cancelling it with `fired` set to the token of the wait it fires.
struct Timer::State : std::enable_shared_from_this<Timer::State> {
  State(const asio::any_io_executor& ex, Clock c) : t(ex), clock(c) {}
  asio::steady_timer t;
  Clock clock;
  TimePoint expiry = TimePoint::max();
  std::uint64_t token = 0;  // the wait in progress
  // Equal to a wait's token only if the clock ended that wait; a plain cancel leaves it behind.
  std::uint64_t fired = 0;  // the wait the clock fired
  std::uint64_t entry = 0;  // its entry in the test clock's schedule

  void cancel() {
    if (TestClock* tc = clock.test()) {
      if (entry) tc->unschedule(std::exchange(entry, 0));
      // Makes a firing that is already posted stale: if wait 5 was fired but its post has not run,
      // the token is now 6 and the post returns without effect.
      ++token;
    }
    t.cancel();
  }

  // Starts the wait `token` on the test clock: it is put on the clock's schedule.
  void arm(TestClock& tc, std::uint64_t tok) {
    // A coroutine wait ended through its cancellation slot bypasses cancel() and leaves its entry
    // scheduled, so it is removed here.
    if (entry) tc.unschedule(std::exchange(entry, 0));
    t.expires_at(asio::steady_timer::time_point::max());
    std::weak_ptr<State> weak = weak_from_this();
    entry = tc.schedule(expiry, [weak, tok] {
      std::shared_ptr<State> s = weak.lock();
      if (!s) return;
      // Posting keeps the state on the timer's executor, and lets the caller start its async_wait
      // after arm() before the cancel below can run; a cancel with no wait pending would be lost.
      asio::post(s->t.get_executor(), [s, tok] {
        if (s->token != tok) return;  // re-armed or cancelled meanwhile
        s->entry = 0;
        s->fired = tok;
        s->t.cancel();
      });
    });
  }
};

Timer::Timer(const asio::any_io_executor& ex) : Timer(ex, clock_of(ex)) {}

Timer::Timer(const asio::any_io_executor& ex, Clock clock)
    : clock_(clock), s_(std::make_shared<State>(ex, clock)) {}

Timer::~Timer() {
  if (TestClock* tc = clock_.test(); tc && s_->entry) tc->unschedule(s_->entry);
}

asio::any_io_executor Timer::executor() const { return s_->t.get_executor(); }
std::weak_ptr<Timer::State> Timer::weak() const { return s_; }

void Timer::cancel_weak(const std::weak_ptr<State>& w) {
  if (std::shared_ptr<State> s = w.lock()) s->cancel();
}

// On a test clock the asio timer's own expiry is just the maximum set by arm().
TimePoint Timer::expiry() const noexcept { return clock_.test() ? s_->expiry : s_->t.expiry(); }

void Timer::expires_at(TimePoint t) {
  if (!clock_.test()) {
    s_->t.expires_at(t);
    return;
  }
  // Ends the wait in progress, as asio's expires_at does by itself in the steady branch. The new
  // expiry takes effect when the next wait starts.
  s_->cancel();
  s_->expiry = t;
}

void Timer::expires_after(Duration d) { expires_at(clock_.now() + d); }

void Timer::cancel() { s_->cancel(); }

void Timer::start_wait(std::move_only_function<void(std::error_code)> done) {
  TestClock* tc = clock_.test();
  if (!tc) {
    s_->t.async_wait(std::move(done));
    return;
  }
  const std::uint64_t token = ++s_->token;
  if (s_->expiry <= tc->now()) {
    // Already due, so nothing is scheduled; posting keeps the handler from running inside the call
    // that started the wait.
    asio::post(s_->t.get_executor(), [done = std::move(done)]() mutable { done(std::error_code{}); });
    return;
  }
  s_->arm(*tc, token);
  s_->t.async_wait([s = s_, token, done = std::move(done)](std::error_code ec) mutable {
    // A firing arrives as operation_aborted too; the matching token turns it into success.
    if (ec == asio::error::operation_aborted && s->fired == token) ec = {};
    done(ec);
  });
}

asio::awaitable<std::expected<void, Error>> Timer::wait() {
  using R = std::expected<void, Error>;
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  // Checked up front because a further await in a cancelled coroutine would throw instead of
  // returning the error.
  if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(Error::Cancelled);
  if (!clock_.test()) {
    auto [ec] = co_await s_->t.async_wait(token);
    if (ec) co_return std::unexpected(Error::Cancelled);
    co_return R{};
  }
  if (s_->expiry <= clock_.now()) {
    // Due already: still a turn of the executor, as a real timer would take.
    co_await asio::post(s_->t.get_executor(), token);
    co_return R{};
  }
  const std::uint64_t token_no = ++s_->token;
  s_->arm(*clock_.test(), token_no);
  auto [ec] = co_await s_->t.async_wait(token);
  if (ec == asio::error::operation_aborted && s_->fired == token_no) co_return R{};
  if (ec) co_return std::unexpected(Error::Cancelled);
  co_return R{};
}

asio::awaitable<std::expected<void, Error>> sleep(Duration d) {
  Timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_return co_await t.wait();
}

asio::awaitable<std::expected<void, Error>> sleep_until(TimePoint tp) {
  Timer t(co_await asio::this_coro::executor);
  t.expires_at(tp);
  co_return co_await t.wait();
}

// A zero or negative period becomes one Duration unit, so the schedule advances and next_after
// never divides by zero.
Interval::Interval(Duration period, MissedTick missed)
    : period_(period > Duration::zero() ? period : Duration(1)), missed_(missed) {}

Interval::Interval(TimePoint start, Duration period, MissedTick missed)
    : next_(start), period_(period > Duration::zero() ? period : Duration(1)), missed_(missed) {}

// With fired 100, period 10 and now 135, Burst gives 110, already due, so later ticks catch up one
// by one. Skip computes behind = 3 and gives 140. At now 130 Skip also gives 140, as a point equal
// to now counts as missed.
TimePoint Interval::next_after(TimePoint fired, TimePoint now, Duration period, MissedTick missed) {
  TimePoint next = fired + period;
  if (missed == MissedTick::Skip && now >= next) {
    // Next point of the original schedule strictly after now.
    const auto behind = (now - fired) / period;
    next = fired + period * (behind + 1);
  }
  return next;
}

asio::awaitable<std::expected<TimePoint, Error>> Interval::tick() {
  if (!clock_) clock_ = clock_of(co_await asio::this_coro::executor);
  if (!next_) next_ = clock_->now();
  // Applied after the clock is known, and overrides even an explicit start time.
  if (std::exchange(reset_pending_, false)) next_ = clock_->now() + period_;
  const TimePoint due = *next_;
  // An overdue tick skips the sleep and returns without giving up the executor's turn.
  if (clock_->now() < due) {
    auto slept = co_await sleep_until(due);
    // Returning before next_ moves on leaves the tick due for the next call, even if the sleep
    // itself succeeded as the cancellation came.
    if (!slept || detail::is_cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return std::unexpected(Error::Cancelled);
    }
  }
  next_ = next_after(due, clock_->now(), period_, missed_);
  co_return due;
}

void Interval::reset() {
  // Before the first tick there is no clock to read, so the request is kept for tick() to apply.
  if (clock_)
    next_ = clock_->now() + period_;
  else
    reset_pending_ = true;
}

namespace detail {

asio::awaitable<bool> completed(asio::awaitable<void> a) {
  co_await std::move(a);
  // A body may swallow its cancellation and return normally; that still counts as not completed.
  co_return !is_cancelled(co_await asio::this_coro::cancellation_state);
}

asio::awaitable<bool> race_deadline(Duration d, asio::awaitable<bool> body) {
  auto ex = co_await asio::this_coro::executor;
  // The first side to finish cancels the other, but the group completes once both have ended. So
  // the body is no longer running on return, and one that is slow to react to cancellation delays
  // the time-out.
  auto [order, e0, r0, e1, r1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(body), asio::experimental::deferred),
          asio::co_spawn(ex, rt::sleep(d), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The finishing order is not consulted: a body that ended without an exception has its own
  // result returned, even if the sleep finished first.
  if (!e0) co_return r0;
  if (is_operation_aborted(e0)) co_return false;
  std::rethrow_exception(e0);
}

}  // namespace detail

}  // namespace rt
