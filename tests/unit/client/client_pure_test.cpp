// The client's decisions that need no network: which protocols it carries, how the LAN race
// ends, the probe run's count on no interface, the UDP session map, and the tunnel description.

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "cli/facade.hpp"
#include "client/tunnel_client.hpp"
#include "dht/connect.hpp"
#include "dht/z32.hpp"
#include "lan/config.hpp"
#include "pipe/udp_proxy.hpp"
#include "rt/clock.hpp"
#include "rt/random.hpp"
#include "rt/runtime.hpp"
#include "support/event_log.hpp"

namespace {

using jsval::Value;
using client::ProtocolChoice;

// Each test hands made-up input to one decision and compares the answer, often through a table
// whose rows carry a name for the failure message. The race and the session map remember earlier
// calls, so their steps only make sense in the order written. The probe runs inside a runtime
// whose test clock supplies the time that is then measured. The description test builds facades
// and reads them back without starting them, feeding the server's connection string to a client to
// show that both derive the same seed.
struct ModeCase {
  const char* name;
  // An empty optional reaches protocol_mode as a null pointer and means the option was not given,
  // which is not the same as Value(false). With a udp record, no local flag gives mode 1, while a
  // local false gives mode 0.
  std::optional<Value> local, udp, tagged;
  bool names_port;
  // Read as {mode, warning}, with mode 0 for TCP, 1 for UDP and 2 for both. The warning is empty
  // or repeats the mode: local true against a tagged both record wants {2, 2}, as the record wins
  // over the flag there.
  ProtocolChoice want;
};

TEST(ProtocolMode, MergesTheLocalFlagWithTheRecord) {
  const Value both("both");
  const std::vector<ModeCase> cases = {
      {"nothing anywhere", {}, {}, {}, false, {0, {}}},
      {"tagged both, no local", {}, both, Value(true), true, {2, {}}},
      {"tagged both, local both", both, both, Value(true), true, {2, {}}},
      {"tagged both, local true", Value(true), both, Value(true), true, {2, 2}},
      {"tagged both, local false", Value(false), both, Value(true), true, {2, 2}},
      {"untagged both reads as udp", {}, both, {}, true, {1, {}}},
      {"tagged not exactly true", {}, both, Value("true"), true, {1, {}}},
      {"record udp true", {}, Value(true), {}, true, {1, {}}},
      {"record udp 0", {}, Value(0.0), {}, true, {0, {}}},
      {"local true wins over a tcp record", Value(true), {}, {}, true, {1, {}}},
      {"local false wins over a udp record", Value(false), Value(true), {}, true, {0, {}}},
      {"local both, tcp record with a port", both, {}, {}, true, {0, 0}},
      {"local both, udp record with a port", both, Value(true), {}, true, {1, 1}},
      {"local both, untagged both with a port", both, both, {}, true, {2, {}}},
      {"local both, no record port", both, {}, {}, false, {2, {}}},
  };
  for (const auto& c : cases) {
    const auto got = client::connect::protocol_mode(c.local ? &*c.local : nullptr, c.udp ? &*c.udp : nullptr,
                                                     c.tagged ? &*c.tagged : nullptr, c.names_port);
    EXPECT_EQ(got.mode, c.want.mode) << c.name;
    EXPECT_EQ(got.warning, c.want.warning) << c.name;
  }
}

TEST(ClientStart, ListenErrorTextsAndRecordHosts) {
  using driftsock::IoError;
  using driftsock::IoKind;
  EXPECT_EQ(client::connect::listen_error_text(IoError(IoKind::AddrInUse), "127.0.0.1", 8989),
            "listen EADDRINUSE: address already in use 127.0.0.1:8989");
  EXPECT_EQ(client::connect::listen_error_text(IoError(IoKind::AddrNotAvailable), "10.9.9.9", 80),
            "listen EADDRNOTAVAIL: address not available 10.9.9.9:80");
  EXPECT_EQ(client::connect::listen_error_text(IoError(IoKind::PermissionDenied, "nope"), "h", 1), "nope");
  bool refused = false;
  EXPECT_EQ(client::record_bind_host(Value("127.0.0.2"), refused), "127.0.0.2");
  EXPECT_FALSE(refused);
  EXPECT_EQ(client::record_bind_host(Value("::1"), refused), "::1");
  EXPECT_FALSE(refused);
  // A record may not open the user's tunnel to the network.
  EXPECT_EQ(client::record_bind_host(Value("0.0.0.0"), refused), "127.0.0.1");
  EXPECT_TRUE(refused);
  EXPECT_EQ(client::record_bind_host(Value("192.168.1.5"), refused), "127.0.0.1");
  EXPECT_TRUE(refused);
}

// An ordinary DHT error is held while the LAN leg is still open: DhtError gives Wait, and
// LanNothing after it gives TakeHeldError. If the LAN leg has already come up empty, the same
// DhtError ends the race at once.
TEST(LanRace, FirstStreamWinsAndOnlyTheDhtErrorIsEverReported) {
  using dht::lan_race::Decision;
  using dht::lan_race::LegEvent;
  using dht::lan_race::Race;
  struct Case {
    const char* name;
    std::vector<LegEvent> order;
    std::vector<Decision> want;
  };
  const std::vector<Case> cases = {
      {"dht stream first", {LegEvent::DhtStream}, {Decision::TakeDht}},
      {"lan stream first", {LegEvent::LanStream}, {Decision::TakeLan}},
      {"final dht error does not wait for the lan leg", {LegEvent::DhtFinalError}, {Decision::TakeDhtError}},
      // Peer not found at 1 s, the LAN leg dials the server at 1.2 s: the LAN stream.
      {"dht fails, lan then finds", {LegEvent::DhtError, LegEvent::LanStream}, {Decision::Wait, Decision::TakeLan}},
      {"dht fails, lan finds nothing", {LegEvent::DhtError, LegEvent::LanNothing},
       {Decision::Wait, Decision::TakeHeldError}},
      {"lan finds nothing, dht stream later", {LegEvent::LanNothing, LegEvent::DhtStream},
       {Decision::Wait, Decision::TakeDht}},
      {"lan finds nothing, dht error later", {LegEvent::LanNothing, LegEvent::DhtError},
       {Decision::Wait, Decision::TakeDhtError}},
  };
  for (const auto& c : cases) {
    // The race remembers which leg has reported, so every row needs a new one. The lists order and
    // want run in parallel, so a row needs as many decisions as events.
    Race race;
    for (std::size_t i = 0; i < c.order.size(); ++i) EXPECT_EQ(race.on(c.order[i]), c.want[i]) << c.name << " step " << i;
  }
}

TEST(LanRace, FinalErrors) {
  using E = meshquill_dht::PeerDhtError;
  EXPECT_TRUE(dht::lan_race::is_final(E(E::FirewallRejected{})));
  EXPECT_TRUE(dht::lan_race::is_final(E(E::Destroyed{})));
  EXPECT_TRUE(dht::lan_race::is_final(E(meshquill_dht::NodeError(meshquill_dht::NodeError::Suspended{}))));
  // Not found must stay non-final, or a LAN leg that answers a little later would lose to the
  // error.
  EXPECT_FALSE(dht::lan_race::is_final(E(E::PeerNotFound{})));
  // The firewall's refusal reads as the coded connection failure.
  EXPECT_EQ(dht::coded_error_message(E(E::FirewallRejected{})).message(),
            "PEER_CONNECTION_FAILED: Could not connect to peer");
}

TEST(Prober, ThreeEmptyBurstsOnNoInterfaceEndAtTheDeadline) {
  tw_test::EventLog events("pondrake_lan::prober=debug");
  // In Auto mode the clock advances by itself, which lets the exact comparison with 3 seconds hold
  // below; a real clock would add scheduling delay.
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  // The lambda is called on the spot and its coroutine reads the clock through the closure. That
  // temporary lives until block_on returns, so the captured references stay valid.
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto config = lan::LanDiscoveryConfig::defaults();
    config.port = 1;  // nothing answers
    const auto t0 = clock->now();
    auto found = co_await dht::prober::probe(config, lan::Digest{}, {});
    EXPECT_FALSE(found.has_value());
    EXPECT_EQ(clock->now() - t0, std::chrono::seconds(3));
  }());
  EXPECT_EQ(events.count("lan: no reply within 3s after 3 requests on 0 interfaces"), 1u);
}

TEST(UdpSessionMap, OneSessionPerSourceReplacedOnlyAfterItEnded) {
  using asio::ip::udp;
  const udp::endpoint a(asio::ip::make_address("127.0.0.1"), 5000), b(asio::ip::make_address("127.0.0.1"), 5001);
  pipes::SessionMap map;
  // A receiver comes back only when deliver opens a session; for a source whose session is live
  // the datagram is queued there and nothing is returned.
  auto first = map.deliver(a, {1});
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(map.deliver(a, {2}).has_value());  // the same session, in order
  EXPECT_EQ(first->try_recv(), std::vector<std::uint8_t>{1});
  EXPECT_EQ(first->try_recv(), std::vector<std::uint8_t>{2});
  auto second = map.deliver(b, {});  // an empty datagram from another port: a second session
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->try_recv(), std::vector<std::uint8_t>{});
  EXPECT_EQ(map.size(), 2u);
  first.reset();  // the session ended: the next datagram starts a new one
  auto again = map.deliver(a, {3});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->try_recv(), std::vector<std::uint8_t>{3});
  // Still 2: the new session for a took the place of the ended one instead of being added beside
  // it.
  EXPECT_EQ(map.size(), 2u);
  // An IPv6 address gets brackets so that the port's colon can be told from the address's own.
  EXPECT_EQ(pipes::endpoint_text(udp::endpoint(asio::ip::make_address("::1"), 7)), "[::1]:7");
}

cli::TunnelFacade built(cli::TunnelOptions o) {
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  rt::SeededRandom random(5);
  auto f = cli::connection_string::build(std::make_shared<dht::DhtOptions>(), std::move(o), cli::Logger{}, tx, random);
  EXPECT_TRUE(f.has_value());
  return std::move(*f);
}

TEST(Describe, NotStartedFollowsTheKeySetup) {
  // A private server with a secret text.
  cli::TunnelOptions server_opts;
  server_opts.server = 1;
  server_opts.host = Value("127.0.0.1");
  server_opts.port = Value(5000.0);
  server_opts.key = Value("my secret");
  auto server = built(server_opts);
  auto info = cli::facade::describe(server);
  EXPECT_EQ(info.role, "server");
  EXPECT_EQ(info.protocol, "tcp");
  EXPECT_EQ(info.key, "my secret");
  EXPECT_TRUE(info.connection_string.starts_with("tw://s000"));
  EXPECT_EQ(info.seed_hex, dht::key_to_hex(cli::connection_string::sha256_of("my secret")));
  EXPECT_TRUE(info.public_key.empty());
  EXPECT_TRUE(info.host.is_null());
  EXPECT_FALSE(info.status.has_value());

  // The private client of the same secret shows the same seed.
  cli::TunnelOptions client_opts;
  client_opts.key = Value(info.connection_string);
  auto client = built(client_opts);
  auto cinfo = cli::facade::describe(client);
  EXPECT_EQ(cinfo.role, "client");
  EXPECT_EQ(cinfo.key, "my secret");
  EXPECT_EQ(cinfo.seed_hex, info.seed_hex);
  EXPECT_TRUE(cinfo.is_private);

  // A public client: the server's 52-character key, no seed.
  const std::string pk = dht::z32::encode(meshquill_dht::KeyPair::from_seed(std::array<std::uint8_t, 32>{9}).public_key);
  cli::TunnelOptions public_opts;
  public_opts.key = Value("tw://0000" + pk);
  public_opts.secure = false;
  auto pub = built(public_opts);
  auto pinfo = cli::facade::describe(pub);
  EXPECT_EQ(pinfo.key, pk);
  EXPECT_EQ(pinfo.connection_string, "tw://0000" + pk);
  EXPECT_FALSE(pinfo.seed_hex.has_value());
  EXPECT_FALSE(pinfo.is_private);
}

}  // namespace
