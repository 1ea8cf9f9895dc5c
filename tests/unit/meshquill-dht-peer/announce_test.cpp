// Announcing a server's target on a loopback test network and withdrawing it again.

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/peerdht/announce.hpp"
#include "meshquill-dht/peerdht/node.hpp"
#include "meshquill-dht/peerdht/unannounce.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/testnet.hpp"
#include "unit/meshquill-dht-rpc/io_fixture.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace announce_tests {

using namespace meshquill_dht;
using namespace meshquill_dht::peerdht;
using namespace std::chrono_literals;
using tidewisp::testing::TestNet;

template <class F>
void on_testnet(size_t nodes, F body) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    const tidewisp::testing::TestNetOptions options{.nodes = nodes, .host = "127.0.0.1"};
    TestNet net = co_await tidewisp::testing::start_testnet(options);
    co_await body(net, *clock);
    co_await tidewisp::testing::stop_testnet(net);
  }());
}

PeerDhtHandle handle_of(const TestNet& net, size_t i) {
  return PeerDhtHandle{rpc::RpcHandle::of(net.nodes.at(i)), net.services.at(i).router, net.services.at(i).local};
}

asio::awaitable<bool> holds_server(const TestNet& net, size_t client, const Bytes32& target, const Ipv4Peer& node) {
  rpc::RequestFields fields;
  fields.command = commands::FIND_PEER;
  fields.target = target;
  auto r = co_await rpc::handle::request_to(rpc::RpcHandle::of(net.nodes.at(client)), std::move(fields), node);
  co_return r && r->response.value.has_value();
}

TEST(Announce, ReachesAtMostThreeNodesAndUnannounceTakesItBack) {
  rpc_test::DiagCapture capture;
  on_testnet(8, [&](TestNet& net, rt::TestClock&) -> asio::awaitable<void> {
    const KeyPair server = KeyPair::from_seed(std::array<uint8_t, 32>{11});
    const Bytes32 target = crypto::hash32(server.public_key);
    const PeerDhtHandle dht = handle_of(net, 0);

    auto outcome = co_await announce::announce(dht, target, server);
    CO_ASSERT_TRUE(outcome.has_value());
    EXPECT_GT(outcome->closest.size(), 3u);
    CO_ASSERT_EQ(outcome->announced.size(), 3u);
    for (const auto& relay : outcome->announced) {
      EXPECT_EQ(relay.peer_address, net.address(0));  // how each node sees the announcer
      EXPECT_TRUE(co_await holds_server(net, 1, target, relay.relay_address));
    }
    // The first three replies with a token got it, in reply order.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(outcome->announced[i].relay_address, outcome->closest[i]);

    std::vector<Ipv4Peer> nodes;
    for (const auto& relay : outcome->announced) nodes.push_back(relay.relay_address);
    co_await unannounce::unannounce(dht, server, nodes, target);
    for (const auto& node : nodes) EXPECT_FALSE(co_await holds_server(net, 1, target, node));
  });
  EXPECT_EQ(capture.count("announce: ANNOUNCE sent"), 3u);
  EXPECT_EQ(capture.count("accepted=true"), 3u);
  EXPECT_EQ(capture.count("relays_accepted=3"), 1u);
  EXPECT_EQ(capture.count("announce done with no relays accepted"), 0u);
}

TEST(Announce, AGoneNodeFailsWithTheDhtErrorAndAnEmptyListReturnsAtOnce) {
  on_testnet(3, [&](TestNet& net, rt::TestClock&) -> asio::awaitable<void> {
    const KeyPair server = KeyPair::from_seed(std::array<uint8_t, 32>{12});
    const Bytes32 target = crypto::hash32(server.public_key);
    co_await unannounce::unannounce(handle_of(net, 0), server, {}, target);
    PeerDhtHandle gone = handle_of(net, 0);
    gone.rpc.commands = {};
    auto outcome = co_await announce::announce(gone, target, server);
    CO_ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "DHT error: command channel closed");
  });
}

TEST(PeerHandle, SocketAndFirewallFromTheNodeAndClosedChannelOnceItHasGone) {
  on_testnet(2, [&](TestNet& net, rt::TestClock&) -> asio::awaitable<void> {
    const PeerDhtHandle dht = handle_of(net, 1);
    auto a = co_await handle::connection_socket(dht);
    auto b = co_await handle::connection_socket(dht);
    CO_ASSERT_TRUE(a.has_value());
    CO_ASSERT_TRUE(b.has_value());
    auto addr_a = driftsock::local_addr(*a);
    auto addr_b = driftsock::local_addr(*b);
    CO_ASSERT_TRUE(addr_a.has_value());
    CO_ASSERT_TRUE(addr_b.has_value());
    EXPECT_EQ(addr_a->port, addr_b->port);
    auto firewall = co_await handle::firewall(dht);
    CO_ASSERT_TRUE(firewall.has_value());
    EXPECT_LE(*firewall, 3u);

    PeerDhtHandle gone = dht;
    gone.rpc.commands = {};
    auto no_socket = co_await handle::connection_socket(gone);
    auto no_firewall = co_await handle::firewall(gone);
    CO_ASSERT_FALSE(no_socket.has_value());
    CO_ASSERT_FALSE(no_firewall.has_value());
    EXPECT_EQ(no_socket.error().message(), "DHT error: command channel closed");
    EXPECT_EQ(no_firewall.error().message(), "DHT error: command channel closed");
  });
}

asio::awaitable<void> unannounce_then(PeerDhtHandle dht, KeyPair kp, Ipv4Peer node, Bytes32 target, bool* done) {
  std::vector<Ipv4Peer> nodes;
  nodes.push_back(std::move(node));
  co_await unannounce::unannounce(std::move(dht), std::move(kp), std::move(nodes), target);
  *done = true;
}

TEST(Unannounce, ASilentNodeIsCutOffAtTheDeadline) {
  on_testnet(3, [&](TestNet& net, rt::TestClock& clock) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket silent(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const Ipv4Peer silent_node{"127.0.0.1", silent.local_endpoint().port()};
    const KeyPair server = KeyPair::from_seed(std::array<uint8_t, 32>{13});
    const Bytes32 target = crypto::hash32(server.public_key);
    const auto start = clock.now();
    bool done = false;
    auto task = spawn_unit::spawn_on(ex, unannounce_then(handle_of(net, 0), server, silent_node, target, &done));
    // Time moves a millisecond at a time, with the runtime's queue run in between.
    while (!done && clock.now() - start < 3s) {
      for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
      if (!done) clock.advance(1ms);
    }
    co_await task.join();
    EXPECT_TRUE(done);
    EXPECT_GE(clock.now() - start, rt::Duration(1500ms));
    EXPECT_LE(clock.now() - start, rt::Duration(1510ms));
  });
}

}  // namespace announce_tests
