// The decision callback and key addresses of the facade's options: the adapter that packs the
// package's node lists, the server options as the package gets them, and the decision asked by
// a real server (and a real client) before a hole punch on the loopback test network.

#include <gtest/gtest.h>

#include "dht/connect.hpp"
#include "dht/destroy.hpp"
#include "dht/nodes.hpp"
#include "dht/server.hpp"
#include "rt/clock.hpp"
#include "support/testnet.hpp"
#include "support/testnet_run.hpp"
#include "unit/dht/facade_util.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace {

namespace mq = meshquill_dht;
using dht::SocketAddrV4;
using tidewisp::testing::TestNet;

// What a decision was asked, call by call.
struct DecisionCalls {
  struct Call {
    std::vector<SocketAddrV4> remote, local;
    mq::Firewall remote_firewall, local_firewall;
  };
  std::vector<Call> calls;
};

std::shared_ptr<const nodes::NodeListsFn> deciding(std::shared_ptr<DecisionCalls> record, bool answer) {
  return std::make_shared<const nodes::NodeListsFn>(
      [record, answer](const std::vector<SocketAddrV4>& remote, const std::vector<SocketAddrV4>& local,
                       mq::Firewall remote_firewall, mq::Firewall local_firewall) {
        record->calls.push_back({remote, local, remote_firewall, local_firewall});
        return answer;
      });
}

TEST(DecisionAdapter, PacksBothListsAndPassesTheClassesAndTheAnswer) {
  const std::vector<mq::Ipv4Peer> remote = {{"::1", 1}, {"10.0.0.1", 7}, {"example.org", 2}, {"20.0.0.9", 9}};
  const std::vector<mq::Ipv4Peer> local = {{"10.0.0.256", 3}, {"192.168.1.9", 5}};
  for (bool answer : {true, false}) {
    auto record = std::make_shared<DecisionCalls>();
    const auto adapter = nodes::pack_node_lists(deciding(record, answer));
    EXPECT_EQ(adapter(remote, local, mq::Firewall::Consistent, mq::Firewall::Random), answer);
    ASSERT_EQ(record->calls.size(), 1u);
    const auto& call = record->calls[0];
    EXPECT_EQ(call.remote, (std::vector<SocketAddrV4>{{{10, 0, 0, 1}, 7}, {{20, 0, 0, 9}, 9}}));
    EXPECT_EQ(call.local, (std::vector<SocketAddrV4>{{{192, 168, 1, 9}, 5}}));
    EXPECT_EQ(call.remote_firewall, mq::Firewall::Consistent);
    EXPECT_EQ(call.local_firewall, mq::Firewall::Random);
  }
}

// The key addresses become the package's relay nodes; the firewall and the decision reach it
// through their adapters; without them the package's own fields stay.
TEST(ServerOptionsForThePackage, KeyAddressesFirewallAndDecision) {
  std::array<std::uint8_t, 32> key{};
  key[0] = 0x5a;
  auto record = std::make_shared<DecisionCalls>();
  dht::server::ServerOptions options;
  options.key_addresses = {{key, {{192, 168, 1, 2}, 80}}, {key, {{10, 0, 0, 1}, 49737}}};
  options.firewall = std::make_shared<const dht::server::FirewallFn>(
      [](const std::array<std::uint8_t, 32>& remote) { return remote[0] == 1; });
  options.decision = deciding(record, false);
  options.package.max_waiting = 7;
  const auto package = dht::server::package_options(options);
  EXPECT_EQ(package.relay_nodes, (std::vector<mq::peerdht::RelayNode>{{{"192.168.1.2", 80}, key},
                                                                      {{"10.0.0.1", 49737}, key}}));
  EXPECT_EQ(package.max_waiting, 7u);
  ASSERT_TRUE(package.firewall && *package.firewall);
  mq::Bytes32 refused{};
  refused[0] = 1;
  EXPECT_EQ((*package.firewall)(refused, {}, {}), mq::server::FirewallVerdict::Deny);
  EXPECT_EQ((*package.firewall)(mq::Bytes32{}, {}, {}), mq::server::FirewallVerdict::Accept);
  ASSERT_TRUE(package.holepunch && *package.holepunch);
  EXPECT_FALSE((*package.holepunch)({{"1.2.3.4", 5}, {"h", 1}}, {}, mq::Firewall::Open, mq::Firewall::Consistent));
  ASSERT_EQ(record->calls.size(), 1u);
  EXPECT_EQ(record->calls[0].remote, (std::vector<SocketAddrV4>{{{1, 2, 3, 4}, 5}}));

  const auto plain = dht::server::package_options(dht::server::ServerOptions{});
  EXPECT_TRUE(plain.relay_nodes.empty());
  EXPECT_FALSE(plain.firewall.has_value());
  EXPECT_FALSE(plain.holepunch.has_value());
}

// The server reports a NAT that keeps its ports, so a connect punches. On loopback the punch
// gets through in its first probe round, before any punching round that would ask the server's
// decision; the client's decision is asked as the punch connects, and its refusal ends the
// connect with the coded abort. A server with a decision of its own serves as before.
TEST(DecisionThroughTheServer, TheClientsDecisionIsAskedAndItsRefusalAbortsThePunch) {
  struct Case {
    bool client_allows;
    const char* refusal;  // none: a stream
  };
  for (const Case c : {Case{true, nullptr}, Case{false, "HOLEPUNCH_ABORTED: Holepunch aborted"}}) {
    SCOPED_TRACE(c.client_allows ? "client allows" : "client refuses");
    auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
    auto server_asked = std::make_shared<DecisionCalls>();
    auto client_asked = std::make_shared<DecisionCalls>();
    tidewisp::testing::with_testnet(clock, [&](TestNet& net) -> asio::awaitable<void> {
      dht::Dht server_dht = co_await dht_test::facade_on(net);
      dht::Dht client_dht = co_await dht_test::facade_on(net);
      dht::server::ServerOptions server_options;
      server_options.package.own_firewall_override = mq::Firewall::Consistent;
      server_options.decision = deciding(server_asked, true);
      auto created = co_await dht::server::create(server_dht, server_options);
      CO_ASSERT_TRUE(created.has_value());
      const auto key = mq::KeyPair::from_seed(std::array<std::uint8_t, 32>{82});
      CO_ASSERT_TRUE((co_await dht::server::listen(created->server, key)).has_value());
      dht::ConnectOptions options;
      options.share_local_addresses = false;
      options.decision = deciding(client_asked, c.client_allows);
      auto connected = co_await dht_test::connect_on_test_clock(client_dht, key.public_key, options, *clock);
      CO_ASSERT_TRUE(connected.has_value());
      if (c.refusal) {
        CO_ASSERT_FALSE(connected->has_value());
        EXPECT_EQ(connected->error().message(), c.refusal);
      } else {
        EXPECT_TRUE(connected->has_value());
        auto accepted = co_await dht::incoming::next(created->incoming);
        EXPECT_TRUE(accepted.has_value());
      }
      CO_ASSERT_EQ(client_asked->calls.size(), 1u);
      // The server's NAT class as its handshake reported it.
      EXPECT_EQ(client_asked->calls[0].remote_firewall, mq::Firewall::Consistent);
      connected.reset();
      (void)co_await dht::destroy(client_dht);
      (void)co_await dht::destroy(server_dht);
    });
  }
}

}  // namespace
