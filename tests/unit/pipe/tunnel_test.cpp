#include <gtest/gtest.h>

#include <atomic>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "dht/path.hpp"
#include "duplex_io.hpp"
#include "log_capture.hpp"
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

// Both ends send and receive at once, as a real client and service would; each gets the other's
// bytes intact.
asio::awaitable<void> carry_both_ways(dht::Duplex& client, dht::Duplex& service, const Bytes& up, const Bytes& down) {
  // One lane, one thread: an Asio socket must not start a send on one thread while a receive
  // starts on another, and each end here is both sent on and received from.
  auto ex = rt::lane_executor(co_await asio::this_coro::executor);
  auto t1 = rt::spawn(ex, tw_test::send(client, up));
  auto t2 = rt::spawn(ex, tw_test::send(service, down));
  auto r1 = rt::spawn(ex, tw_test::receive_all(service));
  auto r2 = rt::spawn(ex, tw_test::receive_all(client));
  auto got_up = co_await r1.join();
  auto got_down = co_await r2.join();
  EXPECT_TRUE(got_up && *got_up == up);
  EXPECT_TRUE(got_down && *got_down == down);
  co_await t1.join();
  co_await t2.join();
}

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
    co_await carry_both_ways(*client, *service, up, down);
    co_await p1.join();
    co_await p2.join();
  }());
  EXPECT_TRUE(tw_test::settle(states));
}

// A tunnel end that counts its writes by where they ran: on the loop of its Drift socket or not.
class LaneProbe final : public dht::Duplex {
 public:
  LaneProbe(dht::BoxedDuplex inner, std::atomic<int>& on_lane, std::atomic<int>& off_lane)
      : inner_(std::move(inner)), lane_(inner_->data_executor()), on_(on_lane), off_(off_lane) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override { return inner_->read_some(out); }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    (rt::detail::io_context_of(lane_).get_executor().running_in_this_thread() ? on_ : off_)++;
    return inner_->write_some(data);
  }
  asio::awaitable<Result<void>> flush() override { return inner_->flush(); }
  asio::awaitable<Result<void>> shutdown() override { return inner_->shutdown(); }
  asio::any_io_executor data_executor() const override { return inner_->data_executor(); }
  bool move_to(const asio::any_io_executor& ex) override { return inner_->move_to(ex); }

 private:
  dht::BoxedDuplex inner_;
  asio::any_io_executor lane_;
  std::atomic<int>& on_;
  std::atomic<int>& off_;
};

// The tunnel as it runs: a local TCP connection, the client's piper, the tunnel, the server's
// piper and its TCP connection to the service. Once connected, each piper moves its TCP socket
// onto the tunnel's Drift socket loop and pumps there: every write into the tunnel runs on that
// loop's thread, and the bytes arrive intact both ways with each half-close passed on.
TEST(TunnelStream, PipersRunOnTheTunnelsLoopWithRealSockets) {
  rt::Runtime runtime;
  std::vector<driftsock::native::stream::SharedState> states;
  auto lines = std::make_shared<tw_test::CapturedLines>();
  const auto logger = tw_test::capture_logger(lines, cli::LogLevel::Info);
  std::atomic<int> on_lane{0}, off_lane{0};
  const Bytes up = tw_test::pattern(3 << 20, 1), down = tw_test::pattern(2 << 20, 2);
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto pair = co_await tunnel_pair(runtime);
    EXPECT_TRUE(pair.has_value());
    if (!pair) co_return;
    states = tw_test::drift_states(pair->sockets);
    EXPECT_TRUE(pair->a.io->data_executor());
    auto ex = co_await asio::this_coro::executor;
    // The test's own task runs elsewhere than the tunnel's loops.
    EXPECT_FALSE(dht::same_context(ex, pair->a.io->data_executor()));
    using asio::ip::tcp;
    const auto lo = asio::ip::make_address_v4("127.0.0.1");
    tcp::acceptor service_acceptor(ex, tcp::endpoint(lo, 0)), front(ex, tcp::endpoint(lo, 0));
    tcp::socket client(ex);
    co_await client.async_connect(front.local_endpoint(), asio::use_awaitable);
    tcp::socket accepted = co_await front.async_accept(asio::use_awaitable);
    auto client_end = std::make_unique<LaneProbe>(std::move(pair->a.io), on_lane, off_lane);
    auto server_end = std::make_unique<LaneProbe>(std::move(pair->b.io), on_lane, off_lane);
    auto p1 = rt::spawn(ex, pipes::piper::run(logger, pipes::tcp_duplex(std::move(accepted)),
                                              tunnel_ready(std::move(client_end))));
    const pipes::LocalTarget target{"127.0.0.1", service_acceptor.local_endpoint().port()};
    auto p2 = rt::spawn(ex, pipes::tcp_server::run(logger, target, std::move(server_end)));
    auto service = pipes::tcp_duplex(co_await service_acceptor.async_accept(asio::use_awaitable));
    auto client_d = pipes::tcp_duplex(std::move(client));
    co_await carry_both_ways(*client_d, *service, up, down);
    co_await p1.join();
    co_await p2.join();
  }());
  EXPECT_TRUE(tw_test::settle(states));
  EXPECT_GT(on_lane.load(), 0);
  EXPECT_EQ(off_lane.load(), 0);
  EXPECT_EQ(lines->count("Destroying connection piper"), 2u);
}

}  // namespace
