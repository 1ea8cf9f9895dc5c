// Held sockets and routes through the facade, on the loopback test network: a punched connection
// keeps its socket on both sides for as long as it lives, so that a later connect takes the
// cached route; the socket goes 3 s after the last connection on it; a relayed connection's path
// watch and the server side's round-trip probe reach the tunnel stream; destroying the facades
// leaves no registry behind.

#include <gtest/gtest.h>

#include <thread>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "dht/connect.hpp"
#include "dht/destroy.hpp"
#include "dht/factory.hpp"
#include "dht/server.hpp"
#include "meshquill-dht/peerdht/connect.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/server/handle.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/event_log.hpp"
#include "support/pair_relay.hpp"
#include "support/run_until.hpp"
#include "support/testnet.hpp"
#include "support/testnet_run.hpp"
#include "unit/dht/facade_util.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace {

using namespace std::chrono_literals;
using tidewisp::testing::TestNet;
namespace mq = meshquill_dht;

// Lets every task run that can, without moving the clock.
asio::awaitable<void> reuse_settle() {
  (void)co_await tw_test::run_until([] { return false; }, 3000);
}

std::shared_ptr<mq::peerdht::reuse::HeldSockets> registry_of(const dht::Dht& d) {
  std::lock_guard lock(d.state->connect_lock);
  return d.state->connect_context ? d.state->connect_context->held : nullptr;
}

bool emptied(mq::peerdht::reuse::HeldSockets& held) {
  return held.with_contents([](const mq::peerdht::reuse::HeldSockets::Contents& c) {
    return c.closed && c.slots.empty() && c.routes.empty();
  });
}

// The server reports a NAT that keeps its ports, so the first connect punches: both ends then run
// on sockets of their own, which they hold for reuse because both sides said so.
TEST(FacadeReuse, APunchedConnectionKeepsItsSocketAndRouteForItsWholeLife) {
  tw_test::EventLog log("meshquill_dht=debug,meshquill::_events=info");
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  std::weak_ptr<mq::peerdht::reuse::HeldSockets> client_registry;
  std::weak_ptr<mq::peerdht::reuse::HeldSockets> server_registry;
  tidewisp::testing::with_testnet(clock, [&](TestNet& net) -> asio::awaitable<void> {
    dht::Dht server_dht = co_await dht_test::facade_on(net);
    dht::Dht client_dht = co_await dht_test::facade_on(net);
    dht::server::ServerOptions server_options;
    server_options.package.reusable_socket = true;
    server_options.package.own_firewall_override = mq::Firewall::Consistent;
    auto created = co_await dht::server::create(server_dht, server_options);
    CO_ASSERT_TRUE(created.has_value());
    const auto key = mq::KeyPair::from_seed(std::array<std::uint8_t, 32>{81});
    CO_ASSERT_TRUE((co_await dht::server::listen(created->server, key)).has_value());
    dht::ConnectOptions options;
    options.share_local_addresses = false;
    options.route_reuse = true;

    const std::uint64_t before = net.datagrams();
    auto first = co_await dht_test::connect_on_test_clock(client_dht, key.public_key, options, *clock);
    const std::uint64_t looked_up = net.datagrams() - before;
    CO_ASSERT_TRUE(first.has_value() && first->has_value());
    auto accepted = co_await dht::incoming::next(created->incoming);
    CO_ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(log.count("punch successful"), 1u);
    EXPECT_EQ(log.lines_with("server: connection socket", "punched=true", "kept=true").size(), 1u);
    EXPECT_EQ(log.count("FIND_PEER start target"), 1u);

    // Long past the release delay, with the first connection still open, its socket and the
    // route over it are still there.
    clock->advance(10s);
    co_await reuse_settle();
    EXPECT_EQ(log.count("reuse: socket released"), 0u);
    log.clear();
    const std::uint64_t again = net.datagrams();
    auto second = co_await dht_test::connect_on_test_clock(client_dht, key.public_key, options, *clock);
    const std::uint64_t routed = net.datagrams() - again;
    CO_ASSERT_TRUE(second.has_value() && second->has_value());
    auto accepted2 = co_await dht::incoming::next(created->incoming);
    CO_ASSERT_TRUE(accepted2.has_value());
    EXPECT_EQ(log.count("reuse: route hit"), 1u);
    EXPECT_EQ(log.count("retry_route"), 0u);
    EXPECT_EQ(log.count("FIND_PEER start target"), 0u);
    EXPECT_LT(routed, looked_up);
    // The server took the handshake on the socket it holds and dialled back over it.
    EXPECT_EQ(log.lines_with("server: connection socket", "punched=false", "kept=true").size(), 1u);

    // Both client connections gone: the client's socket goes exactly 3 s later, with its route.
    // The server's tunnel streams still hold the server's.
    log.clear();
    first.reset();
    second.reset();
    co_await reuse_settle();
    clock->advance(2900ms);
    co_await reuse_settle();
    EXPECT_EQ(log.count("reuse: socket released"), 0u);
    clock->advance(100ms);
    co_await reuse_settle();
    EXPECT_EQ(log.lines_with("reuse: socket released", "routes=1").size(), 1u);

    client_registry = registry_of(client_dht);
    server_registry = registry_of(server_dht);
    CO_ASSERT_FALSE(client_registry.expired() || server_registry.expired());
    CO_ASSERT_TRUE((co_await dht::destroy(client_dht)).has_value());
    CO_ASSERT_TRUE((co_await dht::destroy(server_dht)).has_value());
    EXPECT_TRUE(emptied(*client_registry.lock()));
    EXPECT_TRUE(emptied(*server_registry.lock()));
  });
  // With the facades and the streams gone, nothing keeps a registry.
  EXPECT_TRUE(client_registry.expired());
  EXPECT_TRUE(server_registry.expired());
}

// Both ends reach the test relay on loopback instead of through the DHT.
asio::awaitable<std::expected<mq::peerdht::relay::RelayConnection, mq::PeerDhtError>> reuse_relay_connection(
    tw_test::TestPairRelay* relay, asio::any_io_executor ex, mq::KeyPair keys) {
  driftsock::DriftSocket socket = tw_test::bind_loopback_socket(ex);
  co_return co_await relay->connect(socket, keys);
}

std::shared_ptr<mq::peerdht::relay::ConnectorSource> reuse_through(tw_test::TestPairRelay& relay,
                                                                   const asio::any_io_executor& ex) {
  auto source = std::make_shared<mq::peerdht::relay::ConnectorSource>();
  source->make = [relay = &relay, ex](const mq::KeyPair& keys) -> mq::peerdht::relay::RelayConnector {
    return [relay, ex, keys](const mq::Bytes32&, const std::vector<mq::Ipv4Peer>&) {
      return reuse_relay_connection(relay, ex, keys);
    };
  };
  return source;
}

asio::awaitable<bool> reuse_read(dht::Duplex& io, std::span<std::uint8_t> out) {
  std::size_t n = 0;
  while (n < out.size()) {
    auto r = co_await io.read_some(out.subspan(n));
    if (!r || *r == 0) co_return false;
    n += *r;
  }
  co_return true;
}

// The RTT the server's tunnel stream reports against the Drift stream's own estimate, read when
// no acknowledgement moved it in between.
std::pair<std::optional<std::chrono::nanoseconds>, std::uint32_t> server_rtt(const dht::TunnelStream& stream,
                                                                           const driftsock::StreamControl& drift) {
  for (;;) {
    const std::uint32_t before = driftsock::stats(drift).rtt_ms;
    auto probed = stream.rtt_probe();
    if (driftsock::stats(drift).rtt_ms == before) return {probed, before};
  }
}

TEST(FacadeReuse, ARelayedConnectionsPathWatchAndTheServersRttReachTheTunnelStreams) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  tidewisp::testing::with_testnet(clock, [clock](TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tw_test::TestPairRelay relay(ex);
    auto source = reuse_through(relay, ex);
    mq::server::ServerOptions options;
    options.relay_policy = mq::peerdht::RelayThrough{mq::peerdht::RelayThrough::Fixed{relay.keys().public_key}};
    options.relay_connector = source;
    options.own_firewall_override = mq::Firewall::Consistent;
    const auto key = mq::KeyPair::from_seed(std::array<std::uint8_t, 32>{83});
    auto [tx, rx] = mq::server::incoming_channel();
    auto local = std::move(*net.services.at(0).local_requests);
    net.services.at(0).local_requests.reset();
    const mq::peerdht::PeerDhtHandle server_node{mq::rpc::RpcHandle::of(net.nodes.at(0)), net.services.at(0).router,
                                                 net.services.at(0).local};
    auto shared = co_await mq::server::start(server_node, std::move(local), key, std::move(options), tx);
    CO_ASSERT_TRUE((co_await mq::server::handle::listen(shared, key)).has_value());

    const mq::peerdht::PeerDhtHandle client_node{mq::rpc::RpcHandle::of(net.nodes.at(6)), net.services.at(6).router,
                                                 net.services.at(6).local};
    auto ctx = mq::peerdht::ConnectContext::for_node(client_node, driftsock::DriftRuntime(ex, driftsock::Settings{}));
    ctx.relay_connector = source;
    const auto client = mq::KeyPair::from_seed(std::array<std::uint8_t, 32>{84});
    mq::peerdht::ConnectOptions connect_options;
    connect_options.punch_delay = 1s;
    auto conn = co_await mq::peerdht::connect::connect(ctx, client, key.public_key, std::move(connect_options));
    CO_ASSERT_TRUE(conn.has_value());
    auto accepted = co_await rx.recv();
    CO_ASSERT_TRUE(accepted.has_value() && accepted->control.has_value());
    const driftsock::StreamControl server_drift = *accepted->control;

    dht::TunnelStream client_stream = dht::path::wrap(dht::established(std::move(*conn), key.public_key));
    dht::TunnelStream server_stream = dht::path::wrap(dht::server::established(std::move(*accepted)));
    CO_ASSERT_TRUE(client_stream.path.has_value() && server_stream.path.has_value());
    EXPECT_EQ(client_stream.path->borrow(), dht::path::PATH_RELAYED);
    EXPECT_EQ(server_stream.path->borrow(), dht::path::PATH_RELAYED);

    // The delayed punch gets through and both ends move: their tunnel streams' paths follow.
    clock->advance(1s);
    bool moved = false;
    for (int i = 0; i < 20000 && !moved; ++i) {
      co_await asio::post(ex, asio::use_awaitable);
      if (i % 100 == 99) clock->advance(1ms);
      moved = client_stream.path->borrow() == dht::path::PATH_DIRECT &&
              server_stream.path->borrow() == dht::path::PATH_DIRECT;
    }
    EXPECT_TRUE(moved);

    // Traffic both ways, with the clock moved on while the server's data is under way, gives the
    // server's Drift stream an estimate; the probe reports it.
    const std::array<std::uint8_t, 2> hello{'h', 'i'};
    std::array<std::uint8_t, 2> got{};
    for (int round = 0; round < 10 && driftsock::stats(server_drift).rtt_ms == 0; ++round) {
      CO_ASSERT_TRUE((co_await dht::write_all(*client_stream.io, hello)).has_value());
      CO_ASSERT_TRUE((co_await client_stream.io->flush()).has_value());
      CO_ASSERT_TRUE(co_await reuse_read(*server_stream.io, got));
      CO_ASSERT_TRUE((co_await dht::write_all(*server_stream.io, got)).has_value());
      CO_ASSERT_TRUE((co_await server_stream.io->flush()).has_value());
      clock->advance(20ms);
      CO_ASSERT_TRUE(co_await reuse_read(*client_stream.io, got));
      EXPECT_EQ(got, hello);
      (void)co_await tw_test::run_until([&] { return driftsock::stats(server_drift).rtt_ms > 0; }, 20000);
    }
    auto [probed, rtt_ms] = server_rtt(server_stream, server_drift);
    CO_ASSERT_TRUE(probed.has_value());
    EXPECT_EQ(*probed, std::chrono::milliseconds(rtt_ms));
    co_await relay.stop();
  });
}

}  // namespace
