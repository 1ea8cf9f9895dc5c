#include <array>
#include <tuple>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>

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

// A task takes its value `turns` turns of its executor after it starts, racing a deadline that is
// already due: whatever it took is returned, and a time-out means it took nothing. Some of the
// turns take the value after the deadline has fired (its cancellation already emitted): the
// completion of the task's last operation was queued behind the deadline's.
TEST_F(RtAutoClock, AValueTakenInTheDeadlinesTurnIsReturned) {
  using Expected = std::expected<int, rt::Error>;
  runtime.block_on([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    struct Taken {
      bool value = false;
      bool late = false;  // after the cancellation came
    };
    // Not awaited: after a cancellation the task's next co_await of an awaitable throws.
    auto note = [](Taken& taken, const asio::cancellation_state& state) {
      taken.value = true;
      taken.late = rt::detail::is_cancelled(state);
    };
    auto turns_then = [&note](int turns, auto value, Taken& taken) -> asio::awaitable<decltype(value)> {
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < turns; ++i) co_await asio::post(ex, asio::use_awaitable);
      note(taken, co_await asio::this_coro::cancellation_state);
      co_return value;
    };
    // A reply datagram already waiting: the receive completes as soon as it starts.
    const auto loopback = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    asio::ip::udp::socket socket(ex, loopback);
    asio::ip::udp::socket peer(ex, loopback);
    std::array<char, 8> buf{};
    auto receive = [&socket, &buf, &note](int turns, Taken& taken)
        -> asio::awaitable<std::tuple<std::error_code, std::size_t>> {
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < turns; ++i) co_await asio::post(ex, asio::use_awaitable);
      asio::ip::udp::endpoint from;
      auto got = co_await socket.async_receive_from(asio::buffer(buf), from,
                                                    asio::experimental::as_tuple(asio::use_awaitable));
      note(taken, co_await asio::this_coro::cancellation_state);
      co_return got;
    };
    int late = 0;
    for (int turns = 0; turns <= 3; ++turns) {
      Taken a, b, c;
      auto optional = co_await rt::timeout(0ms, turns_then(turns, std::optional<int>(7), a));
      EXPECT_EQ(optional.has_value(), a.value) << turns;
      if (optional) EXPECT_EQ(*optional, 7);
      auto expected = co_await rt::timeout(0ms, turns_then(turns, Expected(8), b));
      EXPECT_EQ(expected.has_value(), b.value) << turns;
      if (expected) EXPECT_EQ(*expected, Expected(8));
      const char reply[] = "abc";
      peer.send_to(asio::buffer(reply, 3), socket.local_endpoint());
      auto got = co_await rt::timeout(0ms, receive(turns, c));
      EXPECT_EQ(got.has_value(), socket.available() == 0) << turns;
      if (got) {
        EXPECT_FALSE(std::get<0>(*got)) << turns;
        EXPECT_EQ(std::get<1>(*got), 3u) << turns;
      } else if (socket.available() > 0) {
        socket.receive(asio::buffer(buf));
      }
      late += a.late + b.late + c.late;
    }
    EXPECT_GT(late, 0);  // the case that matters did come up
    // Nothing taken: an empty result, an error, a receive cancelled while it waited.
    Taken taken;
    EXPECT_EQ(co_await rt::timeout(0ms, turns_then(2, std::optional<int>(), taken)), std::nullopt);
    EXPECT_FALSE((co_await rt::timeout(0ms, turns_then(2, Expected(std::unexpected(rt::Error::Closed)), taken))).has_value());
    EXPECT_EQ(co_await rt::timeout(1s, receive(0, taken)), std::nullopt);
  }());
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
