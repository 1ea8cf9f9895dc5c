// The tunnel stream's wrapping: the path watch it forwards, its round-trip probe, and the refusal
// while the node is suspended. Real secret streams over Drift streams on 127.0.0.1.

#include <gtest/gtest.h>

#include "dht/path.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/secret_pair.hpp"
#include "unit/dht/scripted_random.hpp"
#include "unit/dht/secret_pairs.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A connection of `stream`, with its Drift stream or its path where a test gives them.
dht::EstablishedConnection connection_of(meshquill_dht::SecretStream stream,
                                         std::optional<driftsock::StreamControl> drift = std::nullopt,
                                         std::optional<rt::WatchReceiver<std::uint8_t>> path = std::nullopt) {
  return {.stream = std::move(stream), .drift = std::move(drift), .path = std::move(path), .lease = nullptr};
}

asio::awaitable<std::size_t> read_to_end(dht::Duplex& s) {
  Bytes buf(1 << 16);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) co_return total;
    total += *n;
  }
}

asio::awaitable<Bytes> read_all(dht::Duplex& s) {
  Bytes out;
  Bytes buf(1 << 16);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// The tunnel stream has no native vectored write: a vectored write sends the first non-empty
// buffer alone, as one plain write, and a list of empty buffers sends nothing.
TEST(TunnelPath, VectoredWriteTakesTheFirstNonEmptyBufferOnly) {
  rt::Runtime runtime;
  std::vector<driftsock::native::stream::SharedState> states;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto p = co_await tw_test::secret_pair(runtime, tw_test::noise_handshake());
    EXPECT_TRUE(p.has_value());
    if (!p) co_return;
    states = tw_test::drift_states(p->sockets);
    auto a = dht::path::wrap(connection_of(std::move(p->a)));
    auto b = dht::path::wrap(connection_of(std::move(p->b)));
    EXPECT_FALSE(a.io->is_write_vectored());
    auto ex = co_await asio::this_coro::executor;
    auto reader = rt::spawn(ex, read_all(*b.io));
    const Bytes abc{'a', 'b', 'c'}, de{'d', 'e'};
    const std::vector<std::span<const std::uint8_t>> mixed{{}, abc, de};
    auto took = co_await a.io->write_vectored(mixed);
    EXPECT_EQ(took.value_or(99), 3u);
    const std::vector<std::span<const std::uint8_t>> empties{{}, {}};
    auto none = co_await a.io->write_vectored(empties);
    EXPECT_EQ(none.value_or(99), 0u);
    const std::vector<std::span<const std::uint8_t>> nothing;
    auto zero = co_await a.io->write_vectored(nothing);
    EXPECT_EQ(zero.value_or(99), 0u);
    auto shut = co_await a.io->shutdown();
    EXPECT_TRUE(shut.has_value());
    auto got = co_await reader.join();
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_EQ(*got, abc);
    }
  }());
  EXPECT_TRUE(tw_test::settle(states));
}

// The path starts at the source's value and follows it, also after the tunnel stream itself is
// gone; the source's end shows as a closed path. Dropping the path ends the watcher, which lets
// go of the source.
TEST(TunnelPath, FollowsTheSourceUntilEitherSideGoes) {
  rt::Runtime runtime;
  std::vector<driftsock::native::stream::SharedState> states;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto p = co_await tw_test::secret_pair(runtime, tw_test::noise_handshake());
    EXPECT_TRUE(p.has_value());
    if (!p) co_return;
    states = tw_test::drift_states(p->sockets);
    {
      auto [tx, rx] = rt::watch_channel<std::uint8_t>(7);
      std::optional<rt::WatchSender<std::uint8_t>> source(std::move(tx));
      auto t = dht::path::wrap(connection_of(std::move(p->a), std::nullopt, std::move(rx)));
      EXPECT_TRUE(t.path.has_value());
      if (!t.path) co_return;
      auto path = std::move(*t.path);
      EXPECT_EQ(path.borrow(), 7);
      t = dht::TunnelStream{};
      source->send(9);
      auto changed = co_await path.changed();
      EXPECT_TRUE(changed.has_value());
      EXPECT_EQ(path.borrow_and_update(), 9);
      source.reset();
      auto closed = co_await path.changed();
      EXPECT_TRUE(!closed && closed.error() == rt::Error::Closed);
    }
    {
      auto [tx, rx] = rt::watch_channel<std::uint8_t>(1);
      auto t = dht::path::wrap(connection_of(std::move(p->b), std::nullopt, std::move(rx)));
      EXPECT_EQ(tx.receiver_count(), 1u);  // the watcher's
      t.path.reset();
      auto released = co_await tx.closed();
      EXPECT_TRUE(released.has_value());
    }
  }());
  EXPECT_TRUE(tw_test::settle(states));
}

// A change of the source and the going of the last receiver, both ready when the watcher wakes:
// the draw decides which it serves first. The change drawn first is taken, and the watcher waits
// again and wakes (and draws) once more before it sees that nobody watches; the end drawn first
// lets go of the source at that same wake-up. Either way the source is let go in the end.
TEST(TunnelPath, AChangeAndTheLastReceiversGoingAreServedInTheDrawnOrder) {
  struct Case {
    const char* name;
    std::uint32_t draw;     // 0: the change first, 1: the end first
    std::size_t wake_ups;   // one draw each
  };
  for (const Case c : {Case{"change drawn first", 0, 2}, Case{"end drawn first", 1, 1}}) {
    // The checks in the task run on a worker thread, out of a scoped trace's reach: each names
    // its case.
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
    dht_test::ScriptedRandom random{c.draw, 1, 1};  // 1, 1: spare draws, so that extra wake-ups show
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = rt::watch_channel<bool>(false);
      std::optional<rt::WatchReceiver<std::uint8_t>> path(dht::path::path_state(ex, std::move(rx), random));
      EXPECT_EQ(path->borrow(), dht::path::PATH_RELAYED) << "case: " << c.name;
      // In one turn, before the watcher runs: both events are ready at its first wake-up.
      tx.send(true);
      path.reset();
      auto released = co_await tx.closed();
      EXPECT_TRUE(released.has_value()) << "case: " << c.name;
      EXPECT_EQ(3 - random.left(), c.wake_ups) << "case: " << c.name << ": wake-ups of the watcher, one draw each";
    }());
  }
}

// The probe reports the Drift stream's smoothed estimate once traffic has given it one, and
// nothing once the tunnel stream is gone.
TEST(TunnelPath, RttProbeReadsTheDriftEstimate) {
  rt::Runtime runtime;
  std::vector<driftsock::native::stream::SharedState> states;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto p = co_await tw_test::secret_pair(runtime, tw_test::noise_handshake());
    EXPECT_TRUE(p.has_value());
    if (!p) co_return;
    states = tw_test::drift_states(p->sockets);
    const driftsock::StreamControl control = *p->sockets.control_a;
    auto a = dht::path::wrap(connection_of(std::move(p->a), control));
    auto b = dht::path::wrap(connection_of(std::move(p->b)));
    auto ex = co_await asio::this_coro::executor;
    auto reader = rt::spawn(ex, read_to_end(*b.io));
    const Bytes data(1 << 20, 0x42);
    auto written = co_await dht::write_all(*a.io, data);
    EXPECT_TRUE(written.has_value());
    auto flushed = co_await a.io->flush();
    EXPECT_TRUE(flushed.has_value());
    auto shut = co_await a.io->shutdown();
    EXPECT_TRUE(shut.has_value());
    auto total = co_await reader.join();
    EXPECT_TRUE(total && *total == data.size());
    const std::uint32_t ms = driftsock::stats(control).rtt_ms;
    const auto rtt = a.rtt_probe();
    EXPECT_GT(ms, 0u);
    EXPECT_EQ(rtt, std::optional<std::chrono::nanoseconds>(std::chrono::milliseconds(ms)));
    const auto probe = a.rtt_probe;
    a = dht::TunnelStream{};
    EXPECT_EQ(probe(), std::nullopt);
  }());
  EXPECT_TRUE(tw_test::settle(states));
}

// While the node is suspended wrapping fails (and drops the connection: its peer reads the
// end); a tunnel stream wrapped just before keeps working.
TEST(TunnelPath, WrappingFailsWhileTheNodeIsSuspended) {
  rt::Runtime runtime;
  std::vector<driftsock::native::stream::SharedState> states;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto pairs = co_await dht_test::two_secret_pairs(runtime);
    if (!pairs) co_return;
    states = pairs->states;
    tw_test::SecretPair& before = pairs->first;
    tw_test::SecretPair& during = pairs->second;
    dht::DhtState state;
    state.node.suspended = std::make_shared<std::atomic<bool>>(false);
    auto kept = dht::path::wrap_stream(state, connection_of(std::move(before.a)));
    EXPECT_TRUE(kept.has_value());
    if (!kept) co_return;
    state.node.suspended->store(true);
    auto refused = dht::path::wrap_stream(state, connection_of(std::move(during.a)));
    EXPECT_FALSE(refused.has_value());
    if (refused) co_return;
    EXPECT_EQ(refused.error().message(), "SUSPENDED: Suspended");
    std::uint8_t byte[1];
    auto end = co_await during.b.read_some(byte);
    EXPECT_TRUE(!end || *end == 0);
    const Bytes hello{'h', 'i'};
    auto written = co_await dht::write_all(*kept->io, hello);
    EXPECT_TRUE(written.has_value());
    Bytes got(2);
    std::size_t n = 0;
    while (n < got.size()) {
      auto r = co_await before.b.read_some(std::span(got).subspan(n));
      EXPECT_TRUE(r && *r > 0);
      if (!r || *r == 0) break;
      n += *r;
    }
    EXPECT_EQ(got, hello);
  }());
  EXPECT_TRUE(tw_test::settle(states));
}

}  // namespace
