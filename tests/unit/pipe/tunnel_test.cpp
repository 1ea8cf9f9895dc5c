#include <gtest/gtest.h>

#include "dht/path.hpp"
#include "mem_duplex.hpp"
#include "pipe/piper.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/secret_pair.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct TunnelPair {
  dht::TunnelStream a, b;
  tw_test::DriftPair sockets;  // the streams' sockets, kept open
};

asio::awaitable<std::optional<TunnelPair>> tunnel_pair(rt::Runtime& rt) {
  auto p = co_await tw_test::secret_pair(rt, tw_test::noise_handshake());
  if (!p) co_return std::nullopt;
  co_return TunnelPair{dht::path::wrap(dht::EstablishedConnection{.stream = std::move(p->a)}),
                       dht::path::wrap(dht::EstablishedConnection{.stream = std::move(p->b)}), std::move(p->sockets)};
}

// One write takes at most one frame's worth; an empty write sends nothing; the peer reads it all
// and then the end. No path watch: no path.
TEST(TunnelStream, WritesAtMostOneFrameAndEndsCleanly) {
  rt::Runtime runtime;
  std::vector<driftsock::native::stream::SharedState> states;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto pair = co_await tunnel_pair(runtime);
    EXPECT_TRUE(pair.has_value());
    if (!pair) co_return;
    states = tw_test::drift_states(pair->sockets);
    EXPECT_FALSE(pair->a.path.has_value());
    const Bytes big(20'000'000, 0x61), none;
    auto ex = co_await asio::this_coro::executor;
    auto reader = [&]() -> asio::awaitable<std::size_t> {
      Bytes buf(1 << 20);
      std::size_t total = 0;
      for (;;) {
        auto n = co_await pair->b.io->read_some(buf);
        if (!n || *n == 0) break;
        total += *n;
      }
      co_return total;
    };
    auto r = rt::spawn(ex, reader());
    auto zero = co_await pair->a.io->write_some(none);
    EXPECT_TRUE(zero && *zero == 0);
    auto took = co_await pair->a.io->write_some(big);
    EXPECT_TRUE(took && *took == 16'777'198u) << (took ? std::to_string(*took) : took.error().message());
    auto shut = co_await pair->a.io->shutdown();
    EXPECT_TRUE(shut.has_value());
    auto total = co_await r.join();
    EXPECT_TRUE(total && *total == 16'777'198u);
  }());
  EXPECT_TRUE(tw_test::settle(states));
}

pipes::ConnectOp tunnel_ready(dht::BoxedDuplex s) { co_return std::move(s); }

// A piper on each end of a tunnel, in-memory streams outside: 4 MiB each way arrive intact. The
// in-memory ends want flushes, so nearly every tunnel read is raced by a flush (and cancelled),
// and every tunnel flush by a read.
TEST(TunnelStream, PipersOnBothEndsCarryBothWays) {
  rt::Runtime runtime;
  std::vector<driftsock::native::stream::SharedState> states;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto pair = co_await tunnel_pair(runtime);
    EXPECT_TRUE(pair.has_value());
    if (!pair) co_return;
    states = tw_test::drift_states(pair->sockets);
    auto ex = co_await asio::this_coro::executor;
    auto [client, client_ready] = tw_test::mem_pair();
    auto [service_end, service] = tw_test::mem_pair();
    const cli::Logger quiet{};
    auto p1 = rt::spawn(ex, pipes::piper::run(quiet, std::move(client_ready), tunnel_ready(std::move(pair->a.io))));
    auto p2 = rt::spawn(ex, pipes::piper::run(quiet, std::move(pair->b.io), tunnel_ready(std::move(service_end))));
    Bytes up(4 << 20), down(3 << 20);
    for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<std::uint8_t>(i * 31);
    for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<std::uint8_t>(i * 17);
    auto send_all = [](dht::Duplex& s, const Bytes& d) -> asio::awaitable<void> {
      (void)co_await dht::write_all(s, d);
      (void)co_await s.shutdown();
    };
    auto recv_all = [](dht::Duplex& s) -> asio::awaitable<Bytes> {
      Bytes out, buf(65536);
      for (;;) {
        auto n = co_await s.read_some(buf);
        if (!n || *n == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      co_return out;
    };
    auto t1 = rt::spawn(ex, send_all(*client, up));
    auto t2 = rt::spawn(ex, send_all(*service, down));
    auto r1 = rt::spawn(ex, recv_all(*service));
    auto r2 = rt::spawn(ex, recv_all(*client));
    auto got_up = co_await r1.join();
    auto got_down = co_await r2.join();
    EXPECT_TRUE(got_up && *got_up == up);
    EXPECT_TRUE(got_down && *got_down == down);
    co_await t1.join();
    co_await t2.join();
    co_await p1.join();
    co_await p2.join();
  }());
  EXPECT_TRUE(tw_test::settle(states));
}

}  // namespace
