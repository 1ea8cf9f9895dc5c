// Steady traffic between tasks allocates nothing once warm. One worker thread, so that which
// thread frees what, and therefore every count, is the same on every run; the tasks themselves
// open and close the counting window.
#include <thread>
#include <vector>

#include "rt/detail/pool.hpp"
#include "rt_fixture.hpp"
#include "support/alloc_count.hpp"

namespace rt_test {
namespace {

constexpr int kWarm = 2000;
constexpr int kCounted = 20000;

class RtAllocTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1}};
};

// Counts the allocations of rounds [kWarm, kWarm + kCounted) of `round`.
template <class Round>
asio::awaitable<std::uint64_t> count_rounds(Round round) {
  std::uint64_t counted = 0;
  for (int i = 0; i < kWarm + kCounted; ++i) {
    if (i == kWarm) alloc_count::reset_and_start();
    co_await round(i);
    if (i == kWarm + kCounted - 1) counted = alloc_count::stop();
  }
  co_return counted;
}

// Every message parks the receiving task and wakes it from the other task: the wait, its
// cancellation hook and the deferred wake-up all run once per message.
TEST_F(RtAllocTest, PingPongBetweenTasks) {
  const auto n = runtime.block_on([]() -> asio::awaitable<std::uint64_t> {
    auto [ping_tx, ping_rx] = rt::unbounded_channel<std::uint64_t>();
    auto [pong_tx, pong_rx] = rt::unbounded_channel<std::uint64_t>();
    auto echo = rt::spawn(co_await executor(),
                          [](rt::UnboundedReceiver<std::uint64_t> in,
                             rt::UnboundedSender<std::uint64_t> out) -> asio::awaitable<void> {
                            while (auto v = co_await in.recv()) out.send(*v + 1);
                          }(std::move(ping_rx), std::move(pong_tx)));
    auto round = [&](int i) -> asio::awaitable<void> {
      ping_tx.send(static_cast<std::uint64_t>(i));
      EXPECT_EQ(co_await pong_rx.recv(), static_cast<std::uint64_t>(i) + 1);
    };
    const auto counted = co_await count_rounds(round);
    { auto gone = std::move(ping_tx); }
    co_await echo.join();
    co_return counted;
  }());
  EXPECT_EQ(n, 0u);
}

// A bounded channel with a small backlog: the sender parks for slots (handed over in order), the
// receiver parks when it catches up, and the queue wraps around its buffer.
TEST_F(RtAllocTest, BoundedProducerAndConsumer) {
  const auto n = runtime.block_on([]() -> asio::awaitable<std::uint64_t> {
    auto [tx, rx] = rt::bounded_channel<std::uint64_t>(3);
    auto producer = rt::spawn(co_await executor(),
                              [](rt::Sender<std::uint64_t> tx) -> asio::awaitable<void> {
                                for (std::uint64_t i = 0;; ++i)
                                  if (!co_await tx.send(i)) co_return;
                              }(std::move(tx)));
    std::uint64_t next = 0;
    auto round = [&](int) -> asio::awaitable<void> {
      EXPECT_EQ(co_await rx.recv(), next);
      ++next;
    };
    const auto counted = co_await count_rounds(round);
    rx.close();
    co_await producer.join();
    co_return counted;
  }());
  EXPECT_EQ(n, 0u);
}

// The queue grows to the largest backlog once and keeps that buffer: bursts of up to 100 values
// (unbounded), drained by a task that parks whenever it runs dry.
TEST_F(RtAllocTest, UnboundedBurstsKeepTheirBuffer) {
  const auto n = runtime.block_on([]() -> asio::awaitable<std::uint64_t> {
    auto [tx, rx] = rt::unbounded_channel<std::uint64_t>();
    auto [done_tx, done_rx] = rt::unbounded_channel<std::uint64_t>();
    auto consumer = rt::spawn(co_await executor(),
                              [](rt::UnboundedReceiver<std::uint64_t> rx,
                                 rt::UnboundedSender<std::uint64_t> done) -> asio::awaitable<void> {
                                std::uint64_t sum = 0;
                                while (auto v = co_await rx.recv()) {
                                  if (*v == 0) done.send(std::exchange(sum, 0));
                                  sum += *v;
                                }
                              }(std::move(rx), std::move(done_tx)));
    auto round = [&](int i) -> asio::awaitable<void> {
      const std::uint64_t burst = 1 + static_cast<std::uint64_t>(i) % 100;
      for (std::uint64_t v = 1; v <= burst; ++v) tx.send(v);
      tx.send(0);
      EXPECT_EQ(co_await done_rx.recv(), burst * (burst + 1) / 2);
    };
    const auto counted = co_await count_rounds(round);
    { auto gone = std::move(tx); }
    co_await consumer.join();
    co_return counted;
  }());
  EXPECT_EQ(n, 0u);
}

// A wake-up is allocated by the waking worker and freed by the woken one. Blocks that always flow
// from one thread to another must come back through the pool rather than leave the first
// thread's cache empty and the second's overflowing into the heap.
TEST(RtPool, BlocksFreedOnAnotherThreadComeBack) {
  constexpr std::size_t kBatch = 1000, kSize = 200;
  constexpr int kRounds = 20;
  std::vector<void*> blocks(kBatch);
  std::atomic<int> turn{0};  // even: the allocating thread's turn, odd: the freeing thread's
  auto wait_turn = [&](int t) {
    for (int seen = turn.load(); seen != t; seen = turn.load()) turn.wait(seen);
  };
  auto pass = [&](int t) {
    turn.store(t + 1);
    turn.notify_all();
  };
  std::uint64_t counted = 0;
  std::thread allocator([&] {
    for (int round = 0; round < kRounds; ++round) {
      wait_turn(2 * round);
      if (round == kRounds / 2) alloc_count::reset_and_start();
      for (auto& b : blocks) b = rt::detail::pool_allocate(kSize);
      pass(2 * round);
    }
  });
  std::thread freer([&] {
    for (int round = 0; round < kRounds; ++round) {
      wait_turn(2 * round + 1);
      for (auto* b : blocks) rt::detail::pool_deallocate(b, kSize);
      if (round == kRounds - 1) counted = alloc_count::stop();
      pass(2 * round + 1);
    }
  });
  allocator.join();
  freer.join();
  EXPECT_EQ(counted, 0u);
}

}  // namespace
}  // namespace rt_test
