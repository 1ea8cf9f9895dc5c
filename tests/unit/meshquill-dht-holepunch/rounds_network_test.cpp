/*
 * Runs the complete client punch over loopback sockets against a server whose answers are
 * scripted. The client's requests go to node 1, which routes the target to node 0; serve_holepunch
 * takes them from node 0's local request queue, opens them with the shared secret and sends back
 * what the script returns. Probes bypass that path and pass directly between the client's punch
 * socket and the server's socket. RoundsNetworkTest::run builds all of this, performs one punch,
 * passes the outcome to a callback and tears everything down, after which the tests read the
 * recorded requests and the event log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "events.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/peerdht/connect/punch_rounds.hpp"
#include "meshquill-dht/peerdht/node.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/testnet.hpp"

namespace meshquill_dht::peerdht {
namespace {

using namespace std::chrono_literals;
using driftsock::SocketAddr;

// The server's end of the punch, played by the test: it reads the PEER_HOLEPUNCH requests that
// the routing hands to the node the server listens on and answers each as its script says. Its
// socket answers probes with a probe once `reflecting` is set (before that, the client's
// fast-open probes would end every attempt in its first round).
struct ScriptedServer {
  using Script = std::function<std::optional<HolepunchPayload>(const HolepunchPayload& got, const LocalHolepunch& h)>;
  // Set this before calling run, which copies it into the client's handshake; both ends seal and
  // open payloads with it.
  std::array<uint8_t, 32> secret{};
  // Returning nullopt means the server gives no holepunch answer to that request.
  Script script;
  // Filled together with `ids`, one entry per payload that could be opened, so the same index in
  // both refers to the same request.
  std::vector<HolepunchPayload> seen;
  std::vector<uint64_t> ids;
  driftsock::DriftSocket socket;
  // Known only after run has bound the socket. Scripts therefore capture the server by reference
  // and read the port when they are called.
  uint16_t port = 0;
  Ipv4Peer node;  // the node it listens on: the address its answers reach the client from
  std::shared_ptr<std::atomic<bool>> reflecting = std::make_shared<std::atomic<bool>>(false);
};

// Holds references to the queue and the server, so both must outlive it. It ends when the queue
// closes or its task is aborted.
asio::awaitable<void> serve_holepunch(LocalServerReceiver& requests, ScriptedServer& server) {
  while (true) {
    auto request = co_await requests.recv();
    if (!request) co_return;
    auto* h = std::get_if<LocalHolepunch>(&*request);
    if (!h) continue;
    auto opened = crypto::open_holepunch_payload(h->message.payload, server.secret);
    EXPECT_TRUE(opened.has_value());
    if (!opened) continue;
    server.seen.push_back(*opened);
    server.ids.push_back(h->message.id);
    auto answer = server.script(*opened, *h);
    if (!answer) {
      h->reply.send(LocalAnswer{});
      continue;
    }
    auto sealed = crypto::seal_holepunch_payload(*answer, server.secret).value();
    // The answer repeats the request's id and names h->peer, the address the request came from.
    h->reply.send(messages::encode_holepunch(HolepunchMessage{modes::FROM_SERVER, h->message.id, sealed, h->peer}).value());
  }
}

asio::awaitable<void> reflect_probes(driftsock::DatagramReceiver datagrams, driftsock::DriftSocket socket,
                                     std::shared_ptr<std::atomic<bool>> reflecting) {
  const std::array<uint8_t, 1> zero{0};
  while (auto d = co_await datagrams.recv()) {
    // Datagrams shorter than two bytes count as probes. Those that arrive while the flag is off
    // are consumed and lost, so the client must probe again after it is set.
    if (d->bytes.bytes().size() < 2 && reflecting->load()) (void)driftsock::send_datagram(socket, zero, d->from);
  }
}

struct RoutedNet {
  tidewisp::testing::TestNet net;
  node::PeerNode client;
  PeerDhtHandle dht;
  Bytes32 target{};
};

// A network of six nodes where node 0 holds the server and node 1 routes the target to it; the
// client's own node joins it.
asio::awaitable<RoutedNet> routed_network(const rt::TimePoint now) {
  RoutedNet s;
  const tidewisp::testing::TestNetOptions options{.nodes = 6, .host = "127.0.0.1"};
  s.net = co_await tidewisp::testing::start_testnet(options);
  s.target.fill(0x42);
  // Node 0 gets the target as its own, and node 1 learns that node 0 announced it. Both entries
  // are stamped with the caller's clock, the one the nodes run on.
  router::insert_local(*s.net.services[0].router, s.target, now);
  router::learn_announcer(*s.net.services[1].router, s.target, s.net.address(0), now);
  rpc::NodeOptions client_options;
  client_options.host = "127.0.0.1";
  client_options.bootstrap = s.net.bootstrap();
  auto client = co_await node::start(std::move(client_options));
  // Setup failures throw because gtest's ASSERT macros expand to a plain return, which a coroutine
  // does not allow.
  if (!client) throw std::runtime_error(client.error().message());
  s.client = std::move(*client);
  s.dht = PeerDhtHandle{s.client.handle, s.client.router, s.client.local};
  auto joined = co_await rpc::handle::wait_bootstrapped(s.client.handle);
  if (!joined) throw std::runtime_error(joined.error().message());
  co_return s;
}

// The client is destroyed and its task awaited while the network still stands; only then do the
// other nodes stop.
asio::awaitable<void> take_down(RoutedNet& s) {
  co_await rpc::handle_state::destroy(s.client.handle);
  co_await s.client.task.join();
  co_await tidewisp::testing::stop_testnet(s.net);
}

class RoundsNetworkTest : public ::testing::Test {
 protected:
  holepunch_test::EventLog log{
      "meshquill::_events::holepunch=info,meshquill_dht::peerdht::connect_holepunch=debug,"
      "meshquill_dht::peerdht::connect_final_round=debug"};
  // Nothing here waits for time: the clock stands still, so no request times out under the test.
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};

  // Runs a punch against the scripted server; `veto` may be empty.
  void run(ScriptedServer& server, Firewall server_class,
           std::function<void(std::expected<PunchOutcome, PeerDhtError>&)> check,
           std::shared_ptr<const connect::holepunch::HolepunchVeto> veto = nullptr) {
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      RoutedNet s = co_await routed_network(clock->now());
      server.node = s.net.address(0);
      server.socket = driftsock::create_socket(driftsock::DriftRuntime(ex, driftsock::Settings{}));
      EXPECT_TRUE(driftsock::bind(server.socket, SocketAddr::v4(127, 0, 0, 1, 0)));
      // The socket was bound to port 0, so the system picked the port and it has to be read back.
      server.port = driftsock::local_addr(server.socket)->port;
      auto datagrams = driftsock::subscribe_datagrams(server.socket);
      auto reflector = spawn_unit::spawn_on(ex, reflect_probes(std::move(*datagrams), server.socket, server.reflecting));
      auto requests = std::move(*s.net.services[0].local_requests);
      auto serving = spawn_unit::spawn_on(ex, serve_holepunch(requests, server));

      HandshakeResult handshake;
      handshake.holepunch_secret = server.secret;
      HandshakePayload server_payload;
      server_payload.firewall = firewall_to_wire(server_class);
      // Every request of the punch is expected to carry this id; the first test checks for 5 in
      // each round.
      server_payload.holepunch = HolepunchInfo{.id = 5, .relays = {}};
      connect::holepunch::HolepunchInputs in{
          .veto = std::move(veto),
          .dht = s.dht,
          .handshake = handshake,
          .server_payload = server_payload,
          .relay_address = s.net.address(1),
          .target = s.target,
          .server_address = Ipv4Peer{"127.0.0.1", server.port},
          .bind_args = holepuncher::BindArgs{socket_pool::SocketPool{"127.0.0.1"},
                                             driftsock::DriftRuntime(ex, driftsock::Settings{})},
          .stream_id = 11,
      };
      auto outcome = co_await connect::holepunch::holepunch(std::move(in));
      check(outcome);
      outcome = std::unexpected(PeerDhtError(PeerDhtError::Destroyed{}));  // lets go of the socket
      // Both tasks are joined, not just aborted, because serve_holepunch still refers to the local
      // `requests`.
      serving.abort();
      reflector.abort();
      (void)co_await serving.join();
      (void)co_await reflector.join();
      driftsock::close(server.socket);
      co_await take_down(s);
    }());
  }
};

TEST_F(RoundsNetworkTest, AServerThatAlwaysSaysTryLaterEndsAfterFourRounds) {
  ScriptedServer server;
  server.secret.fill(7);
  server.script = [&](const HolepunchPayload& got, const LocalHolepunch&) -> std::optional<HolepunchPayload> {
    HolepunchPayload answer;
    answer.error = connect::holepunch::ERROR_TRY_LATER;
    answer.token.emplace();
    // A different token per round shows that the client returns the latest one: round 0 is
    // answered with 0x10 bytes, so request 1 must carry 0x10, request 2 must carry 0x11 and
    // request 3 must carry 0x12.
    answer.token->fill(static_cast<uint8_t>(0x10 + got.round));
    return answer;
  };
  run(server, Firewall::Consistent, [&](auto& outcome) {
    EXPECT_FALSE(outcome.has_value());
    if (!outcome) {
      EXPECT_EQ(outcome.error().message(), "holepunch failed");
    }
  });
  ASSERT_EQ(server.seen.size(), 4u);
  for (uint64_t r = 0; r < 4; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(server.seen[r].round, r);
    EXPECT_EQ(server.ids[r], 5u);
    EXPECT_FALSE(server.seen[r].punching);
    // No answer echoes the client's token, so nothing gets verified and each request keeps naming
    // the server address that run passed in.
    EXPECT_EQ(server.seen[r].remote_address, (Ipv4Peer{"127.0.0.1", server.port}));
    EXPECT_TRUE(server.seen[r].addresses.has_value());
    if (r == 0) {
      EXPECT_FALSE(server.seen[r].remote_token.has_value());
    } else {
      Bytes32 previous{};
      previous.fill(static_cast<uint8_t>(0x10 + r - 1));
      EXPECT_EQ(server.seen[r].remote_token, previous);
    }
  }
  EXPECT_EQ(log.count("reply ERROR_TRY_LATER, continuing"), 4u);
  EXPECT_EQ(log.count("no verified remote address after probe rounds"), 1u);
}

TEST_F(RoundsNetworkTest, AProbeBeforeTheReplyEndsTheRoundsInFastMode) {
  ScriptedServer server;
  server.secret.fill(8);
  // The server probes the client's punch socket (where the request came from) and stays silent.
  server.script = [&](const HolepunchPayload&, const LocalHolepunch& h) -> std::optional<HolepunchPayload> {
    // The probe leaves from the socket whose address the client was given as the server's, and it
    // is sent before the script returns, so it precedes any answer.
    const std::array<uint8_t, 1> zero{0};
    (void)driftsock::send_datagram(server.socket, zero, *holepuncher::probes::address_of(h.peer.host, h.peer.port));
    return std::nullopt;
  };
  auto consulted = std::make_shared<int>(0);
  // The incremented counter is above 0 on each call, so this veto permits the punch while counting
  // how often it is asked. The count sits behind a shared_ptr because the veto itself is const.
  auto veto = std::make_shared<const connect::holepunch::HolepunchVeto>(
      [consulted](const auto&, const auto&, Firewall, Firewall) { return ++*consulted > 0; });
  run(
      server, Firewall::Consistent,
      [&](auto& outcome) {
        EXPECT_TRUE(outcome.has_value());
        if (!outcome) return;
        EXPECT_EQ(outcome->address, (PathAddress{"127.0.0.1", server.port}));
        EXPECT_TRUE(outcome->socket.has_value());
        EXPECT_EQ(outcome->stream_id, 11u);
      },
      veto);
  EXPECT_EQ(*consulted, 1);
  // One request was enough: the probe connected the client in its first round, so no final round
  // follows.
  EXPECT_EQ(server.seen.size(), 1u);
  EXPECT_EQ(log.count("connected during probe rounds (fast mode)"), 1u);
  EXPECT_EQ(log.count("packet_before_reply"), 1u);
  EXPECT_EQ(log.count("punch successful"), 1u);
  EXPECT_EQ(log.count("final punch sent"), 0u);
}

TEST_F(RoundsNetworkTest, AVerifiedConsistentServerIsReachedThroughTheFinalRound) {
  ScriptedServer server;
  server.secret.fill(9);
  server.script = [&](const HolepunchPayload& got, const LocalHolepunch&) -> std::optional<HolepunchPayload> {
    // Probes stay unanswered until the client announces that it is punching. Reflecting from the
    // start would connect it in round 0 and the final round would never be reached.
    if (got.punching) server.reflecting->store(true);
    HolepunchPayload answer;
    answer.firewall = firewall_to_wire(Firewall::Consistent);
    answer.punching = got.punching;
    answer.addresses = std::vector<Ipv4Peer>{{"127.0.0.1", server.port}};
    answer.token.emplace();
    answer.token->fill(0x33);
    // Echoing the client's token is what lets it mark the answering host as verified.
    answer.remote_token = got.token;
    return answer;
  };
  run(server, Firewall::Consistent, [&](auto& outcome) {
    EXPECT_TRUE(outcome.has_value());
    if (!outcome) {
      ADD_FAILURE() << outcome.error().message();
      return;
    }
    EXPECT_EQ(outcome->address, (PathAddress{"127.0.0.1", server.port}));
  });
  // Round 0 verified the server (at the address its answer came from) and the NAT settled, so the
  // final round is round 1, and it says that the client punches now.
  ASSERT_EQ(server.seen.size(), 2u);
  EXPECT_EQ(server.seen[1].round, 1u);
  EXPECT_TRUE(server.seen[1].punching);
  // This is the client's own class, drawn from its NAT samples, not a copy of what the server
  // reported.
  EXPECT_EQ(server.seen[1].firewall, firewall_to_wire(Firewall::Consistent));
  EXPECT_EQ(server.seen[1].remote_address, server.node);  // the verified address
  Bytes32 server_token{};
  server_token.fill(0x33);
  // The token handed out in the answer to round 0 comes back in round 1.
  EXPECT_EQ(server.seen[1].remote_token, server_token);
  EXPECT_EQ(log.count("NAT settled + verified remote, transitioning to final punch round"), 1u);
  EXPECT_EQ(log.count("initiator auto_sample"), 1u);
  EXPECT_EQ(log.count("final punch sent, waiting for Connected event"), 1u);
  EXPECT_EQ(log.count("punch successful"), 1u);
}

}  // namespace
}  // namespace meshquill_dht::peerdht
