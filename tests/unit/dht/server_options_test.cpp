// The decision callback and key addresses of the facade's options: the adapter that packs the
// package's node lists, the server options as the package gets them, and on the loopback test
// network a real facade server that asks its decision before it punches toward a client and
// reaches its pairing relay at the key address given, and a real client whose decision is asked.

#include <gtest/gtest.h>

#include "dht/connect.hpp"
#include "dht/destroy.hpp"
#include "dht/nodes.hpp"
#include "dht/server.hpp"
#include "meshquill-dht/peerdht/connect.hpp"
#include "meshquill-dht/peerdht/connect/finish_relayed.hpp"
#include "meshquill-dht/peerdht/connect/punch_rounds.hpp"
#include "rt/clock.hpp"
#include "support/pair_relay.hpp"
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
    const char* name;
    bool client_allows;
    const char* refusal;  // none: a stream
  };
  for (const Case c : {Case{"client allows", true, nullptr},
                       Case{"client refuses", false, "HOLEPUNCH_ABORTED: Holepunch aborted"}}) {
    // The checks in the task run on a worker thread, out of a scoped trace's reach: each names
    // its case.
    auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
    auto server_asked = std::make_shared<DecisionCalls>();
    auto client_asked = std::make_shared<DecisionCalls>();
    tidewisp::testing::with_testnet(clock, [&](TestNet& net) -> asio::awaitable<void> {
      dht::server::ServerOptions server_options;
      server_options.decision = deciding(server_asked, true);
      auto server = co_await dht_test::listening_server(net, server_options, 82);
      EXPECT_TRUE(server.has_value()) << "case: " << c.name;
      if (!server) co_return;
      dht::Dht client_dht = co_await dht_test::facade_on(net);
      dht::ConnectOptions options;
      options.share_local_addresses = false;
      options.decision = deciding(client_asked, c.client_allows);
      auto connected = co_await dht_test::connect_on_test_clock(client_dht, server->key.public_key, options, *clock);
      EXPECT_TRUE(connected.has_value()) << "case: " << c.name << ": the connect did not end";
      if (!connected) co_return;
      if (c.refusal) {
        EXPECT_FALSE(connected->has_value()) << "case: " << c.name;
        if (connected->has_value()) co_return;
        EXPECT_EQ(connected->error().message(), c.refusal) << "case: " << c.name;
      } else {
        EXPECT_TRUE(connected->has_value()) << "case: " << c.name << ": " << connected->error().message();
        auto accepted = co_await dht::incoming::next(server->incoming);
        EXPECT_TRUE(accepted.has_value()) << "case: " << c.name;
      }
      EXPECT_EQ(client_asked->calls.size(), 1u) << "case: " << c.name;
      if (client_asked->calls.size() != 1) co_return;
      // The server's NAT class as its handshake reported it.
      EXPECT_EQ(client_asked->calls[0].remote_firewall, mq::Firewall::Consistent) << "case: " << c.name;
      connected.reset();
      (void)co_await dht::destroy(client_dht);
      (void)co_await dht::destroy(server->dht);
    });
  }
}

// Where nothing answers (the discard port): a server address that no probe comes back from.
mq::Ipv4Peer silent_address() { return mq::Ipv4Peer{"127.0.0.1", 9}; }

// The server's own decision is asked when a client tells it that it punches now (the client's
// final round), with the client's addresses and class and the server's own. A real client on
// loopback never gets there: its opening probe comes back reflected from the server's punch
// socket at once. So this client runs the package's punch by hand after a handshake through a
// node that holds the server's announcement, naming a server address where nothing answers; its
// probe rounds then end without a probe through and it sends its final round. Allowed, both
// sides punch and a probe gets through; refused, the final round's answer is an abort.
TEST(FacadeServer, AsksItsDecisionWhenAClientPunchesAndARefusalAbortsThePunch) {
  for (const bool allows : {true, false}) {
    // The checks in the task run on a worker thread, out of a scoped trace's reach: each names
    // its case.
    const char* const name = allows ? "server allows" : "server refuses";
    auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
    auto asked = std::make_shared<DecisionCalls>();
    tidewisp::testing::with_testnet(clock, [&](TestNet& net) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      dht::server::ServerOptions server_options;
      server_options.decision = deciding(asked, allows);
      auto server = co_await dht_test::listening_server(net, server_options, 84);
      EXPECT_TRUE(server.has_value()) << "case: " << name;
      if (!server) co_return;
      const auto key = server->key;
      auto relays = co_await mq::server::handle::current_relays(server->server.record->handle->commands);
      EXPECT_FALSE(relays.empty()) << "case: " << name;
      if (relays.empty()) co_return;

      dht::Dht client_dht = co_await dht_test::facade_on(net);
      const auto ctx = dht::node_context(client_dht, ex);
      const auto client_keys = mq::KeyPair::from_seed(std::array<std::uint8_t, 32>{85});
      const mq::peerdht::ConnectOptions options;
      std::optional<mq::peerdht::PreparedStream> no_stream;
      auto shook = co_await mq::peerdht::connect::peer_handshake(ctx.dht, client_keys, key.public_key,
                                                                 relays.front().relay_address, std::move(no_stream),
                                                                 options);
      EXPECT_TRUE(shook.has_value()) << "case: " << name;
      if (!shook) co_return;
      auto inputs = mq::peerdht::connect::finish::punch_inputs(*shook, ctx, key.public_key, options);
      inputs.server_address = silent_address();
      auto punch = rt::spawn(ex, mq::peerdht::connect::holepunch::holepunch(std::move(inputs)));
      const bool ended = co_await dht_test::finish_on_test_clock(punch, *clock);
      EXPECT_TRUE(ended) << "case: " << name << ": the punch did not end";
      if (!ended) co_return;
      auto punched = co_await punch.join();
      EXPECT_TRUE(punched.has_value()) << "case: " << name;
      if (!punched) co_return;

      EXPECT_EQ(asked->calls.size(), 1u) << "case: " << name;
      if (asked->calls.size() != 1) co_return;
      const auto& call = asked->calls[0];
      // The client's class and public addresses, as its final round reports them.
      EXPECT_EQ(call.remote_firewall, mq::Firewall::Consistent) << "case: " << name;
      EXPECT_FALSE(call.remote.empty()) << "case: " << name;
      for (const SocketAddrV4& a : call.remote) {
        EXPECT_EQ(a.ip, (std::array<std::uint8_t, 4>{127, 0, 0, 1})) << "case: " << name;
      }
      EXPECT_EQ(call.local_firewall, mq::Firewall::Consistent) << "case: " << name;
      if (allows) {
        if (!punched->has_value()) ADD_FAILURE() << "case: " << name << ": " << punched->error().message();
      } else {
        EXPECT_FALSE(punched->has_value()) << "case: " << name;
        if (punched->has_value()) co_return;
        EXPECT_TRUE(punched->error().is<mq::PeerDhtError::HolepunchAborted>())
            << "case: " << name << ": " << punched->error().message();
      }
      (void)co_await dht::destroy(client_dht);
      (void)co_await dht::destroy(server->dht);
    });
  }
}

// The key addresses reach the package: the server reaches the pairing relay it offers at the
// address listed there for the relay's key (its connector dials only listed addresses), and the
// client, whose punch is held back, gets its connection through the relay.
TEST(FacadeServer, ReachesItsPairingRelayAtTheKeyAddressListedForIt) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  tidewisp::testing::with_testnet(clock, [&](TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tw_test::TestPairRelay relay(ex);
    const auto relay_key = relay.keys().public_key;
    // An entry of another key first: only the relay key's own address is ever dialled.
    const std::vector<dht::KeyAddress> listed{{std::array<std::uint8_t, 32>{7}, {{127, 0, 0, 1}, 9}},
                                              {relay_key, {{127, 0, 0, 1}, relay.address().port}}};
    auto source = tw_test::listed_relay_source(ex);
    dht::server::ServerOptions server_options;
    server_options.key_addresses = listed;
    server_options.package.relay_policy = mq::peerdht::RelayThrough{mq::peerdht::RelayThrough::Fixed{relay_key}};
    server_options.package.relay_connector = source;
    auto server = co_await dht_test::listening_server(net, server_options, 86);
    CO_ASSERT_TRUE(server.has_value());

    dht::Dht client_dht = co_await dht_test::facade_on(net);
    {
      auto ctx = dht::node_context(client_dht, ex);
      ctx.relay_connector = source;
      std::lock_guard lock(client_dht.state->connect_lock);
      client_dht.state->connect_context = ctx;
    }
    dht::ConnectOptions options;
    options.nodes = listed;
    options.punch_delay = std::chrono::minutes(10);
    auto connected = co_await dht_test::connect_on_test_clock(client_dht, server->key.public_key, options, *clock);
    CO_ASSERT_TRUE(connected.has_value());  // none: the connect did not end within 60 s
    if (!connected->has_value()) ADD_FAILURE() << connected->error().message();
    CO_ASSERT_TRUE(connected->has_value());
    auto accepted = co_await dht::incoming::next(server->incoming);
    CO_ASSERT_TRUE(accepted.has_value());
    // Both ends run through the relay, which both reached over the network.
    EXPECT_TRUE((*connected)->path.has_value());
    EXPECT_TRUE(accepted->path.has_value());
    EXPECT_EQ(relay.counts().pairs, 1u);
    EXPECT_GE(relay.remote_clients(), 2u);
    connected.reset();
    accepted.reset();
    co_await relay.stop();
    (void)co_await dht::destroy(client_dht);
    (void)co_await dht::destroy(server->dht);
  });
}

}  // namespace
