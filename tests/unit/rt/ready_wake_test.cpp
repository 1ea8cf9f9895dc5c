#include <thread>

#include "rt/ready_wake.hpp"
#include "rt_fixture.hpp"

namespace rt_test {
namespace {

// What a wake-up did, seen from the task that armed it (the callback runs on the task's strand).
struct Woken {
  int count = 0;
  rt::Notify notify;

  std::move_only_function<void()> callback() {
    return [this] {
      ++count;
      notify.notify_all();
    };
  }

  asio::awaitable<void> until(int n) {
    while (count < n) (void)co_await notify.wait();
  }
};

asio::awaitable<void> post_round() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST_F(RtTest, ReadyWakeRunsOnceWhenAValueArrivesAndTakesNothing) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::unbounded_channel<int>();
    Woken woken;
    rt::ReadyWake wake(co_await executor(), woken.callback());
    for (int round = 1; round <= 3; ++round) {
      EXPECT_TRUE(wake.arm(rx));
      std::thread([&tx, round] { tx.send(round); tx.send(-round); }).join();
      co_await woken.until(round);
      wake.disarm(rx);
      EXPECT_EQ(rx.try_recv(), round);
      EXPECT_EQ(rx.try_recv(), -round);
    }
    co_await post_round();
    EXPECT_EQ(woken.count, 3);
  }());
}

TEST_F(RtTest, ReadyWakeIsNotArmedWhileAValueWaitsOrTheChannelHasEnded) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::unbounded_channel<int>();
    int woken = 0;
    rt::ReadyWake wake(co_await executor(), [&woken] { ++woken; });
    tx.send(1);
    EXPECT_FALSE(wake.arm(rx));
    EXPECT_EQ(rx.try_recv(), 1);
    { auto gone = std::move(tx); }
    EXPECT_FALSE(wake.arm(rx));
    co_await post_round();
    EXPECT_EQ(woken, 0);
  }());
}

TEST_F(RtTest, ReadyWakeRunsWhenTheLastSenderGoes) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::unbounded_channel<int>();
    Woken woken;
    rt::ReadyWake wake(co_await executor(), woken.callback());
    EXPECT_TRUE(wake.arm(rx));
    std::thread([tx = std::move(tx)]() mutable { auto gone = std::move(tx); }).join();
    co_await woken.until(1);
    wake.disarm(rx);
    EXPECT_TRUE(rx.is_closed());
  }());
}

// Disarmed, or gone, before the value comes (or while its wake-up is on its way): the callback
// never runs, and a registration left linked is freed by its channel (LeakSanitizer checks).
TEST_F(RtTest, ReadyWakeNeverRunsAfterDisarmOrDestruction) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::unbounded_channel<int>();
    int woken = 0;
    {
      rt::ReadyWake wake(co_await executor(), [&woken] { ++woken; });
      EXPECT_TRUE(wake.arm(rx));
      wake.disarm(rx);
      tx.send(1);
      EXPECT_TRUE(wake.arm(rx) == false);
      EXPECT_EQ(rx.try_recv(), 1);
      // Woken, then disarmed in the same turn: the queued wake-up finds it disarmed.
      EXPECT_TRUE(wake.arm(rx));
      tx.send(2);
      wake.disarm(rx);
      EXPECT_EQ(rx.try_recv(), 2);
      co_await post_round();
      // Destroyed while armed and linked.
      EXPECT_TRUE(wake.arm(rx));
    }
    tx.send(3);
    co_await post_round();
    EXPECT_EQ(woken, 0);
    EXPECT_EQ(rx.try_recv(), 3);
  }());
}

}  // namespace
}  // namespace rt_test
