/*
 * Tests the runtime's oneshot and watch channels, semaphore, notifier and blocking pool from
 * inside coroutines, mostly for what a wait leaves behind when it loses a race, is aborted or
 * outlives its peer. To make a wait lose, a test fills a second oneshot beforehand and races the
 * two receives. Where a task has to be parked before the next step, the test awaits
 * strand_barrier() on its handle first; dropping that step would leave the order of events open.
 * Ends of channels are dropped by moving them into a local of an inner block.
 */
#include <atomic>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include "rt_fixture.hpp"

namespace rt_test {
namespace {

// A wait that lost its race: it threw nothing and handed back "cancelled".
template <class R>
bool cancelled(const std::exception_ptr& e, const R& r) {
  // error() is read last, once has_value() has come back false.
  return !e && !r.has_value() && r.error() == rt::Error::Cancelled;
}

TEST_F(RtTest, OneshotTellsADroppedSenderFromAValue) {
  run([]() -> asio::awaitable<void> {
    {
      auto [tx, rx] = rt::oneshot<std::string>();
      EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);
      EXPECT_TRUE(tx.send("v"));
      EXPECT_EQ(co_await rx.recv(), "v");
    }
    {
      auto [tx, rx] = rt::oneshot<int>();
      { auto gone = std::move(tx); }
      // The sender died without sending, so the wait ends with Closed, where the open but empty
      // channel above gave Empty.
      EXPECT_EQ((co_await rx.recv()).error(), rt::RecvError::Closed);
    }
    {
      auto [tx, rx] = rt::oneshot<int>();
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      // Must return at once, as the receiver is already gone; otherwise the test would hang here.
      co_await tx.closed();
      EXPECT_FALSE(tx.send(1));
    }
    {
      // A receive that loses a race leaves the value for the next one.
      auto [tx, rx] = rt::oneshot<int>();
      auto [stop_tx, stop_rx] = rt::oneshot<int>();
      // Filled before the race, so the stop side is ready while rx has nothing to deliver and has
      // to lose.
      stop_tx.send(0);
      auto [order, e0, r0, e1, r1] = co_await race(rx.recv(), stop_rx.recv());
      EXPECT_TRUE(cancelled(e0, r0));
      tx.send(9);
      EXPECT_EQ(co_await rx.recv(), 9);
    }
  }());
}

TEST_F(RtTest, WatchNeverMissesAChangeBetweenAwaits) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::watch_channel<int>(0);
    EXPECT_FALSE(rx.has_changed());
    tx.send(1);
    tx.send(2);  // two sends, one change seen: the latest value
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_FALSE(rx.has_changed());

    auto late = tx.subscribe();  // has seen the current value
    EXPECT_FALSE(late.has_changed());
    // Taken while rx has seen 2, so the change to 12 below is unseen for rx and for the copy
    // separately.
    auto copy = rx;              // a copy keeps its own position
    tx.send_modify([](int& v) { v += 10; });
    EXPECT_TRUE(co_await late.changed());
    // The last send left 2, and send_modify() added 10 in place.
    EXPECT_EQ(late.borrow_and_update(), 12);
    // rx, late and copy.
    EXPECT_EQ(tx.receiver_count(), 3u);

    // A cancelled wait marks nothing seen.
    auto [stop_tx, stop_rx] = rt::oneshot<int>();
    stop_tx.send(0);
    // Both sides are ready here, since rx has not yet seen 12, so either may win. The checks below
    // apply only if changed() lost.
    auto [order, e0, r0, e1, r1] = co_await race(rx.changed(), stop_rx.recv());
    EXPECT_FALSE(e0);
    if (!r0) {
      EXPECT_TRUE(cancelled(e0, r0));
      EXPECT_TRUE(rx.has_changed());
    }
    // Holds whichever way the race went, because rx's position is not shared with its copy.
    EXPECT_TRUE(co_await copy.changed());

    // late has already seen 12 and no further send comes, so wait_for() has to test the current
    // value before it waits for a change.
    auto v = co_await late.wait_for([](int v) { return v == 12; });
    EXPECT_EQ(v, 12);

    { auto gone = std::move(tx); }
    EXPECT_FALSE(co_await late.changed());  // sender gone, nothing unseen
  }());
}

TEST_F(RtTest, WatchSenderSeesTheLastReceiverGo) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::watch_channel<int>(0);
    // The sender goes in as a parameter, which is moved into the coroutine frame. A capture would
    // die with the temporary closure while the task still runs.
    auto h = rt::spawn(co_await executor(), [](rt::WatchSender<int> tx) -> asio::awaitable<void> {
      co_await tx.closed();
    }(std::move(tx)));
    { auto gone = std::move(rx); }
    // The join completes only if closed() returned, whether the receiver went before or after the
    // task began to wait.
    EXPECT_TRUE((co_await h.join()).has_value());
  }());
}

// Strict FIFO: a big request at the head holds back smaller ones; cancelling it lets them through.
TEST_F(RtTest, SemaphoreServesInArrivalOrder) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await executor();
    rt::Semaphore sem(2);
    auto held = co_await sem.acquire(2);
    auto [order_tx, order_rx] = rt::unbounded_channel<int>();
    // Captures nothing: the task's copies live in its own frame. The copied semaphore still draws
    // on the same permits as the original.
    auto waiter = [](rt::Semaphore sem, std::size_t n, int id, rt::UnboundedSender<int> out)
        -> asio::awaitable<void> {
      // The permits stay with p until the coroutine ends, then go back to the semaphore.
      auto p = co_await sem.acquire(n);
      if (!p) co_return;  // aborted
      EXPECT_EQ(p->count(), n);
      out.send(id);
    };
    auto big = rt::spawn(ex, waiter(sem, 3, 1, order_tx));
    // Puts the big request in the queue before the small one is spawned; the order of arrival is
    // what this test is about.
    co_await strand_barrier(big);
    auto small = rt::spawn(ex, waiter(sem, 1, 2, order_tx));
    co_await strand_barrier(small);
    EXPECT_EQ(sem.try_acquire(1), std::nullopt);  // no overtaking the queue
    held->release();                              // 2 free: the head wants 3, nobody moves
    EXPECT_EQ(sem.available_permits(), 2u);
    EXPECT_TRUE(order_rx.try_recv() == std::nullopt);
    big.abort();
    EXPECT_EQ((co_await big.join()).error(), rt::JoinError::Aborted);
    EXPECT_EQ(co_await order_rx.recv(), 2);
    EXPECT_TRUE((co_await small.join()).has_value());
    // The small task gave back its single permit when it ended, so both are free again.
    EXPECT_EQ(sem.available_permits(), 2u);

    sem.close();
    // Two permits are free, yet a closed semaphore hands out none and does not park the caller.
    auto p = co_await sem.acquire();
    EXPECT_FALSE(p);
    EXPECT_EQ(sem.try_acquire(), std::nullopt);
  }());
}

TEST_F(RtTest, SpawnBlockingRunsOffTheWorkersAndRethrows) {
  run([]() -> asio::awaitable<void> {
    const auto me = std::this_thread::get_id();
    auto id = co_await rt::spawn_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(id, me);
    co_await rt::spawn_blocking([] {});
    bool threw = false;
    try {
      // The return type is spelled out because a body that only throws would be deduced as void.
      co_await rt::spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      threw = std::string_view(e.what()) == "disk on fire";
    }
    EXPECT_TRUE(threw);
  }());
}

// 64 jobs that can only finish together need 64 threads at once: the pool grows on demand.
TEST_F(RtTest, BlockingPoolGrowsOnDemand) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await executor();
    constexpr int kJobs = 64;
    auto all_in = std::make_shared<std::latch>(kJobs);
    rt::TaskGroup g;
    for (int i = 0; i < kJobs; ++i)
      g.spawn(ex, [](std::shared_ptr<std::latch> l) -> asio::awaitable<void> {
        // Each job blocks its thread until all 64 have arrived. With room for only 63 threads, the
        // last job would never start and join_all() would never return.
        auto job = [l] { l->arrive_and_wait(); };  // named: see rt/blocking.hpp
        co_await rt::spawn_blocking(std::move(job));
      }(all_in));
    co_await g.join_all();
    // Only a lower bound, as the jobs are over by now. The proof of 64 threads is that join_all()
    // returned.
    EXPECT_GE(rt::detail::blocking_threads(ex), 1u);
  }());
}

TEST(RtBlockingLimit, NeverMoreThreadsThanTheLimit) {
  rt::Runtime runtime(rt::RuntimeOptions{.workers = 2, .max_blocking_threads = 2});
  runtime.block_on([]() -> asio::awaitable<void> {
    auto ex = co_await executor();
    auto busy = std::make_shared<std::atomic<int>>(0);
    auto peak = std::make_shared<std::atomic<int>>(0);
    rt::TaskGroup g;
    for (int i = 0; i < 16; ++i)
      g.spawn(ex, [](auto busy, auto peak) -> asio::awaitable<void> {
        auto job = [busy, peak] {
          const int now = ++*busy;
          int p = peak->load();
          // Raises peak to now unless it is already as high. A failed exchange reloads p: with now
          // 2 and p 1, if another job stores 2 first, p becomes 2 and the loop ends.
          while (now > p && !peak->compare_exchange_weak(p, now)) {
          }
          // Gives other jobs a chance to overlap with this one while it still counts as busy.
          std::this_thread::yield();
          --*busy;
        };
        co_await rt::spawn_blocking(std::move(job));
      }(busy, peak));
    co_await g.join_all();
    EXPECT_LE(peak->load(), 2);
    EXPECT_LE(rt::detail::blocking_threads(ex), 2u);
  }());
}

TEST_F(RtTest, NotifyWakesTheWaitersOfTheMomentAndACancelledWaitAlone) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await executor();
    rt::Notify notify;
    // Were this remembered, a waiter spawned below would wake at once and the first try_recv()
    // would find an entry.
    notify.notify_all();  // nobody waits: not remembered
    auto [woken_tx, woken_rx] = rt::unbounded_channel<bool>();
    // Takes the notifier by reference, so both tasks must be joined before it goes out of scope.
    auto waiter = [](const rt::Notify& n, rt::UnboundedSender<bool> tx) -> asio::awaitable<void> {
      auto woken = co_await n.wait();
      tx.send(woken.has_value());
    };
    auto a = rt::spawn(ex, waiter(notify, woken_tx));
    auto b = rt::spawn(ex, waiter(notify, woken_tx));
    // Both waiters must be parked before notify_all() below, or a late one would miss it and the
    // second recv() would hang.
    co_await strand_barrier(a);
    co_await strand_barrier(b);
    EXPECT_FALSE(woken_rx.try_recv().has_value());

    // One wait cancelled by a lost race ends with false; the others stay parked.
    auto [stop_tx, stop_rx] = rt::oneshot<int>();
    stop_tx.send(0);
    auto [order, e0, r0, e1, r1] = co_await race(notify.wait(), stop_rx.recv());
    EXPECT_FALSE(e0);
    EXPECT_FALSE(r0);
    EXPECT_FALSE(woken_rx.try_recv().has_value());

    notify.notify_all();
    EXPECT_EQ(co_await woken_rx.recv(), true);
    EXPECT_EQ(co_await woken_rx.recv(), true);
    co_await a.join();
    co_await b.join();
  }());
}

}  // namespace
}  // namespace rt_test
