// Runtime costs: messages through an unbounded channel between two tasks (two strands), a
// one-message ping-pong (every message parks and wakes the receiver), and spawn + join.
#include <benchmark/benchmark.h>

#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace {

rt::Runtime& runtime() {
  static rt::Runtime r;  // PONDRAKE_WORKER_THREADS or the processor count
  return r;
}

asio::awaitable<void> produce(rt::UnboundedSender<std::uint64_t> tx, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) tx.send(static_cast<std::uint64_t>(i));
  co_return;
}

asio::awaitable<std::uint64_t> consume(rt::UnboundedReceiver<std::uint64_t> rx) {
  std::uint64_t sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  co_return sum;
}

// Producer and consumer run at once on their own strands; the batch ends when the consumer has
// drained the closed channel.
void BM_UnboundedChannelBetweenStrands(benchmark::State& state) {
  const std::int64_t batch = state.range(0);
  for (auto _ : state) {
    const auto sum = runtime().block_on([](std::int64_t batch) -> asio::awaitable<std::uint64_t> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = rt::unbounded_channel<std::uint64_t>();
      auto consumer = rt::spawn(ex, consume(std::move(rx)));
      auto producer = rt::spawn(ex, produce(std::move(tx), batch));
      co_await producer.join();
      co_return *co_await consumer.join();
    }(batch));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_UnboundedChannelBetweenStrands)->Arg(100000)->UseRealTime();

// One message in flight: each one parks the other side and wakes it again (round trips).
void BM_PingPong(benchmark::State& state) {
  const std::int64_t rounds = state.range(0);
  for (auto _ : state) {
    runtime().block_on([](std::int64_t rounds) -> asio::awaitable<void> {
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
    }(rounds));
  }
  state.SetItemsProcessed(state.iterations() * rounds);
}
BENCHMARK(BM_PingPong)->Arg(10000)->UseRealTime();

void BM_SpawnJoin(benchmark::State& state) {
  const std::int64_t batch = state.range(0);
  for (auto _ : state) {
    runtime().block_on([](std::int64_t batch) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (std::int64_t i = 0; i < batch; ++i) {
        auto h = rt::spawn(ex, [](std::int64_t v) -> asio::awaitable<std::int64_t> { co_return v; }(i));
        benchmark::DoNotOptimize(co_await h.join());
      }
    }(batch));
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SpawnJoin)->Arg(10000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
