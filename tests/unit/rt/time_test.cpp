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
    const auto start = rt::Clock::now() - 1h;  // an hour behind: every tick is already due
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
    co_await rt::sleep_until(rt::Clock::now() - 1s);  // a past deadline returns at once
  }());
}

}  // namespace
}  // namespace rt_test
