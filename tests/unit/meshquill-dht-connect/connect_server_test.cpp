// A client connect against a real listening server on the loopback test network: by key, with
// data both ways over the secret stream; a firewall that denies the client; a key nobody serves;
// a second connect over the cached route, and a cached route to a server that moved; a server
// behind a NAT reached by hole punching; pairing relays, on the relayed and on the direct path.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/peerdht/connect.hpp"
#include "meshquill-dht/pair_relay/messages.hpp"
#include "meshquill-dht/peerdht/relay/pair.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/server/handle.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/event_log.hpp"
#include "support/pair_relay.hpp"
#include "support/testnet.hpp"
#include "support/testnet_run.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace {

using namespace meshquill_dht;
using namespace meshquill_dht::peerdht;
using tidewisp::testing::TestNet;

// On a clock of the test's own, which moves only when the test moves it.
template <class F>
void with_network_on(std::shared_ptr<rt::TestClock> clock, F body) {
  tidewisp::testing::with_testnet(std::move(clock), std::move(body));
}

// The clock stands still unless `mode` lets it jump to the next deadline whenever every task waits.
template <class F>
void with_network(F body, rt::TestClock::Mode mode = rt::TestClock::Mode::Manual) {
  with_network_on(std::make_shared<rt::TestClock>(mode), std::move(body));
}

// Lets the runtime run (datagrams travel through the kernel) until `done` holds, moving the clock
// on by 100 ms whenever a while of turns brought nothing; false when 60 s went by.
asio::awaitable<bool> run_until_on(rt::TestClock& clock, std::function<bool()> done) {
  auto ex = co_await asio::this_coro::executor;
  for (int step = 0; step < 600; ++step) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) co_return true;
      if (i % 64 == 63) std::this_thread::yield();
      co_await asio::post(ex, asio::use_awaitable);
    }
    clock.advance(std::chrono::milliseconds(100));
  }
  co_return done();
}

template <class T>
asio::awaitable<bool> run_until_finished(const rt::TaskHandle<T>& task, rt::TestClock& clock) {
  std::function<bool()> finished = [&task] { return task.is_finished(); };
  co_return co_await run_until_on(clock, std::move(finished));
}

PeerDhtHandle node_handle(const TestNet& net, size_t i) {
  return PeerDhtHandle{rpc::RpcHandle::of(net.nodes.at(i)), net.services.at(i).router, net.services.at(i).local};
}

struct Listening {
  KeyPair key_pair;
  std::shared_ptr<server::ServerShared> shared;
  server::IncomingReceiver incoming;
};

asio::awaitable<Listening> listen_on(TestNet& net, size_t at, uint8_t seed, server::ServerOptions options = {}) {
  const KeyPair key_pair = KeyPair::from_seed(std::array<uint8_t, 32>{seed});
  auto [tx, rx] = server::incoming_channel();
  auto local = std::move(*net.services.at(at).local_requests);
  net.services.at(at).local_requests.reset();
  auto shared = co_await server::start(node_handle(net, at), std::move(local), key_pair, std::move(options), tx);
  auto listened = co_await server::handle::listen(shared, key_pair);
  EXPECT_TRUE(listened.has_value());
  co_return Listening{key_pair, std::move(shared), std::move(rx)};
}

TEST(ConnectServer, ConnectsByKeyAndCarriesDataBothWays) {
  with_network([](TestNet& net) -> asio::awaitable<void> {
    Listening server = co_await listen_on(net, 0, 41);
    const auto ctx = ConnectContext::for_node(node_handle(net, 7),
        driftsock::DriftRuntime(co_await asio::this_coro::executor, driftsock::Settings{}));
    const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{42});
    auto conn = co_await connect::connect(ctx, client, server.key_pair.public_key, ConnectOptions{});
    CO_ASSERT_TRUE(conn.has_value());
    auto accepted = co_await server.incoming.recv();
    CO_ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->remote_public_key, client.public_key);

    const std::vector<uint8_t> hello{'h', 'i'};
    CO_ASSERT_TRUE((co_await conn->stream.send(hello)).has_value());
    auto got = co_await accepted->stream.recv();
    CO_ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, hello);
    const std::vector<uint8_t> back{'y', 'o'};
    CO_ASSERT_TRUE((co_await accepted->stream.send(back)).has_value());
    auto answer = co_await conn->stream.recv();
    CO_ASSERT_TRUE(answer.has_value() && answer->has_value());
    EXPECT_EQ(**answer, back);
  });
}

// A denying firewall makes the server withhold any answer, so that a client it refuses learns
// nothing about it: each handshake through a node that holds the server's record ends only by
// its request time-outs (the clock jumps to them here), and the connect ends as one that found
// the server's record but no node that could reach it.
TEST(ConnectServer, DeniedByTheFirewallAndUnknownKey) {
  tw_test::EventLog log("meshquill_dht::server=debug");
  with_network(
      [&](TestNet& net) -> asio::awaitable<void> {
        server::ServerOptions options;
        options.firewall = [](const Bytes32&, const HandshakePayload&, const Ipv4Peer&) {
          return server::FirewallVerdict::Deny;
        };
        Listening server = co_await listen_on(net, 1, 43, std::move(options));
        const auto ctx =
            ConnectContext::for_node(node_handle(net, 6),
                driftsock::DriftRuntime(co_await asio::this_coro::executor, driftsock::Settings{}));
        const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{44});
        auto denied = co_await connect::connect(ctx, client, server.key_pair.public_key, ConnectOptions{});
        CO_ASSERT_FALSE(denied.has_value());
        EXPECT_TRUE(denied.error().is<PeerDhtError::NoRelayNodes>()) << denied.error().message();
        EXPECT_GE(log.lines_with("handshake no reply", "firewall_refused", connect::short_key_hex(client.public_key))
                      .size(),
                  1u);
        EXPECT_EQ(log.count("handshake reply sent"), 0u);

        const KeyPair nobody = KeyPair::from_seed(std::array<uint8_t, 32>{45});
        auto missing = co_await connect::connect(ctx, client, nobody.public_key, ConnectOptions{});
        CO_ASSERT_FALSE(missing.has_value());
        EXPECT_TRUE(missing.error().is<PeerDhtError::PeerNotFound>());
      },
      rt::TestClock::Mode::Auto);
}

asio::awaitable<void> exchange(PeerConnection& conn, server::IncomingConnection& accepted) {
  const std::vector<uint8_t> hello{'h', 'i'};
  CO_ASSERT_TRUE((co_await conn.stream.send(hello)).has_value());
  auto got = co_await accepted.stream.recv();
  CO_ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, hello);
}

server::ServerOptions reusable_server() {
  server::ServerOptions options;
  options.reusable_socket = true;
  return options;
}

ConnectOptions reusable_client() {
  ConnectOptions options;
  options.reusable_socket = true;
  return options;
}

TEST(ConnectServer, ASecondConnectTakesTheCachedRoute) {
  tw_test::EventLog log("meshquill_dht=debug");
  with_network([&](TestNet& net) -> asio::awaitable<void> {
    Listening server = co_await listen_on(net, 0, 51, reusable_server());
    const auto ctx = ConnectContext::for_node(node_handle(net, 7),
        driftsock::DriftRuntime(co_await asio::this_coro::executor, driftsock::Settings{}));
    const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{52});

    const uint64_t before = net.datagrams();
    auto first = co_await connect::connect(ctx, client, server.key_pair.public_key, reusable_client());
    const uint64_t looked_up = net.datagrams() - before;
    CO_ASSERT_TRUE(first.has_value());
    auto accepted = co_await server.incoming.recv();
    CO_ASSERT_TRUE(accepted.has_value());
    co_await exchange(*first, *accepted);
    EXPECT_EQ(log.count("reuse: route hit"), 0u);
    EXPECT_EQ(log.count("FIND_PEER start target"), 1u);

    log.clear();
    const uint64_t again = net.datagrams();
    auto second = co_await connect::connect(ctx, client, server.key_pair.public_key, reusable_client());
    const uint64_t routed = net.datagrams() - again;
    CO_ASSERT_TRUE(second.has_value());
    auto accepted2 = co_await server.incoming.recv();
    CO_ASSERT_TRUE(accepted2.has_value());
    co_await exchange(*second, *accepted2);
    EXPECT_EQ(log.count("reuse: route hit"), 1u);
    EXPECT_EQ(log.count("FIND_PEER start target"), 0u);
    EXPECT_EQ(log.count("retry_route"), 0u);
    // The handshake went straight to the server's own node.
    EXPECT_EQ(log.lines_with("handshake-trace: PEER_HANDSHAKE reply", "relay=" + net.address(0).message()).size(), 1u);
    EXPECT_LT(routed, looked_up);

    // A connect that does not ask for reusable sockets never looks at the route it has.
    log.clear();
    auto third = co_await connect::connect(ctx, client, server.key_pair.public_key, ConnectOptions{});
    CO_ASSERT_TRUE(third.has_value());
    auto accepted3 = co_await server.incoming.recv();
    CO_ASSERT_TRUE(accepted3.has_value());
    EXPECT_EQ(log.count("reuse: route hit"), 0u);
    EXPECT_EQ(log.count("FIND_PEER start target"), 1u);

    // Without the reusable option on both sides nothing is recorded.
    const KeyPair plain = KeyPair::from_seed(std::array<uint8_t, 32>{53});
    Listening other = co_await listen_on(net, 1, 54);
    log.clear();
    for (int i = 0; i < 2; ++i) {
      auto conn = co_await connect::connect(ctx, plain, other.key_pair.public_key, reusable_client());
      CO_ASSERT_TRUE(conn.has_value());
      auto in = co_await other.incoming.recv();
      CO_ASSERT_TRUE(in.has_value());
    }
    EXPECT_EQ(log.count("reuse: route hit"), 0u);
    EXPECT_EQ(log.count("FIND_PEER start target"), 2u);
  });
}

TEST(ConnectServer, ARouteToAServerThatMovedIsRetriedThroughTheDht) {
  tw_test::EventLog log("meshquill_dht=debug");
  with_network([&](TestNet& net) -> asio::awaitable<void> {
    Listening server = co_await listen_on(net, 0, 61, reusable_server());
    const auto ctx = ConnectContext::for_node(node_handle(net, 7),
        driftsock::DriftRuntime(co_await asio::this_coro::executor, driftsock::Settings{}));
    const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{62});
    auto first = co_await connect::connect(ctx, client, server.key_pair.public_key, reusable_client());
    CO_ASSERT_TRUE(first.has_value());
    auto accepted = co_await server.incoming.recv();
    CO_ASSERT_TRUE(accepted.has_value());

    // The server goes away from node 0 and comes back under the same key on node 2.
    auto relays = co_await server::handle::current_relays(server.shared->commands);
    co_await server::handle::close(*server.shared, server.key_pair, relays);
    Listening moved = co_await listen_on(net, 2, 61, reusable_server());

    log.clear();
    auto second = co_await connect::connect(ctx, client, moved.key_pair.public_key, reusable_client());
    CO_ASSERT_TRUE(second.has_value());
    auto accepted2 = co_await moved.incoming.recv();
    CO_ASSERT_TRUE(accepted2.has_value());
    co_await exchange(*second, *accepted2);
    EXPECT_EQ(log.count("reuse: route hit"), 1u);
    EXPECT_EQ(log.count("retry_route: route failed, falling back to FIND_PEER"), 1u);
    EXPECT_EQ(log.count("FIND_PEER start target"), 1u);

    // The lookup's connection refreshed the route: the next connect goes straight to node 2.
    log.clear();
    auto third = co_await connect::connect(ctx, client, moved.key_pair.public_key, reusable_client());
    CO_ASSERT_TRUE(third.has_value());
    auto accepted3 = co_await moved.incoming.recv();
    CO_ASSERT_TRUE(accepted3.has_value());
    EXPECT_EQ(log.count("FIND_PEER start target"), 0u);
    EXPECT_EQ(log.lines_with("handshake-trace: PEER_HANDSHAKE reply", "relay=" + net.address(2).message()).size(), 1u);
  });
}

// A server on node 0 that reports a NAT keeping its ports: clients reach it by punching.
asio::awaitable<Listening> listen_behind_nat(TestNet& net, uint8_t seed) {
  server::ServerOptions natted;
  natted.own_firewall_override = Firewall::Consistent;
  co_return co_await listen_on(net, 0, seed, std::move(natted));
}

// A connect from node 7 with the client key of `seed`, moving the test clock along; without same
// host there is no LAN candidate, so the punch alone finds the path. None when it did not end.
asio::awaitable<std::optional<std::expected<PeerConnection, PeerDhtError>>> connect_punching(
    TestNet& net, rt::TestClock& clock, const Bytes32& server_key, uint8_t seed, ConnectOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  const auto ctx = ConnectContext::for_node(node_handle(net, 7), driftsock::DriftRuntime(ex, driftsock::Settings{}));
  const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{seed});
  options.share_local_addresses = false;
  auto connecting = rt::spawn(ex, connect::connect(ctx, client, server_key, std::move(options)));
  const bool ended = co_await run_until_finished(connecting, clock);
  if (!ended) co_return std::nullopt;
  auto joined = co_await connecting.join();
  if (!joined) co_return std::nullopt;
  co_return std::move(*joined);
}

// A server behind a NAT that keeps its ports answers through a node that holds its record: the
// connect punches through to the server's puncher and the connection runs over the punched
// sockets, not over the server's node.
TEST(ConnectServer, AServerBehindANatIsReachedByPunching) {
  tw_test::EventLog log("meshquill_dht=debug,meshquill::_events=info");
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  with_network_on(clock, [&](TestNet& net) -> asio::awaitable<void> {
    Listening server = co_await listen_behind_nat(net, 71);
    auto joined = co_await connect_punching(net, *clock, server.key_pair.public_key, 72, ConnectOptions{});
    CO_ASSERT_TRUE(joined.has_value());
    if (!joined->has_value()) ADD_FAILURE() << joined->error().message();
    CO_ASSERT_TRUE(joined->has_value());
    PeerConnection conn = std::move(**joined);

    EXPECT_EQ(log.lines_with("handshake complete, deciding connection path", "relayed=true").size(), 1u);
    EXPECT_EQ(log.count("direct-connect dial target chosen"), 0u);
    EXPECT_EQ(log.count("punch successful"), 1u);
    EXPECT_EQ(log.count("lan dial"), 0u);
    CO_ASSERT_TRUE(conn.remote.has_value());
    EXPECT_NE(conn.remote->port, net.nodes[0].port) << "the connection runs to the server's node";

    auto accepted = co_await server.incoming.recv();
    CO_ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->remote_public_key, KeyPair::from_seed(std::array<uint8_t, 32>{72}).public_key);
    co_await exchange(conn, *accepted);
    const std::vector<uint8_t> back{'p', 'u', 'n', 'c', 'h', 'e', 'd'};
    CO_ASSERT_TRUE((co_await accepted->stream.send(back)).has_value());
    auto answer = co_await conn.stream.recv();
    CO_ASSERT_TRUE(answer.has_value() && answer->has_value());
    EXPECT_EQ(**answer, back);
  });
}

// The options' holepunch veto reaches the punch: it is asked with what the punch knows of the
// server, and a refusal gives the punch up, which ends the connect.
TEST(ConnectServer, TheOptionsHolepunchVetoDecidesWhetherThePunchGoesOn) {
  for (const bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "allowed" : "vetoed");
    tw_test::EventLog log("meshquill_dht=debug,meshquill::_events=info");
    auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
    with_network_on(clock, [&](TestNet& net) -> asio::awaitable<void> {
      Listening server = co_await listen_behind_nat(net, 73);
      struct Asked {
        std::vector<Ipv4Peer> remote;
        Firewall remote_firewall = Firewall::Unknown;
      };
      auto asked = std::make_shared<std::vector<Asked>>();
      ConnectOptions options;
      options.holepunch_veto = std::make_shared<const HolepunchVeto>(
          [asked, allow](const std::vector<Ipv4Peer>& remote, const std::vector<Ipv4Peer>&, Firewall remote_firewall,
                         Firewall) {
            asked->push_back(Asked{remote, remote_firewall});
            return allow;
          });
      auto joined = co_await connect_punching(net, *clock, server.key_pair.public_key, 74, std::move(options));
      CO_ASSERT_TRUE(joined.has_value());
      CO_ASSERT_FALSE(asked->empty());
      // First asked after the server's first answer: its class, and whatever punch addresses its
      // NAT analysis had found by then.
      const Asked& first = asked->front();
      EXPECT_EQ(first.remote_firewall, Firewall::Consistent);
      for (const Ipv4Peer& a : first.remote) {
        EXPECT_EQ(a.host, "127.0.0.1");
        EXPECT_NE(a.port, net.nodes[0].port);
      }
      if (!allow) {
        EXPECT_EQ(asked->size(), 1u);
        CO_ASSERT_FALSE(joined->has_value());
        EXPECT_TRUE(joined->error().is<PeerDhtError::HolepunchAborted>()) << joined->error().message();
        EXPECT_EQ(log.count("punch successful"), 0u);
        co_return;
      }
      if (!joined->has_value()) ADD_FAILURE() << joined->error().message();
      CO_ASSERT_TRUE(joined->has_value());
      EXPECT_EQ(log.count("punch successful"), 1u);
      auto accepted = co_await server.incoming.recv();
      CO_ASSERT_TRUE(accepted.has_value());
      co_await exchange(**joined, *accepted);
    });
  }
}

// Both sides reach the test relay on loopback instead of through the DHT.
asio::awaitable<std::expected<relay::RelayConnection, PeerDhtError>> connect_fresh(tw_test::TestPairRelay* relay,
                                                                                  asio::any_io_executor ex,
                                                                                  KeyPair keys) {
  driftsock::DriftSocket socket = tw_test::bind_loopback_socket(ex);
  co_return co_await relay->connect(socket, keys);
}

std::shared_ptr<relay::ConnectorSource> through(tw_test::TestPairRelay& relay, const asio::any_io_executor& ex) {
  auto source = std::make_shared<relay::ConnectorSource>();
  source->make = [relay = &relay, ex](const KeyPair& keys) -> relay::RelayConnector {
    return [relay, ex, keys](const Bytes32&, const std::vector<Ipv4Peer>&) { return connect_fresh(relay, ex, keys); };
  };
  return source;
}

// A server on node 0 behind a NAT that keeps its ports, offering the relay with that key and
// reaching it through `source`, which is handed the list's addresses for that key.
asio::awaitable<Listening> listen_offering_relay(TestNet& net, uint8_t seed, const Bytes32& relay_key,
                                                 std::shared_ptr<relay::ConnectorSource> source,
                                                 std::vector<RelayNode> relay_nodes) {
  server::ServerOptions options;
  options.relay_policy = RelayThrough{RelayThrough::Fixed{relay_key}};
  options.relay_connector = std::move(source);
  options.relay_nodes = std::move(relay_nodes);
  options.own_firewall_override = Firewall::Consistent;
  co_return co_await listen_on(net, 0, seed, std::move(options));
}

asio::awaitable<Listening> listen_offering_relay(TestNet& net, uint8_t seed, const Bytes32& relay_key,
                                                 std::shared_ptr<relay::ConnectorSource> source) {
  return listen_offering_relay(net, seed, relay_key, std::move(source), std::vector<RelayNode>{});
}

TEST(ConnectServer, PairsThroughTheServersRelayAndCarriesDataBothWays) {
  tw_test::EventLog log("meshquill_dht::peerdht=debug,meshquill_dht::server=debug");
  with_network([&log](TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tw_test::TestPairRelay relay(ex);
    auto source = through(relay, ex);
    Listening server = co_await listen_offering_relay(net, 51, relay.keys().public_key, source);
    auto ctx = ConnectContext::for_node(node_handle(net, 7), driftsock::DriftRuntime(ex, driftsock::Settings{}));
    ctx.relay_connector = source;
    const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{52});
    // On loopback a punch gets through at once; held back, it leaves the relay to carry the
    // connection.
    ConnectOptions options_c;
    options_c.punch_delay = std::chrono::minutes(10);
    auto conn = co_await connect::connect(ctx, client, server.key_pair.public_key, std::move(options_c));
    CO_ASSERT_TRUE(conn.has_value());
    auto accepted = co_await server.incoming.recv();
    CO_ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->remote_public_key, client.public_key);
    // Both ends run through the relay: the connection records say so and the relay paired them.
    EXPECT_TRUE(conn->direct_path.has_value());
    EXPECT_TRUE(accepted->direct_path.has_value());
    if (!conn->direct_path) {
      for (const auto& l : log.lines_with("")) std::fprintf(stderr, "%s\n", l.c_str());
    }
    EXPECT_EQ(conn->remote, relay.address());
    EXPECT_EQ(accepted->client, relay.address());
    EXPECT_EQ(relay.counts().pairs, 1u);

    const std::vector<uint8_t> hello{'h', 'i'};
    CO_ASSERT_TRUE((co_await conn->stream.send(hello)).has_value());
    auto got = co_await accepted->stream.recv();
    CO_ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, hello);
    const std::vector<uint8_t> back{'y', 'o'};
    CO_ASSERT_TRUE((co_await accepted->stream.send(back)).has_value());
    auto answer = co_await conn->stream.recv();
    CO_ASSERT_TRUE(answer.has_value() && answer->has_value());
    EXPECT_EQ(**answer, back);
    EXPECT_GT(relay.counts().forwarded, 0u);
    EXPECT_FALSE(conn->direct_path->borrow());
    co_await relay.stop();
  });
}

// A relay-node list whose first entry, under another key, is a decoy that nobody answers at;
// the relay's own entry comes second.
std::vector<RelayNode> listed_after_a_decoy(const tw_test::TestPairRelay& relay) {
  const Ipv4Peer relay_at{relay.address().ip.to_string(), relay.address().port};
  return {RelayNode{Ipv4Peer{"127.0.0.1", 9}, Bytes32{7}}, RelayNode{relay_at, relay.keys().public_key}};
}

// A relay that nobody can reach.
asio::awaitable<std::expected<relay::RelayConnection, PeerDhtError>> unreachable_relay() {
  co_return std::unexpected(PeerDhtError(PeerDhtError::PeerNotFound{}));
}

std::shared_ptr<relay::ConnectorSource> unreachable_relay_source() {
  auto source = std::make_shared<relay::ConnectorSource>();
  source->make = [](const KeyPair&) -> relay::RelayConnector {
    return [](const Bytes32&, const std::vector<Ipv4Peer>&) { return unreachable_relay(); };
  };
  return source;
}

// Each side reaches the pairing relay at the address that its relay-node list gives for the
// relay's key, never at an entry of another key.
TEST(ConnectServer, BothSidesDialTheRelayAtTheAddressTheirRelayNodeListGives) {
  tw_test::EventLog log("meshquill_dht::peerdht=debug,meshquill_dht::server=debug");
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  with_network_on(clock, [&log, clock](TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tw_test::TestPairRelay relay(ex);
    auto source = tw_test::listed_relay_source(ex);
    const std::vector<RelayNode> nodes = listed_after_a_decoy(relay);
    Listening server = co_await listen_offering_relay(net, 57, relay.keys().public_key, source, nodes);
    auto ctx = ConnectContext::for_node(node_handle(net, 7), driftsock::DriftRuntime(ex, driftsock::Settings{}));
    ctx.relay_connector = source;
    const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{58});
    ConnectOptions options_c;
    options_c.punch_delay = std::chrono::minutes(10);
    options_c.relay_nodes = nodes;
    auto connecting = rt::spawn(ex, connect::connect(ctx, client, server.key_pair.public_key, std::move(options_c)));
    const bool ended = co_await run_until_finished(connecting, *clock);
    if (!ended) {
      for (const auto& l : log.lines_with("relay")) std::fprintf(stderr, "%s\n", l.c_str());
    }
    CO_ASSERT_TRUE(ended);
    auto conn = co_await connecting.join();
    CO_ASSERT_TRUE(conn.has_value());
    CO_ASSERT_TRUE(conn->has_value());
    auto accepted = co_await server.incoming.recv();
    CO_ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ((*conn)->remote, relay.address());
    EXPECT_EQ(accepted->client, relay.address());
    // Both came over the network to the listed address (a server that got the handshake through
    // two nodes pairs twice, once in vain).
    EXPECT_GE(relay.remote_clients(), 2u);
    EXPECT_EQ(relay.counts().pairs, 1u);
    co_await exchange(**conn, *accepted);
    co_await relay.stop();
  });
}

// The messages the relay took from this client, by type, in order.
std::vector<uint32_t> heard_from(const tw_test::TestPairRelay& relay, const Bytes32& client) {
  std::vector<uint32_t> out;
  for (const auto& h : relay.heard())
    if (h.client_key == client) out.push_back(h.type);
  return out;
}

// The other side of the client's pairing, as the server would be had it reached the relay: a
// Pair with the client's token and the other role, from a connection of its own.
asio::awaitable<std::expected<relay::RelayPairing, PeerDhtError>> pair_as_the_partner(
    tw_test::TestPairRelay& relay, tw_test::TestPairRelay::Heard request) {
  auto ex = co_await asio::this_coro::executor;
  const KeyPair keys = KeyPair::from_seed(std::array<uint8_t, 32>{61});
  driftsock::DriftSocket socket = tw_test::bind_loopback_socket(ex);
  relay::RelayConnector connect = [&relay, socket, keys](const Bytes32&, const std::vector<Ipv4Peer>&) {
    return relay.connect(socket, keys);
  };
  relay::PairArgs args{std::move(connect), keys.public_key,       relay.keys().public_key,
                       request.token,      !request.is_initiator, driftsock::next_stream_id(),
                       relay::RELAY_KEEPALIVE, {}};
  co_return co_await relay::pair::pair_through_relay(std::move(args));
}

enum class RelayPartner { Never, Pairs };

// A server whose own NAT is open is dialled directly even when it offers a relay; the client still
// pairs through that relay, reaching it at the address that its relay-node list gives for the
// relay's key, never at an entry of another key. The server's own way to the relay fails at once
// here, so that whatever reaches the relay is the client's. Without a partner the relay never
// pairs the client; with one, it does, and the client lets go of the relay at once.
void direct_path_beside_a_relay(RelayPartner partner) {
  tw_test::EventLog log("meshquill_dht::peerdht=debug,meshquill_dht::pair_relay=debug");
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  with_network_on(clock, [&log, clock, partner](TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tw_test::TestPairRelay relay(ex);
    const std::vector<RelayNode> nodes = listed_after_a_decoy(relay);
    server::ServerOptions options;
    options.relay_policy = RelayThrough{RelayThrough::Fixed{relay.keys().public_key}};
    options.relay_connector = unreachable_relay_source();
    options.relay_nodes = nodes;
    options.own_firewall_override = Firewall::Open;
    Listening server = co_await listen_on(net, 0, 59, std::move(options));
    auto ctx = ConnectContext::for_node(node_handle(net, 7), driftsock::DriftRuntime(ex, driftsock::Settings{}));
    ctx.relay_connector = tw_test::listed_relay_source(ex);
    const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{60});
    ConnectOptions options_c;
    options_c.relay_nodes = nodes;
    auto conn = co_await connect::connect(ctx, client, server.key_pair.public_key, std::move(options_c));
    if (!conn) ADD_FAILURE() << conn.error().message();
    CO_ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(log.lines_with("deciding connection path", "firewall=1").size(), 1u);
    EXPECT_EQ(log.count("direct-connect dial target chosen"), 1u);
    EXPECT_NE(conn->remote, relay.address());
    auto accepted = co_await server.incoming.recv();
    CO_ASSERT_TRUE(accepted.has_value());
    co_await exchange(*conn, *accepted);

    // The pairing runs beside the connection: the client's Pair request reaches the relay.
    std::function<bool()> requested = [&relay] { return relay.counts().requests >= 1; };
    const bool reached = co_await run_until_on(*clock, std::move(requested));
    if (!reached) {
      for (const auto& l : log.lines_with("relay")) std::fprintf(stderr, "%s\n", l.c_str());
    }
    EXPECT_TRUE(reached) << "the client's pairing never reached the relay";
    EXPECT_EQ(relay.remote_clients(), 1u);
    EXPECT_EQ(log.lines_with("sent pair request", "is_initiator=false").size(), 1u);
    if (partner == RelayPartner::Never) {
      EXPECT_EQ(relay.counts().pairs, 0u);
      EXPECT_EQ(heard_from(relay, client.public_key), std::vector<uint32_t>{pair_relay::PAIR});
    }
    if (partner == RelayPartner::Pairs && reached) {
      const std::vector<tw_test::TestPairRelay::Heard> heard = relay.heard();
      CO_ASSERT_EQ(heard.size(), 1u);
      EXPECT_TRUE(heard[0].client_key == client.public_key);
      auto pairing = rt::spawn(ex, pair_as_the_partner(relay, heard[0]));
      const bool answered = co_await run_until_finished(pairing, *clock);
      CO_ASSERT_TRUE(answered);
      auto paired = co_await pairing.join();
      CO_ASSERT_TRUE(paired.has_value());
      if (!*paired) ADD_FAILURE() << "the relay did not pair the client: " << paired->error().message();
      CO_ASSERT_TRUE(paired->has_value());

      // Paired, the client has no use for the relay: the relay hears its Unpair.
      std::function<bool()> released = [&relay, &client] { return heard_from(relay, client.public_key).size() >= 2; };
      const bool unpaired = co_await run_until_on(*clock, std::move(released));
      EXPECT_TRUE(unpaired) << "the client kept its pairing: no Unpair reached the relay";
      EXPECT_EQ(heard_from(relay, client.public_key), (std::vector<uint32_t>{pair_relay::PAIR, pair_relay::UNPAIR}));
      co_await relay::pair::unpair(std::move((*paired)->client));
    }
    co_await relay.stop();
  });
}

TEST(ConnectServer, TheDirectPathPairsThroughTheRelayAtItsListedAddress) {
  direct_path_beside_a_relay(RelayPartner::Never);
}

TEST(ConnectServer, TheDirectPathLetsGoOfTheRelayOnceItPaired) { direct_path_beside_a_relay(RelayPartner::Pairs); }

// The server's relay cannot be reached: its pairing ends at once, and the punch carries the
// connection.
TEST(ConnectServer, AServerWhoseRelayFailsIsStillReachedByPunching) {
  tw_test::EventLog log("meshquill_dht::peerdht=debug,meshquill_dht::server=debug");
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  with_network_on(clock, [&](TestNet& net) -> asio::awaitable<void> {
    server::ServerOptions options;
    options.relay_policy = RelayThrough{RelayThrough::Fixed{Bytes32{9}}};
    options.relay_connector = unreachable_relay_source();
    options.own_firewall_override = Firewall::Consistent;
    Listening server = co_await listen_on(net, 0, 55, std::move(options));
    auto joined = co_await connect_punching(net, *clock, server.key_pair.public_key, 56, ConnectOptions{});
    CO_ASSERT_TRUE(joined.has_value());
    if (!joined->has_value()) ADD_FAILURE() << joined->error().message();
    CO_ASSERT_TRUE(joined->has_value());
    auto accepted = co_await server.incoming.recv();
    CO_ASSERT_TRUE(accepted.has_value());
    co_await exchange(**joined, *accepted);
  });
  EXPECT_GE(log.count("server: relay aborted"), 1u);
}

TEST(ConnectServer, ARelayedConnectionMovesToThePathAPunchFindsLater) {
  tw_test::EventLog log("meshquill_dht::peerdht::relay=debug,meshquill_dht::server=debug");
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  with_network_on(
      clock, [&log, clock](TestNet& net) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tw_test::TestPairRelay relay(ex);
        auto source = through(relay, ex);
        Listening server = co_await listen_offering_relay(net, 53, relay.keys().public_key, source);
        auto ctx = ConnectContext::for_node(node_handle(net, 6), driftsock::DriftRuntime(ex, driftsock::Settings{}));
        ctx.relay_connector = source;
        const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{54});
        ConnectOptions options_c;
        options_c.punch_delay = std::chrono::seconds(1);
        auto conn = co_await connect::connect(ctx, client, server.key_pair.public_key, std::move(options_c));
        CO_ASSERT_TRUE(conn.has_value());
        auto accepted = co_await server.incoming.recv();
        CO_ASSERT_TRUE(accepted.has_value());
        CO_ASSERT_TRUE(conn->direct_path.has_value() && accepted->direct_path.has_value());
        EXPECT_EQ(conn->remote, relay.address());

        // The punch starts, gets through, and both ends move their stream to the punched path.
        clock->advance(std::chrono::seconds(1));
        bool moved = false;
        for (int i = 0; i < 20000 && !moved; ++i) {
          co_await asio::post(ex, asio::use_awaitable);
          if (i % 100 == 99) clock->advance(std::chrono::milliseconds(1));
          moved = conn->direct_path->borrow() && accepted->direct_path->borrow();
        }
        if (!moved) {
          for (const auto& l : log.lines_with("")) std::fprintf(stderr, "%s\n", l.c_str());
        }
        CO_ASSERT_TRUE(moved);
        EXPECT_EQ(log.count("upgrade: punch finished ok=true"), 1u);
        EXPECT_EQ(log.count("upgrade: back on the relay"), 0u);

        // The secret stream goes on over the direct path.
        const std::vector<uint8_t> hello{'h', 'i'};
        CO_ASSERT_TRUE((co_await conn->stream.send(hello)).has_value());
        auto got = co_await accepted->stream.recv();
        CO_ASSERT_TRUE(got.has_value() && got->has_value());
        EXPECT_EQ(**got, hello);
        const std::vector<uint8_t> back{'y', 'o'};
        CO_ASSERT_TRUE((co_await accepted->stream.send(back)).has_value());
        auto answer = co_await conn->stream.recv();
        CO_ASSERT_TRUE(answer.has_value() && answer->has_value());
        EXPECT_EQ(**answer, back);
        co_await relay.stop();
      });
}

}  // namespace
