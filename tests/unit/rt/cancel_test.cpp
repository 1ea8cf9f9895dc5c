// A cancelled wait in any primitive ends with an error value, never an exception: each wait here
// loses a race to a ready branch while parked, and must hand back its primitive's "cancelled".

#include <latch>

#include "rt_fixture.hpp"

namespace rt_test {
namespace {

// Races `wait` against a branch that is ready at once and returns what the parked wait gave
// back; the test fails if it threw or won.
template <class T>
asio::awaitable<T> lose(asio::awaitable<T> wait) {
  auto [stop_tx, stop_rx] = rt::oneshot<int>();
  stop_tx.send(0);
  auto [order, e0, r0, e1, r1] = co_await race(std::move(wait), stop_rx.recv());
  EXPECT_EQ(order[0], 1u) << "the wait should have been parked";
  EXPECT_FALSE(e0) << "a cancelled wait threw: " << rt::describe(e0);
  co_return std::move(r0);
}

template <class T>
bool cancelled(const std::expected<T, rt::Error>& r) {
  return !r.has_value() && r.error() == rt::Error::Cancelled;
}

TEST_F(RtTest, EveryCancelledWaitReturnsCancelled) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await executor();
    {
      auto [tx, rx] = rt::unbounded_channel<int>();
      EXPECT_TRUE(cancelled(co_await lose(rx.recv()))) << "channel recv";
      EXPECT_TRUE(cancelled(co_await lose(tx.closed()))) << "sender closed";
      tx.send(4);  // the channel is still sound
      EXPECT_EQ(co_await rx.recv(), 4);
    }
    {
      auto [tx, rx] = rt::bounded_channel<int>(1);
      EXPECT_EQ(tx.try_send(1), rt::TrySendResult::Ok);
      EXPECT_TRUE(cancelled(co_await lose(tx.send(2)))) << "bounded send";
      EXPECT_EQ(co_await rx.recv(), 1);
      EXPECT_FALSE(rx.try_recv().has_value());  // the cancelled send sent nothing
    }
    {
      auto [tx, rx] = rt::oneshot<int>();
      EXPECT_TRUE(cancelled(co_await lose(rx.recv()))) << "oneshot recv";
      EXPECT_TRUE(cancelled(co_await lose(tx.closed()))) << "oneshot closed";
    }
    {
      auto [tx, rx] = rt::watch_channel<int>(0);
      EXPECT_TRUE(cancelled(co_await lose(rx.changed()))) << "watch changed";
      EXPECT_TRUE(cancelled(co_await lose(rx.wait_for([](int v) { return v == 1; })))) << "watch wait_for";
      EXPECT_TRUE(cancelled(co_await lose(tx.closed()))) << "watch closed";
    }
    {
      rt::Semaphore sem(0);
      EXPECT_TRUE(cancelled(co_await lose(sem.acquire()))) << "semaphore acquire";
      sem.close();
      auto closed = co_await sem.acquire();
      EXPECT_EQ(closed.error(), rt::Error::Closed);
    }
    {
      rt::Notify notify;
      EXPECT_TRUE(cancelled(co_await lose(notify.wait()))) << "notify";
    }
    {
      EXPECT_TRUE(cancelled(co_await lose(rt::sleep(24h)))) << "sleep";
      rt::Timer timer(ex);
      timer.expires_after(24h);
      EXPECT_TRUE(cancelled(co_await lose(timer.wait()))) << "timer";
      rt::Interval interval(24h);
      co_await interval.tick();  // the first tick is at once
      EXPECT_TRUE(cancelled(co_await lose(interval.tick()))) << "interval";
    }
    {
      EXPECT_FALSE((co_await lose(rt::timeout(24h, rt::sleep(48h)))).has_value()) << "timeout";
      auto forever = rt::spawn(ex, []() -> asio::awaitable<int> {
        (void)co_await rt::sleep(24h);
        co_return 1;
      }());
      auto joined = co_await lose(forever.join());
      EXPECT_EQ(joined.error(), rt::JoinError::Cancelled) << "join";
      EXPECT_FALSE(forever.is_finished());  // a cancelled join leaves the task running
    }
    {
      auto release = std::make_shared<std::latch>(1);
      auto job = [release] { release->wait(); };
      EXPECT_TRUE(cancelled(co_await lose(rt::spawn_blocking(std::move(job))))) << "spawn_blocking";
      release->count_down();
    }
  }());
}

// An aborted task whose waits hand back "cancelled" and which then returns still reports
// Aborted, and its value is dropped.
TEST_F(RtTest, ATaskThatReturnsAfterItsAbortReportsAborted) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await executor();
    auto [started_tx, started_rx] = rt::oneshot<int>();
    auto [tx, rx] = rt::unbounded_channel<int>();
    auto h = rt::spawn(ex, [](rt::OneshotSender<int> started, rt::UnboundedReceiver<int> rx) -> asio::awaitable<int> {
      started.send(1);
      auto v = co_await rx.recv();
      co_return v ? 1 : (v.error() == rt::Error::Cancelled ? 2 : 3);
    }(std::move(started_tx), std::move(rx)));
    (void)co_await started_rx.recv();
    co_await strand_barrier(h);
    h.abort();
    auto r = co_await h.join();
    EXPECT_EQ(r.error(), rt::JoinError::Aborted);
    EXPECT_EQ(h.failure(), nullptr);
  }());
}

}  // namespace
}  // namespace rt_test
