#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "rt_fixture.hpp"

namespace rt_test {
namespace {

// A wait that lost its race: it threw nothing and handed back "cancelled".
template <class R>
bool cancelled(const std::exception_ptr& e, const R& r) {
  return !e && !r.has_value() && r.error() == rt::Error::Cancelled;
}

TEST_F(RtTest, UnboundedKeepsOrderAndClosesWithTheLastSender) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::unbounded_channel<int>();
    auto tx2 = tx;
    auto weak = tx.downgrade();
    for (int i = 0; i < 100; ++i) EXPECT_TRUE((i % 2 ? tx : tx2).send(i));
    EXPECT_TRUE(weak.upgrade().has_value());  // an upgrade is a strong sender while it lives
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.is_closed());
    { auto gone = std::move(tx2); }
    EXPECT_TRUE(rx.is_closed());
    EXPECT_FALSE(weak.upgrade().has_value());  // weak senders never reopen the channel
    for (int i = 0; i < 100; ++i) EXPECT_EQ(co_await rx.recv(), i);
    auto end = co_await rx.recv();
    EXPECT_TRUE(!end && end.error() == rt::Error::Closed);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  }());
}

TEST_F(RtTest, ParkedReceiveWakesWhenTheLastSenderGoes) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::unbounded_channel<int>();
    auto [started_tx, started_rx] = rt::oneshot<int>();
    auto h = rt::spawn(co_await executor(),
                       [](rt::UnboundedReceiver<int> rx, rt::OneshotSender<int> started)
                           -> asio::awaitable<std::expected<int, rt::Error>> {
                         started.send(1);
                         co_return co_await rx.recv();
                       }(std::move(rx), std::move(started_tx)));
    co_await started_rx.recv();
    auto weak = tx.downgrade();
    { auto gone = std::move(tx); }
    auto r = co_await h.join();
    EXPECT_TRUE(r.has_value() && !r->has_value());
  }());
}

TEST_F(RtTest, SendAllQueuesABatchInOrderAndWakesAParkedReceiver) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::unbounded_channel<std::unique_ptr<int>>();
    auto [started_tx, started_rx] = rt::oneshot<int>();
    auto h = rt::spawn(co_await executor(),
                       [](rt::UnboundedReceiver<std::unique_ptr<int>>& rx, rt::OneshotSender<int> started)
                           -> asio::awaitable<std::vector<int>> {
                         started.send(1);
                         std::vector<int> got;
                         while (got.size() < 5) {
                           auto v = co_await rx.recv();
                           if (!v) break;
                           got.push_back(**v);
                         }
                         co_return got;
                       }(rx, std::move(started_tx)));
    co_await started_rx.recv();
    std::vector<std::unique_ptr<int>> batch;
    for (int i = 0; i < 5; ++i) batch.push_back(std::make_unique<int>(i));
    EXPECT_TRUE(tx.send_all(batch.begin(), batch.end()));
    EXPECT_TRUE(std::all_of(batch.begin(), batch.end(), [](const auto& p) { return p == nullptr; }));
    auto got = co_await h.join();
    EXPECT_TRUE(got.has_value() && *got == std::vector<int>({0, 1, 2, 3, 4}));

    // A closed receiver takes nothing, and the batch keeps its values.
    rx.close();
    batch.clear();
    batch.push_back(std::make_unique<int>(7));
    EXPECT_FALSE(tx.send_all(batch.begin(), batch.end()));
    EXPECT_TRUE(batch[0] != nullptr && *batch[0] == 7);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  }());
}

TEST_F(RtTest, ReceiverGoneOrClosedStopsSenders) {
  run([]() -> asio::awaitable<void> {
    {
      auto [tx, rx] = rt::unbounded_channel<int>();
      tx.send(1);
      rx.close();
      EXPECT_TRUE(tx.is_closed());
      EXPECT_FALSE(tx.send(2));
      EXPECT_EQ(co_await rx.recv(), 1);  // buffered values survive close()
      auto end = co_await rx.recv();
      EXPECT_TRUE(!end && end.error() == rt::Error::Closed);
      co_await tx.closed();
    }
    {
      auto [tx, rx] = rt::bounded_channel<int>(1);
      EXPECT_EQ(tx.try_send(1), rt::TrySendResult::Ok);
      EXPECT_EQ(tx.try_send(2), rt::TrySendResult::Full);
      auto [started_tx, started_rx] = rt::oneshot<int>();
      auto parked = rt::spawn(co_await executor(),
                              [](rt::Sender<int> tx, rt::OneshotSender<int> started) -> asio::awaitable<bool> {
                                started.send(1);
                                co_return co_await tx.send(3);
                              }(tx, std::move(started_tx)));
      co_await started_rx.recv();
      { auto gone = std::move(rx); }
      EXPECT_EQ(co_await parked.join(), false);  // the parked sender is released with "closed"
      EXPECT_EQ(tx.try_send(4), rt::TrySendResult::Closed);
      EXPECT_FALSE(co_await tx.send(5));
    }
  }());
}

// A receive that loses a race takes nothing: whatever it would have received is still there.
TEST_F(RtTest, CancelledReceiveLeavesTheValue) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::unbounded_channel<int>();
    auto [stop_tx, stop_rx] = rt::oneshot<int>();
    stop_tx.send(0);
    auto [order, e0, r0, e1, r1] = co_await race(rx.recv(), stop_rx.recv());
    EXPECT_EQ(order[0], 1u);
    EXPECT_TRUE(cancelled(e0, r0));
    tx.send(7);
    EXPECT_EQ(co_await rx.recv(), 7);
  }());
}

// Producers on plain threads feed two channels while one task races receives on both, over and
// over. Every value must arrive exactly once and in each producer's order: a cancelled receive
// that had taken a value would lose it.
TEST_F(RtTest, RacedReceivesUnderLoadLoseNothing) {
  constexpr int kPerProducer = 20000;
  auto [atx, arx] = rt::unbounded_channel<int>();
  auto [btx, brx] = rt::unbounded_channel<int>();
  std::thread pa([tx = std::move(atx)] {
    for (int i = 0; i < kPerProducer; ++i) tx.send(i);
  });
  std::thread pb([tx = std::move(btx)] {
    for (int i = 0; i < kPerProducer; ++i) tx.send(i);
  });
  auto [got_a, got_b] = run([](rt::UnboundedReceiver<int> arx, rt::UnboundedReceiver<int> brx)
                                -> asio::awaitable<std::pair<std::vector<int>, std::vector<int>>> {
    std::vector<int> a, b;
    bool a_open = true, b_open = true;
    while (a_open && b_open) {
      auto [order, ea, ra, eb, rb] = co_await race(arx.recv(), brx.recv());
      EXPECT_FALSE(ea);
      EXPECT_FALSE(eb);
      if (ra) a.push_back(*ra); else if (ra.error() == rt::Error::Closed) a_open = false;
      if (rb) b.push_back(*rb); else if (rb.error() == rt::Error::Closed) b_open = false;
    }
    while (a_open) if (auto v = co_await arx.recv()) a.push_back(*v); else a_open = false;
    while (b_open) if (auto v = co_await brx.recv()) b.push_back(*v); else b_open = false;
    co_return std::pair{std::move(a), std::move(b)};
  }(std::move(arx), std::move(brx)));
  pa.join();
  pb.join();
  std::vector<int> want(kPerProducer);
  for (int i = 0; i < kPerProducer; ++i) want[i] = i;
  EXPECT_EQ(got_a, want);
  EXPECT_EQ(got_b, want);
}

TEST_F(RtTest, ManyProducerThreadsKeepTheirOwnOrder) {
  constexpr int kThreads = 8, kEach = 20000;
  auto [tx, rx] = rt::unbounded_channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([t, tx = tx] {
      for (int i = 0; i < kEach; ++i) tx.send({t, i});
    });
  { auto gone = std::move(tx); }
  const auto next = run([](rt::UnboundedReceiver<std::pair<int, int>> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kThreads, 0);
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(v->second, next[v->first]);
      next[v->first] = v->second + 1;
    }
    co_return next;
  }(std::move(rx)));
  for (auto& p : producers) p.join();
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

// Producer tasks on their own strands push through a small bounded channel: back-pressure must
// neither lose nor duplicate values.
TEST_F(RtTest, BoundedChannelUnderContention) {
  constexpr int kTasks = 16, kEach = 2000;
  run([]() -> asio::awaitable<void> {
    auto ex = co_await executor();
    auto [tx, rx] = rt::bounded_channel<std::pair<int, int>>(4);
    rt::TaskGroup producers;
    for (int t = 0; t < kTasks; ++t)
      producers.spawn(ex, [](rt::Sender<std::pair<int, int>> tx, int t) -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await tx.send({t, i}));
      }(tx, t));
    { auto gone = std::move(tx); }
    std::vector<int> next(kTasks, 0);
    int total = 0;
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(v->second, next[v->first]);
      next[v->first] = v->second + 1;
      ++total;
    }
    EXPECT_EQ(total, kTasks * kEach);
  }());
}

// Parked senders are served in arrival order, and one cancelled while parked sends nothing and
// holds no slot.
TEST_F(RtTest, BoundedSendersQueueInOrderAndCancelCleanly) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await executor();
    auto [tx, rx] = rt::bounded_channel<int>(1);
    EXPECT_TRUE(co_await tx.send(0));
    std::vector<rt::TaskHandle<bool>> senders;
    for (int i = 1; i <= 3; ++i) {
      auto [started_tx, started_rx] = rt::oneshot<int>();
      senders.push_back(rt::spawn(ex, [](rt::Sender<int> tx, int v, rt::OneshotSender<int> s) -> asio::awaitable<bool> {
        s.send(1);
        co_return co_await tx.send(v);
      }(tx, i, std::move(started_tx))));
      co_await started_rx.recv();
      co_await strand_barrier(senders.back());  // parked before the next one starts
    }
    for (int i = 0; i <= 3; ++i) EXPECT_EQ(co_await rx.recv(), i);
    for (auto& s : senders) EXPECT_EQ(co_await s.join(), true);

    EXPECT_EQ(tx.try_send(10), rt::TrySendResult::Ok);
    auto [stop_tx, stop_rx] = rt::oneshot<int>();
    stop_tx.send(0);
    auto [order, e0, r0, e1, r1] = co_await race(tx.send(11), stop_rx.recv());
    EXPECT_TRUE(cancelled(e0, r0));
    EXPECT_EQ(co_await rx.recv(), 10);
    EXPECT_EQ(tx.try_send(12), rt::TrySendResult::Ok);  // the cancelled sender left no reservation
    EXPECT_EQ(co_await rx.recv(), 12);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  }());
}

// Producer tasks send through a small bounded channel, each send under a time-out, while a
// foreign thread keeps moving the test clock: a slot granted just as the time runs out must not
// carry the value in. Whatever the producers were told went in arrives, once; nothing they were
// told timed out does (a caller that sends again after a time-out would send twice).
TEST(RtBoundedTimeout, TimedOutSendsAreNeverDelivered) {
  constexpr int kRounds = 10, kProducers = 8, kEach = 300;
  for (int round = 0; round < kRounds; ++round) {
    auto clock = std::make_shared<rt::TestClock>();
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 4, .clock = clock}};
    auto [tx, rx] = rt::bounded_channel<int>(2);
    auto consumer = rt::spawn(runtime, [](rt::Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
      std::vector<int> got;
      while (auto v = co_await rx.recv()) got.push_back(*v);
      co_return got;
    }(std::move(rx)));
    std::vector<rt::TaskHandle<std::vector<int>>> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.push_back(rt::spawn(runtime, [](rt::Sender<int> tx, int first) -> asio::awaitable<std::vector<int>> {
        std::vector<int> told_sent;
        for (int v = first; v < first + kEach; ++v) {
          auto sent = co_await rt::timeout(1ms, tx.send(v));
          if (sent && *sent) told_sent.push_back(v);
        }
        co_return told_sent;
      }(tx, p * kEach)));
    }
    { auto gone = std::move(tx); }
    // Joined however the round ends: a failed assertion below leaves the test with it running.
    std::jthread ticker([&clock](std::stop_token stop) {
      while (!stop.stop_requested()) clock->advance(1ms);
    });
    std::vector<int> told_sent;
    for (auto& p : producers) {
      auto sent = p.join_blocking();
      ASSERT_TRUE(sent);
      told_sent.insert(told_sent.end(), sent->begin(), sent->end());
    }
    ticker.request_stop();
    ticker.join();
    auto got = consumer.join_blocking();
    ASSERT_TRUE(got);
    std::sort(told_sent.begin(), told_sent.end());
    std::sort(got->begin(), got->end());
    ASSERT_EQ(*got, told_sent) << "round " << round;
  }
}

}  // namespace
}  // namespace rt_test
