#include "rt_fixture.hpp"

namespace rt_test {
namespace {

TEST(RtInterval, ScheduleAfterATick) {
  const rt::TimePoint t0{};
  const auto p = 100ms;
  struct Case {
    rt::TimePoint fired, now;
    rt::MissedTick mode;
    rt::TimePoint want;
  } cases[] = {
      {t0, t0 + 10ms, rt::MissedTick::Burst, t0 + 100ms},   // on time
      {t0, t0 + 10ms, rt::MissedTick::Skip, t0 + 100ms},
      {t0, t0 + 350ms, rt::MissedTick::Burst, t0 + 100ms},  // late: missed ticks come at once
      {t0, t0 + 350ms, rt::MissedTick::Skip, t0 + 400ms},   // late: next point after now
      {t0, t0 + 100ms, rt::MissedTick::Skip, t0 + 200ms},   // exactly on the next point
      {t0, t0 + 99ms, rt::MissedTick::Skip, t0 + 100ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rt::Interval::next_after(c.fired, c.now, p, c.mode), c.want)
        << (c.now - t0).count() << " " << static_cast<int>(c.mode);
}

TEST_F(RtTest, IntervalTicksFirstAtItsStartThenCatchesUp) {
  run([]() -> asio::awaitable<void> {
    const auto start = rt::SteadyClock::now() - 1h;  // an hour behind: every tick is already due
    rt::Interval burst(start, 20min, rt::MissedTick::Burst);
    EXPECT_EQ(co_await burst.tick(), start);
    EXPECT_EQ(co_await burst.tick(), start + 20min);
    EXPECT_EQ(co_await burst.tick(), start + 40min);
    rt::Interval skip(start, 25min, rt::MissedTick::Skip);
    EXPECT_EQ(co_await skip.tick(), start);
    EXPECT_EQ(skip.next(), start + 75min);  // 25 and 50 were missed
  }());
}

TEST_F(RtTest, TimeoutKeepsResultsAndCancelsStragglers) {
  run([]() -> asio::awaitable<void> {
    auto quick = []() -> asio::awaitable<int> { co_return 4; };
    EXPECT_EQ(co_await rt::timeout(24h, quick()), 4);
    EXPECT_EQ(co_await rt::timeout(1ms, [] () -> asio::awaitable<int> {
                co_await rt::sleep(24h);
                co_return 1;
              }()),
              std::nullopt);
    EXPECT_TRUE(co_await rt::timeout(24h, rt::sleep(0ms)));
    EXPECT_FALSE(co_await rt::timeout(1ms, rt::sleep(24h)));
    bool threw = false;
    try {
      co_await rt::timeout(24h, []() -> asio::awaitable<void> {
        throw std::runtime_error("inner");
        co_return;
      }());
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    co_await rt::sleep_until(rt::SteadyClock::now() - 1s);  // a past deadline returns at once
  }());
}

// A runtime on an auto-advancing test clock: long waits take no wall time and land exactly.
class RtAutoClock : public ::testing::Test {
 protected:
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 4, .clock = clock}};
};

TEST_F(RtAutoClock, SleepsIntervalsAndTimeoutsJumpToTheirDeadlines) {
  EXPECT_EQ(runtime.workers(), 1u);
  const auto wall = rt::SteadyClock::now();
  runtime.block_on([](rt::TestClock& clock) -> asio::awaitable<void> {
    const rt::TimePoint t0 = clock.now();
    EXPECT_EQ(rt::clock_of(co_await asio::this_coro::executor).test(), &clock);
    co_await rt::sleep(3000s);
    EXPECT_EQ(clock.now(), t0 + 3000s);
    rt::Interval every(1200s);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(co_await every.tick(), t0 + 3000s + i * 1200s);
    EXPECT_FALSE(co_await rt::timeout(10s, rt::sleep(11s)));
    EXPECT_EQ(clock.now(), t0 + 3000s + 3 * 1200s + 10s);
    EXPECT_TRUE(co_await rt::timeout(10s, rt::sleep(9s)));
    EXPECT_EQ(clock.now(), t0 + 3000s + 3 * 1200s + 19s);
    // Two tasks wait on each other and on timers: time moves only when both wait.
    auto [tx, rx] = rt::unbounded_channel<int>();
    auto peer = rt::spawn(co_await asio::this_coro::executor,
                          [](rt::UnboundedSender<int> tx) -> asio::awaitable<void> {
                            co_await rt::sleep(5s);
                            tx.send(1);
                          }(std::move(tx)));
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(clock.now(), t0 + 3000s + 3 * 1200s + 24s);
  }(*clock));
  EXPECT_LT(rt::SteadyClock::now() - wall, 2s);
}

TEST(RtTestClock, ManualClockFiresOnlyWhatIsDue) {
  auto clock = std::make_shared<rt::TestClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .clock = clock}};
  auto [tx, rx] = rt::unbounded_channel<int>();
  auto sleeper = rt::spawn(runtime, [](rt::UnboundedSender<int> tx) -> asio::awaitable<void> {
    co_await rt::sleep(10s);
    tx.send(10);
    co_await rt::sleep(24h);
  }(std::move(tx)));
  runtime.block_on([](rt::TestClock& clock, rt::UnboundedReceiver<int>& rx) -> asio::awaitable<void> {
    while (clock.waiting() == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    clock.advance(9s);
    EXPECT_EQ(clock.waiting(), 1u);
    EXPECT_FALSE(rx.try_recv());
    clock.advance(1s);
    EXPECT_EQ(co_await rx.recv(), 10);
    const rt::TimePoint woken = clock.now();
    while (clock.waiting() == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_EQ(clock.next_deadline(), woken + 24h);
  }(*clock, rx));
}

}  // namespace
}  // namespace rt_test
