// Runtime costs: messages through an unbounded channel between two tasks (two strands), through a
// bounded channel of 64 slots between two tasks (the sender parks whenever it runs ahead), a
// one-message ping-pong (every message parks and wakes the receiver), and spawn + join. Each
// reports the heap allocations of the whole process per item ("allocs/msg").
#include <benchmark/benchmark.h>

#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/alloc_count.hpp"

namespace {

rt::Runtime& runtime() {
  static rt::Runtime r;  // PONDRAKE_WORKER_THREADS or the processor count
  return r;
}

// Runs the task made by `batch_task(n)` once per iteration, n = the benchmark's argument, and
// reports n items per iteration.
template <class BatchTask>
void run_batches(benchmark::State& state, BatchTask batch_task) {
  const std::int64_t batch = state.range(0);
  runtime();
  const std::uint64_t allocs_before = alloc_count::total();
  for (auto _ : state) runtime().block_on(batch_task(batch));
  const std::int64_t items = state.iterations() * batch;
  state.SetItemsProcessed(items);
  state.counters["allocs/msg"] =
      static_cast<double>(alloc_count::total() - allocs_before) / static_cast<double>(items ? items : 1);
}

asio::awaitable<void> produce(rt::UnboundedSender<std::uint64_t> tx, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) tx.send(static_cast<std::uint64_t>(i));
  co_return;
}

asio::awaitable<void> produce_bounded(rt::Sender<std::uint64_t> tx, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) co_await tx.send(static_cast<std::uint64_t>(i));
}

asio::awaitable<std::uint64_t> consume(rt::Receiver<std::uint64_t> rx) {
  std::uint64_t sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  co_return sum;
}

// Producer and consumer run at once on their own strands; the batch ends when the consumer has
// drained the closed channel.
template <class Channel, class Produce>
asio::awaitable<void> between_strands(Channel ch, Produce produce, std::int64_t batch) {
  auto ex = co_await asio::this_coro::executor;
  auto consumer = rt::spawn(ex, consume(std::move(ch.rx)));
  auto producer = rt::spawn(ex, produce(std::move(ch.tx), batch));
  co_await producer.join();
  benchmark::DoNotOptimize(co_await consumer.join());
}

void BM_UnboundedChannelBetweenStrands(benchmark::State& state) {
  run_batches(state, [](std::int64_t n) {
    return between_strands(rt::unbounded_channel<std::uint64_t>(), produce, n);
  });
}
BENCHMARK(BM_UnboundedChannelBetweenStrands)->Arg(100000)->UseRealTime();

void BM_BoundedChannelBetweenStrands(benchmark::State& state) {
  run_batches(state, [](std::int64_t n) {
    return between_strands(rt::bounded_channel<std::uint64_t>(64), produce_bounded, n);
  });
}
BENCHMARK(BM_BoundedChannelBetweenStrands)->Arg(100000)->UseRealTime();

// One message in flight: each one parks the other side and wakes it again (round trips).
asio::awaitable<void> ping_pong(std::int64_t rounds) {
  auto ex = co_await asio::this_coro::executor;
  auto [ping_tx, ping_rx] = rt::unbounded_channel<int>();
  auto [pong_tx, pong_rx] = rt::unbounded_channel<int>();
  auto echo = rt::spawn(ex, [](rt::UnboundedReceiver<int> in, rt::UnboundedSender<int> out) -> asio::awaitable<void> {
    while (auto v = co_await in.recv()) out.send(*v);
  }(std::move(ping_rx), std::move(pong_tx)));
  for (std::int64_t i = 0; i < rounds; ++i) {
    ping_tx.send(1);
    co_await pong_rx.recv();
  }
  { auto gone = std::move(ping_tx); }
  co_await echo.join();
}

void BM_PingPong(benchmark::State& state) { run_batches(state, ping_pong); }
BENCHMARK(BM_PingPong)->Arg(10000)->UseRealTime();

asio::awaitable<void> spawn_join(std::int64_t batch) {
  auto ex = co_await asio::this_coro::executor;
  for (std::int64_t i = 0; i < batch; ++i) {
    auto h = rt::spawn(ex, [](std::int64_t v) -> asio::awaitable<std::int64_t> { co_return v; }(i));
    benchmark::DoNotOptimize(co_await h.join());
  }
}

void BM_SpawnJoin(benchmark::State& state) { run_batches(state, spawn_join); }
BENCHMARK(BM_SpawnJoin)->Arg(10000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
