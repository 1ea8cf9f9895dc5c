// Client connects on a loopback test network against a scripted server: a key announced from one
// node whose handshakes that node hands to the test, which answers them as a listening server
// would (Noise responder, payload, and a Drift stream that waits for the client).

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "diag/diag.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/peerdht/announce.hpp"
#include "meshquill-dht/peerdht/connect.hpp"
#include "meshquill-dht/peerdht/connect/punch_rounds.hpp"
#include "meshquill-dht/peerdht/connect/relayed.hpp"
#include "meshquill-dht/peerdht/relay/pair.hpp"
#include "meshquill-dht/peerdht/reuse/held.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/secret_stream/transport.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/testnet.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace {

using namespace meshquill_dht;
using namespace meshquill_dht::peerdht;
using namespace std::chrono_literals;
using tidewisp::testing::TestNet;

// Indexes run from 0 to 7. Most clients use the last node and the scripted servers sit on 0, 1 or
// 3, so client and server do not share a node.
constexpr size_t kNetNodes = 8;

// Runs the body between the start and the stop of a network. block_on holds this frame until the
// body has ended, which keeps alive the closure whose captures the body's coroutine uses. A test
// that needs time to pass must hand in its own clock, because the default one is out of its reach.
template <class F>
void on_network(F body,
                std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual)) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    const tidewisp::testing::TestNetOptions options{.nodes = kNetNodes, .host = "127.0.0.1"};
    TestNet net = co_await tidewisp::testing::start_testnet(options);
    co_await body(net);
    // Reached also when the body leaves early with co_return after a failed check.
    co_await tidewisp::testing::stop_testnet(net);
  }());
}

PeerDhtHandle peer_handle(const TestNet& net, size_t i) {
  return PeerDhtHandle{rpc::RpcHandle::of(net.nodes.at(i)), net.services.at(i).router, net.services.at(i).local};
}

// How the scripted server answers.
struct Script {
  // Sent to the client as it stands. A value other than 0 also keeps the server from opening a
  // stream, whatever accept_stream says.
  uint64_t error = 0;
  uint64_t firewall = 1;
  std::optional<HolepunchInfo> holepunch;
  bool accept_stream = true;
  // Holepunch rounds are answered with a refusal; otherwise they go unanswered.
  bool refuse_punch = false;
};

// The target is the hash of the public key: the router entry and the announcement are filed under
// it, while clients connect with the public key itself.
struct ScriptedServer {
  KeyPair key_pair;
  Bytes32 target{};
  rt::TaskHandle<void> task;
};

// The server's end of one connection: echoes the first message, then waits for the client to go.
asio::awaitable<void> echo_once(driftsock::DriftStream stream, HandshakeResult keys) {
  auto secret = co_await secret_stream::session::establish(
      secret_stream::make_transport(driftsock::into_async(std::move(stream))), keys, false);
  if (!secret) co_return;
  auto message = co_await secret->recv();
  if (!message || !*message) co_return;
  std::vector<uint8_t> echo{'e', 'c', 'h', 'o', ':'};
  echo.insert(echo.end(), (*message)->begin(), (*message)->end());
  co_await secret->send(echo);
  // The session is a local of this coroutine, so returning right after the send would destroy it
  // while the client may still be reading the echo.
  co_await secret->recv();
}

// A server's answer to a holepunch round that it will not punch for.
LocalAnswer punch_refusal(const LocalHolepunch& request, const std::array<uint8_t, 32>& secret) {
  // The answer repeats the request's id and peer address and is sealed with the secret of the
  // handshake the round belongs to, so the client can match and open it. A failure to seal or
  // encode gives no answer.
  HolepunchPayload payload;
  payload.error = connect::holepunch::ERROR_ABORTED;
  auto sealed = crypto::seal_holepunch_payload(payload, secret);
  if (!sealed) return std::nullopt;
  const HolepunchMessage answer{modes::FROM_SERVER, request.message.id, std::move(*sealed), request.peer};
  auto encoded = messages::encode_holepunch(answer);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

// Answers every handshake the node hands it, and for each echoes one message over the stream.
asio::awaitable<void> serve_script(LocalServerReceiver requests, PeerDhtHandle node, KeyPair key_pair, Script script) {
  const auto ex = co_await asio::this_coro::executor;
  const driftsock::DriftRuntime runtime(ex, driftsock::Settings{});
  // Echo sessions run beside the loop, so a client that stays connected does not hold up the next
  // handshake.
  rt::TaskGroup connections;
  std::vector<std::array<uint8_t, 32>> punch_secrets;  // one per handshake answered
  for (;;) {
    auto next = co_await requests.recv();
    // The loop has no other way out: it ends when the channel of requests is closed.
    if (!next) co_return;
    if (auto* hp = std::get_if<LocalHolepunch>(&*next)) {
      // Skipping the request leaves the client's round without a reply, which keeps its punch
      // running until its own deadline.
      if (!script.refuse_punch) continue;
      // The round belongs to the handshake whose secret opens it.
      for (const auto& secret : punch_secrets) {
        // A payload sealed for another handshake does not open. With two handshakes answered, a
        // round of the second fails on the first secret, opens with the second and is refused with
        // that one. A round that no secret opens gets no reply.
        if (!crypto::open_holepunch_payload(hp->message.payload, secret)) continue;
        hp->reply.send(punch_refusal(*hp, secret));
        break;
      }
      continue;
    }
    auto* hs = std::get_if<LocalHandshake>(&*next);
    if (!hs) continue;
    // A new state for each handshake, since a Noise state carries the keys of one exchange.
    auto noise = noise::HandshakeState::new_responder(key_pair);
    auto client = noise::read_message(noise, hs->message.noise);
    // Without the client's stream id there is nothing for the server's stream to listen for, so
    // such a handshake is dropped unanswered.
    if (!client || !client->drift) continue;
    // The same id goes into the payload and into create_stream below: the client addresses its
    // packets to the id it was told.
    const uint32_t server_id = driftsock::next_stream_id();
    HandshakePayload payload;
    payload.error = script.error;
    payload.firewall = script.firewall;
    payload.holepunch = script.holepunch;
    payload.drift = DriftInfo{1, false, server_id, 0};
    payload.secret_stream = SecretStreamInfo{1};
    auto reply = noise::write_message(noise, payload);
    // Must follow write_message: the reply is the last message of the handshake, and the session
    // keys depend on both messages.
    auto keys = noise.finalize();
    if (!reply || !keys) continue;
    // Copied here because the keys are moved into the echo task below. It is kept even if no
    // stream is opened, since a client that cannot connect directly goes on to punch with it.
    punch_secrets.push_back(keys->holepunch_secret);

    std::optional<driftsock::DriftStream> stream;
    // If this is skipped or a step inside fails, the stream stays empty. The handshake is still
    // answered, but nobody listens for the client.
    if (script.accept_stream && script.error == 0) {
      auto socket = co_await rpc::handle_state::connection_socket(node.rpc);
      auto created = driftsock::create_stream(runtime, server_id);
      if (socket && created) {
        // Listening starts before the reply is sent, so the client's first packet finds the stream
        // waiting. It uses the node's own connection socket, and the callback accepts whatever
        // address the client comes from.
        auto listening = driftsock::listen(*created, *socket, static_cast<uint32_t>(client->drift->id),
                                           [](driftsock::DriftSocket, uint16_t, driftsock::IpAddr) { return true; });
        if (listening) stream.emplace(std::move(*created));
      }
    }
    // A handshake straight from the client gets a plain reply. One that came through another node
    // gets a FROM_SERVER answer that carries the client's address back, so that node knows whom to
    // pass it to.
    const bool from_client = hs->mode == modes::FROM_CLIENT;
    HandshakeMessage answer{from_client ? modes::REPLY : modes::FROM_SERVER, std::move(*reply),
                            from_client ? std::nullopt : hs->peer, std::nullopt};
    hs->reply.send(messages::encode_handshake(answer).value());
    // Spawned after the reply, because the session cannot be established before the client has
    // read the server's payload.
    if (stream) connections.spawn(ex, echo_once(std::move(*stream), std::move(*keys)));
  }
}

// A key announced from node `at`, whose handshakes the script answers.
asio::awaitable<ScriptedServer> start_scripted(TestNet& net, size_t at, Script script, uint8_t seed = 5) {
  ScriptedServer server;
  // The seed fills the first byte and the rest are zero. Servers and clients on one network need
  // different seeds, or they would share a key pair.
  server.key_pair = KeyPair::from_seed(std::array<uint8_t, 32>{seed});
  server.target = crypto::hash32(server.key_pair.public_key);
  const PeerDhtHandle node = peer_handle(net, at);
  const auto ex = co_await asio::this_coro::executor;
  // The entry comes before the announcement, so a client that finds the key already meets a node
  // that knows it as local.
  router::insert_local(*node.router, server.target, rt::clock_of(ex).now());
  // Takes the node's receiver for good, so a node can host one scripted server per network. A
  // second call for the same node would find the optional empty.
  auto requests = std::move(*net.services.at(at).local_requests);
  net.services.at(at).local_requests.reset();
  // The script runs before the key is announced, so there is somebody to answer as soon as the key
  // can be found.
  server.task = rt::spawn(ex, serve_script(std::move(requests), node, server.key_pair, script));
  auto announced = co_await announce::announce(node, server.target, server.key_pair);
  EXPECT_TRUE(announced.has_value());
  if (announced) EXPECT_FALSE(announced->announced.empty());
  co_return server;
}

asio::awaitable<ConnectContext> client_context(const TestNet& net, size_t at) {
  // A coroutine because the Drift runtime needs the executor it runs on.
  co_return ConnectContext::for_node(peer_handle(net, at),
      driftsock::DriftRuntime(co_await asio::this_coro::executor, driftsock::Settings{}));
}

// Diagnostic lines of the connect, as written.
class CapturedLines {
 public:
  // The writer keeps a pointer to this object, so it must outlive whatever logs through it. The
  // tests declare it before on_network, which puts its destruction after the network has stopped.
  CapturedLines() {
    diag::install(diag::Filter::parse("meshquill_dht::peerdht=debug"),
                  diag::Options{.colour = false, .writer = [this](std::string_view line) {
                                  // Lines are written from the runtime's worker, while some tests
                                  // read them from the main thread.
                                  std::lock_guard lk(m_);
                                  lines_.emplace_back(line);
                                }});
  }
  ~CapturedLines() { diag::reset(); }
  // Returns copies in the order written, so the result stays valid while more lines arrive. An
  // empty part matches every line.
  std::vector<std::string> matching(std::string_view part) {
    std::lock_guard lk(m_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST(ConnectNetwork, ConnectsThroughTheHoldersAndCarriesDataBothWays) {
  CapturedLines lines;
  on_network([&](TestNet& net) -> asio::awaitable<void> {
    ScriptedServer server = co_await start_scripted(net, 0, Script{});
    const ConnectContext ctx = co_await client_context(net, kNetNodes - 1);
    const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{11});

    auto conn = co_await connect::connect(ctx, client, server.key_pair.public_key, ConnectOptions{});
    CO_ASSERT_TRUE(conn.has_value());
    // The server's stream listens on the socket of node 0, so the remote is that node's port and
    // not a port of its own.
    EXPECT_EQ(conn->remote, driftsock::SocketAddr::v4(127, 0, 0, 1, net.nodes[0].port));
    const std::vector<uint8_t> ping{'p', 'i', 'n', 'g'};
    auto sent = co_await conn->stream.send(ping);
    CO_ASSERT_TRUE(sent.has_value());
    auto echoed = co_await conn->stream.recv();
    CO_ASSERT_TRUE(echoed.has_value() && echoed->has_value());
    EXPECT_EQ(std::string((*echoed)->begin(), (*echoed)->end()), "echo:ping");

    // The holders tried are remembered: the next connect starts from them.
    {
      // The block releases the cache's lock before the next connect, which consults the same
      // cache.
      auto guard = ctx.relay_cache->lock();
      EXPECT_FALSE(connect::known_addresses_for(guard.entries(), server.key_pair.public_key).empty());
    }
    EXPECT_EQ(lines.matching("connect: pre-relays").size(), 1u);
    auto again = co_await connect::connect(ctx, client, server.key_pair.public_key, ConnectOptions{});
    EXPECT_TRUE(again.has_value());
    EXPECT_EQ(lines.matching("(cache hit)").size(), 1u);
  });
  // The trace of the first handshake, in its order.
  const std::vector<std::string> stages = {"FIND_PEER start relay=-", "local_port await", "local_port done; reflexive await",
                                           "reflexive done", "PEER_HANDSHAKE send", "PEER_HANDSHAKE reply",
                                           "handshake complete, deciding connection path",
                                           "direct-connect dial target chosen", "SecretStream established"};
  // Looks for the stages as a subsequence: other lines may stand between them, and a line moves
  // the count on by one stage at most. A missing or misplaced stage stops the count there, so it
  // stays below 9.
  size_t found = 0;
  for (const auto& line : lines.matching("")) {
    if (found < stages.size() && line.find(stages[found]) != std::string::npos) ++found;
  }
  EXPECT_EQ(found, stages.size());
}

// The first holder's handshake wins while the FIND_PEER query still waits for a silent node: the
// query is not cut short but runs to its end in the background.
TEST(ConnectNetwork, AWonRaceLetsTheFindPeerQueryRunToItsEnd) {
  CapturedLines lines;
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  on_network([&](TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedServer server = co_await start_scripted(net, 0, Script{}, 24);
    // The node farthest from the key holds no announcement, and every query asks it.
    auto distance = [&](size_t i) {
      Bytes32 d = net.id(i);
      // XOR distance to the target, compared from the first byte on, so a difference in an early
      // byte outweighs all later ones.
      for (size_t b = 0; b < d.size(); ++b) d[b] ^= server.target[b];
      return d;
    };
    size_t silent = 1;
    // Chooses among nodes 1 to 6, leaving out the server's node 0 and the client's node 7, both of
    // which the connect needs.
    for (size_t i = 2; i + 1 < kNetNodes; ++i) {
      if (distance(silent) < distance(i)) silent = i;
    }
    // Stopped after the announcement, so the key's holders are already settled when the node falls
    // silent.
    co_await tidewisp::testing::stop_node(net, silent);
    const ConnectContext ctx = co_await client_context(net, kNetNodes - 1);
    const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{15});
    auto conn = co_await connect::connect(ctx, client, server.key_pair.public_key, ConnectOptions{});
    CO_ASSERT_TRUE(conn.has_value());
    // The clock has not moved during the connect, so the request to the silent node cannot have
    // timed out yet and the query must still be open.
    EXPECT_TRUE(lines.matching("FIND_PEER completed").empty());
    // Gives the query up to 200 steps of 100 ms, 20 s on the test clock, and stops as soon as its
    // closing line appears.
    for (int i = 0; i < 200 && lines.matching("FIND_PEER completed").empty(); ++i) {
      // Yields to the tasks that are ready before each step, so they can handle datagrams and set
      // new timers before time moves on.
      for (int k = 0; k < 20; ++k) co_await asio::post(ex, asio::use_awaitable);
      clock->advance(std::chrono::milliseconds(100));
    }
  }, clock);
  const auto completed = lines.matching("find_and_connect: FIND_PEER completed");
  ASSERT_EQ(completed.size(), 1u);
  // Marks a query that ended after the connect had stopped waiting for it.
  EXPECT_NE(completed[0].find("detached=true"), std::string::npos) << completed[0];
}

TEST(ConnectNetwork, RefusalsAndPathsThatCannotBeTaken) {
  CapturedLines lines;
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  on_network([&](TestNet& net) -> asio::awaitable<void> {
    const ConnectContext ctx = co_await client_context(net, kNetNodes - 1);
    const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{12});

    ScriptedServer refusing = co_await start_scripted(net, 0, Script{.error = 1}, 21);
    auto refused = co_await connect::connect(ctx, client, refusing.key_pair.public_key, ConnectOptions{});
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "firewall rejected");

    // Behind a NAT, reached through another node, with holepunch relays: the client punches, and
    // the server refuses its first round.
    Script natted{.firewall = 2,
                  .holepunch = HolepunchInfo{1, {HolepunchRelay{net.address(2), net.address(1)}}},
                  .accept_stream = false,
                  .refuse_punch = true};
    // The script runs on node 1, which is also the second address in its relay entry. The
    // unanswered script below names node 3 in the same way.
    ScriptedServer behind = co_await start_scripted(net, 1, natted, 22);
    // Needs no step of the clock: the refusal comes back as an ordinary reply, with no deadline to
    // wait for.
    auto punched = co_await connect::connect(ctx, client, behind.key_pair.public_key, ConnectOptions{});
    CO_ASSERT_FALSE(punched.has_value());
    EXPECT_EQ(punched.error().message(), "holepunch aborted");

    // Through relays of the client's own, which nobody serves, to a server that leaves the
    // background punch unanswered until its deadline: each pairing fails while the punch still
    // runs, so every key is tried, then "relay aborted".
    Script unanswered{.firewall = 2,
                      .holepunch = HolepunchInfo{1, {HolepunchRelay{net.address(2), net.address(3)}}},
                      .accept_stream = false};
    ScriptedServer silent = co_await start_scripted(net, 3, unanswered, 25);
    ConnectOptions relayed;
    relayed.relay_keys = RelayThrough{RelayThrough::List{{Bytes32{1}, Bytes32{2}}}};
    auto ex = co_await asio::this_coro::executor;
    // Spawned instead of awaited, because the test itself has to move the clock while the connect
    // waits for its deadlines.
    auto pairing = rt::spawn(ex, connect::connect(ctx, client, silent.key_pair.public_key, relayed));
    // At most 2000 steps of 100 ms, which is 200 s on the test clock. Between steps up to 100
    // yields let the loopback traffic settle.
    for (int i = 0; i < 2000 && !pairing.is_finished(); ++i) {
      for (int k = 0; k < 100 && !pairing.is_finished(); ++k) co_await asio::post(ex, asio::use_awaitable);
      clock->advance(std::chrono::milliseconds(100));
    }
    auto paired = co_await pairing.join();
    // The outer result says that the task ran to its end, the inner one is what the connect
    // returned.
    CO_ASSERT_TRUE(paired.has_value());
    CO_ASSERT_FALSE(paired->has_value());
    EXPECT_EQ(paired->error().message(), "relay aborted");
  }, clock);
  // Two keys give one such line: the first failure moves on to the second key, and after the
  // second there is no next.
  EXPECT_EQ(lines.matching("connect: own relay aborted, next key").size(), 1u);
}

// A relay that cannot be reached, which takes 10 s to say so.
asio::awaitable<std::expected<relay::RelayConnection, PeerDhtError>> relay_failing_late(
    std::shared_ptr<std::atomic<int>> calls) {
  // Counted before the sleep, so an attempt counts even if it is dropped while waiting.
  ++*calls;
  co_await rt::sleep(std::chrono::seconds(10));
  co_return std::unexpected(PeerDhtError(PeerDhtError::PeerNotFound{}));
}

// Drives a connect on the manual clock until it ends.
asio::awaitable<std::expected<PeerConnection, PeerDhtError>> connect_on_clock(const ConnectContext& ctx,
                                                                              const KeyPair& client,
                                                                              const Bytes32& server_key,
                                                                              ConnectOptions options,
                                                                              rt::TestClock& clock) {
  auto ex = co_await asio::this_coro::executor;
  // The task refers to the caller's context and keys, which stay alive because this coroutine
  // joins it before returning.
  auto task = rt::spawn(ex, connect::connect(ctx, client, server_key, std::move(options)));
  for (int i = 0; i < 2000 && !task.is_finished(); ++i) {
    for (int k = 0; k < 100 && !task.is_finished(); ++k) co_await asio::post(ex, asio::use_awaitable);
    clock.advance(std::chrono::milliseconds(100));
  }
  auto joined = co_await task.join();
  // A task that ended without a result is turned into an error of its own, so a test comparing
  // messages sees the difference.
  if (!joined) co_return std::unexpected(PeerDhtError(PeerDhtError::ChannelClosed{}));
  co_return std::move(*joined);
}

// The punch is refused at once while the client's own relay takes 10 s to fail: the pairing's own
// error ends the connect, and the next relay key is not tried.
TEST(ConnectNetwork, APairingThatFailsAfterThePunchEndsTheConnect) {
  CapturedLines lines;
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  auto relay_calls = std::make_shared<std::atomic<int>>(0);
  on_network([&](TestNet& net) -> asio::awaitable<void> {
    ConnectContext ctx = co_await client_context(net, kNetNodes - 1);
    auto source = std::make_shared<relay::ConnectorSource>();
    source->make = [relay_calls](const KeyPair&) -> relay::RelayConnector {
      // This lambda is no coroutine: it calls one that takes the counter by value, so the waiting
      // attempt owns its share and does not depend on the closure.
      return [relay_calls](const Bytes32&, const std::vector<Ipv4Peer>&) { return relay_failing_late(relay_calls); };
    };
    ctx.relay_connector = source;
    const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{14});
    Script natted{.firewall = 2,
                  .holepunch = HolepunchInfo{1, {HolepunchRelay{net.address(2), net.address(1)}}},
                  .accept_stream = false,
                  .refuse_punch = true};
    ScriptedServer behind = co_await start_scripted(net, 1, natted, 23);
    ConnectOptions relayed;
    relayed.relay_keys = RelayThrough{RelayThrough::List{{Bytes32{1}, Bytes32{2}}}};
    // The failing relay needs 10 s, which is 100 steps of the clock. The refusal of the punch
    // needs none, so it is known well before.
    auto result = co_await connect_on_clock(ctx, client, behind.key_pair.public_key, std::move(relayed), *clock);
    CO_ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "relay aborted");
  }, clock);
  // Two keys were given but one was tried. In the test above the punch was still open when a
  // pairing failed, and there the next key had its turn.
  EXPECT_EQ(relay_calls->load(), 1);
  EXPECT_TRUE(lines.matching("connect: own relay aborted, next key").empty());
}

// The relay-node list names pairing relays, never handshake candidates: the pre-relays are the
// caller's addresses, else those the relay cache remembers for the key. A pairing hands the
// relay's listed addresses on as its connect's pre-relays.
TEST(ConnectNetwork, PreRelaysComeFromTheCallerElseFromTheRelayCache) {
  CapturedLines lines;
  on_network([&](TestNet& net) -> asio::awaitable<void> {
    ScriptedServer server = co_await start_scripted(net, 0, Script{}, 26);
    const ConnectContext ctx = co_await client_context(net, kNetNodes - 1);
    const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{18});
    // Listed as a relay node just so that its address can be searched for in the log: a handshake
    // sent to it would show up as a relay= line.
    const Ipv4Peer listed{"127.0.0.1", 9};
    ConnectOptions options;
    options.relay_nodes = {RelayNode{listed, Bytes32{7}}};

    auto first = co_await connect::connect(ctx, client, server.key_pair.public_key, options);
    CO_ASSERT_TRUE(first.has_value());
    // The count is 0 although a relay node was listed, so the list did not feed the pre-relays.
    EXPECT_EQ(lines.matching("connect: pre-relays n=0 (cache miss)").size(), 1u);
    auto second = co_await connect::connect(ctx, client, server.key_pair.public_key, options);
    CO_ASSERT_TRUE(second.has_value());
    EXPECT_EQ(lines.matching("(cache hit)").size(), 1u);
    EXPECT_TRUE(lines.matching("relay=" + listed.message()).empty());

    // Addresses given by the caller come first and the cache is not asked.
    const relay::RelayConnector dial = connect::relayed::relay_connector(ctx, client);
    const std::vector<Ipv4Peer> relay_at{net.address(0)};
    const std::string via_node0 = "relay=" + net.address(0).message();
    // Earlier connects may already have logged node 0 as a relay, so the check below compares with
    // this count and not with zero.
    const size_t before = lines.matching(via_node0).size();
    auto reached = co_await dial(server.key_pair.public_key, relay_at);
    CO_ASSERT_TRUE(reached.has_value());
    EXPECT_EQ(reached->remote_addr, driftsock::SocketAddr::v4(127, 0, 0, 1, net.nodes[0].port));
    // The two lines come from the cache miss and the cache hit above; the dial with given
    // addresses adds none.
    EXPECT_EQ(lines.matching("connect: pre-relays").size(), 2u);
    EXPECT_GT(lines.matching(via_node0).size(), before);
    // What the won race hands on to the relay cache is its seen list: the pre-relays first.
    auto guard = ctx.relay_cache->lock();
    const auto cached = connect::known_addresses_for(guard.entries(), server.key_pair.public_key);
    CO_ASSERT_FALSE(cached.empty());
    EXPECT_EQ(cached.front(), net.address(0));
  });
}

// A bound socket that never answers, and its address.
struct DeafPeer {
  driftsock::DriftSocket socket;
  Ipv4Peer address;
};

asio::awaitable<DeafPeer> deaf_peer() {
  driftsock::DriftSocket socket = driftsock::create_socket(
      driftsock::DriftRuntime(co_await asio::this_coro::executor, driftsock::Settings{}));
  // Port 0 lets the system choose a free port, which is then read back for the address.
  EXPECT_TRUE(driftsock::bind(socket, driftsock::SocketAddr::v4(127, 0, 0, 1, 0)).has_value());
  const Ipv4Peer address{"127.0.0.1", driftsock::local_addr(socket)->port};
  co_return DeafPeer{std::move(socket), address};
}

// Only the first relay key's attempt looks at the cached route; once the client's own relay has
// aborted, the next key's attempt sends its FIND_PEER at once.
TEST(ConnectNetwork, AnOwnRelayRetryWithReuseOnSendsItsFindPeer) {
  CapturedLines lines;
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  on_network([&](TestNet& net) -> asio::awaitable<void> {
    ConnectContext ctx = co_await client_context(net, kNetNodes - 1);
    auto source = std::make_shared<relay::ConnectorSource>();
    source->make = [](const KeyPair&) -> relay::RelayConnector {
      // This one is a coroutine itself, which is fine because it captures nothing that could go
      // away before it finishes.
      return [](const Bytes32&, const std::vector<Ipv4Peer>&) -> asio::awaitable<std::expected<relay::RelayConnection, PeerDhtError>> {
        co_return std::unexpected(PeerDhtError(PeerDhtError::PeerNotFound{}));
      };
    };
    ctx.relay_connector = source;
    const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{19});
    Script unanswered{.firewall = 2,
                      .holepunch = HolepunchInfo{1, {HolepunchRelay{net.address(2), net.address(3)}}},
                      .accept_stream = false};
    // The server answers handshakes but not punch rounds, so the punch is still open when the
    // first pairing fails and the second key gets its turn.
    ScriptedServer silent = co_await start_scripted(net, 3, unanswered, 27);
    // A route to the server that leads nowhere.
    DeafPeer via = co_await deaf_peer();
    DeafPeer gone = co_await deaf_peer();
    // The route sends from one deaf socket to the address of the other, so its handshake gets no
    // reply and has to time out.
    reuse::held::add_route(*ctx.held, silent.key_pair.public_key, via.socket, gone.address);

    ConnectOptions options;
    options.reusable_socket = true;
    options.relay_keys = RelayThrough{RelayThrough::List{{Bytes32{1}, Bytes32{2}}}};
    auto result = co_await connect_on_clock(ctx, client, silent.key_pair.public_key, std::move(options), *clock);
    CO_ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "relay aborted");
    driftsock::close(via.socket);
    driftsock::close(gone.socket);
  }, clock);
  EXPECT_EQ(lines.matching("connect: own relay aborted, next key").size(), 1u);
  EXPECT_EQ(lines.matching("reuse: route hit").size(), 1u);
  EXPECT_EQ(lines.matching("retry_route: route failed, falling back to FIND_PEER").size(), 1u);
  // The first key's attempt takes the route, sees it fail and falls back to one FIND_PEER. The
  // second key's attempt sends another without looking at the route, so there are two queries but
  // one route hit.
  EXPECT_EQ(lines.matching("FIND_PEER start target").size(), 2u);
}

// A connect dropped while its cached route's handshake waits for the server withdraws that request
// at the node at once: the request layer sends it no more.
TEST(ConnectNetwork, DroppingTheConnectWithdrawsTheCachedRoutesHandshake) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  on_network([&](TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const ConnectContext ctx = co_await client_context(net, kNetNodes - 1);
    const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{20});
    const KeyPair server = KeyPair::from_seed(std::array<uint8_t, 32>{21});
    DeafPeer via = co_await deaf_peer();
    DeafPeer server_end = co_await deaf_peer();
    // Subscribed before the connect starts, so its first request cannot be missed.
    auto requests = driftsock::subscribe_datagrams(server_end.socket);
    CO_ASSERT_TRUE(requests.has_value());
    // The server's key is not announced on this network, so the cached route is the way the
    // connect can get a request to it.
    reuse::held::add_route(*ctx.held, server.public_key, via.socket, server_end.address);

    ConnectOptions options;
    options.reusable_socket = true;
    auto connecting = rt::spawn(ex, connect::connect(ctx, client, server.public_key, std::move(options)));
    // Once this request has arrived, the connect is known to be waiting for the route's answer,
    // which is the moment to drop it.
    auto sent = co_await requests->recv();
    CO_ASSERT_TRUE(sent.has_value());
    (void)co_await connecting.abort_and_wait();

    // Without the withdrawal the request layer would send it again after each second.
    for (int i = 0; i < 50; ++i) {
      for (int k = 0; k < 20; ++k) co_await asio::post(ex, asio::use_awaitable);
      clock->advance(std::chrono::milliseconds(100));
    }
    // More yields after the last step, so a datagram still on its way would reach the subscription
    // before the check.
    for (int k = 0; k < 200; ++k) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(requests->try_recv().has_value());
    driftsock::close(via.socket);
    driftsock::close(server_end.socket);
  }, clock);
}

// A node that answers a PEER_HANDSHAKE with an error code, or without a value, fails the
// handshake with that reason.
TEST(ConnectNetwork, AHandshakeReplyWithAnErrorOrWithoutValueFailsTheHandshake) {
  on_network([&](TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const ConnectContext ctx = co_await client_context(net, kNetNodes - 1);
    const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{16});
    const KeyPair server = KeyPair::from_seed(std::array<uint8_t, 32>{17});
    driftsock::DriftSocket fake = driftsock::create_socket(driftsock::DriftRuntime(ex, driftsock::Settings{}));
    CO_ASSERT_TRUE(driftsock::bind(fake, driftsock::SocketAddr::v4(127, 0, 0, 1, 0)).has_value());
    auto requests = driftsock::subscribe_datagrams(fake);
    CO_ASSERT_TRUE(requests.has_value());
    const Ipv4Peer fake_node{"127.0.0.1", driftsock::local_addr(fake)->port};
    struct Case {
      uint64_t error;
      const char* want;
    };
    const ConnectOptions options{};
    // The first case has an error code and the second has none; neither response carries a value.
    // So code 7 is reported ahead of the missing value.
    const Case cases[] = {{7, "handshake failed: error code 7"}, {0, "handshake failed: empty reply"}};
    for (const Case& c : cases) {
      // Runs as a task because the test must play the node's part and answer while the handshake
      // waits.
      auto attempt =
          rt::spawn(ex, connect::peer_handshake(ctx.dht, client, server.public_key, fake_node, std::nullopt, options));
      auto datagram = co_await requests->recv();
      CO_ASSERT_TRUE(datagram.has_value());
      auto message = messages::decode_message(datagram->bytes.bytes());
      CO_ASSERT_TRUE(message.has_value() && std::holds_alternative<RpcRequest>(*message));
      const auto& request = std::get<RpcRequest>(*message);
      EXPECT_EQ(request.command, 0u);  // PEER_HANDSHAKE
      RpcResponse response;
      // The request layer pairs a response with its request by this id, so it must be copied from
      // the request.
      response.tid = request.tid;
      response.to = Ipv4Peer{"127.0.0.1", datagram->from.port};
      response.error = c.error;
      auto bytes = messages::encode_response(response);
      CO_ASSERT_TRUE(bytes.has_value());
      CO_ASSERT_TRUE(driftsock::send_datagram(fake, *bytes, datagram->from).has_value());
      auto result = co_await attempt.join();
      CO_ASSERT_TRUE(result.has_value());
      CO_ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error().message(), c.want);
    }
    driftsock::close(fake);
  });
}

TEST(ConnectNetwork, UnknownKeyIsNotFoundAndASuspendedNodeSendsNothing) {
  on_network([&](TestNet& net) -> asio::awaitable<void> {
    const ConnectContext ctx = co_await client_context(net, 3);
    const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{13});
    const KeyPair nobody = KeyPair::from_seed(std::array<uint8_t, 32>{99});
    auto missing = co_await connect::connect(ctx, client, nobody.public_key, ConnectOptions{});
    CO_ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "peer not found");

    // Taken after the failed search, whose own datagrams must not count.
    const uint64_t before = net.datagrams();
    // The flag is shared with the node behind the handle, so setting it here suspends the node
    // itself.
    ctx.dht.rpc.suspended->store(true);
    auto refused = co_await connect::connect(ctx, client, nobody.public_key, ConnectOptions{});
    // Cleared before the checks, since a failed one leaves the body and the network must then stop
    // with a node that is running again.
    ctx.dht.rpc.suspended->store(false);
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "DHT error: node suspended");
    // An exact count works because the clock stands still: no timer of the other nodes comes due
    // in between and adds traffic.
    EXPECT_EQ(net.datagrams(), before);
  });
}

}  // namespace
