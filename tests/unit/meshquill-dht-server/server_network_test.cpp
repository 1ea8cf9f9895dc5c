// A listening server on a loopback test network, reached by a client that speaks the handshake
// itself: Noise initiator, handshake payload, PEER_HANDSHAKE through the nodes (or handed straight
// to the server's channel), then its own Drift stream and secret stream.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "diag/diag.hpp"
#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/noise.hpp"
#include "meshquill-dht/peerdht/connect/punch_rounds.hpp"
#include "meshquill-dht/peerdht/handle.hpp"
#include "meshquill-dht/peerdht/reuse/routes.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/secret_stream/transport.hpp"
#include "meshquill-dht/server/handle.hpp"
#include "rt/runtime.hpp"
#include "support/testnet.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"
#include "unit/meshquill-dht-server/server_fixture.hpp"

namespace {

using namespace server_test;

// The client's side of one handshake.
struct Attempt {
  // One handshake lives in this object: its message is written, the server's reply is read and the
  // result is finalized on it, in that order. An answer can only be opened by the Attempt whose
  // message it replies to.
  noise::HandshakeState initiator;
  // Kept beside `value` because `hand_over` wraps these bytes in a message of its own with another
  // mode. A test that alters them after `attempt` therefore changes what `hand_over` sends, but
  // not what `exchange` sends.
  std::vector<uint8_t> noise;
  std::vector<uint8_t> value;  // the PEER_HANDSHAKE value, mode 0
  // Stays 0 for an Attempt that only tests the handshake and never opens a stream.
  uint32_t stream_id = 0;
  // Filled by `stream_attempt`, emptied again by `client_secret_stream`, which moves the stream
  // into the secret stream's transport.
  std::optional<driftsock::DriftStream> stream;
  // Set by `exchange` once a reply decodes, so that a later answer to the same request can be
  // compared with it byte for byte.
  std::vector<uint8_t> reply_noise;
};

// The id is taken as 64 bits, wider than the 32 bits a stream really uses, so that a test can put
// an out-of-range id on the wire.
HandshakePayload client_payload(uint64_t stream_id, uint64_t firewall = 0, bool reusable = false) {
  HandshakePayload p;
  p.firewall = firewall;
  // The host matters more than the port here: the server's waiting slot accepts packets from hosts
  // the client named, and the clients in these tests send from 127.0.0.1.
  p.addresses4 = {Ipv4Peer{"127.0.0.1", 1}};
  p.drift = DriftInfo{.version = 1, .reusable_socket = reusable, .id = stream_id, .seq = 0};
  p.secret_stream = SecretStreamInfo{};
  return p;
}

// Builds the first message without touching a socket. Each call starts a new initiator, so two
// attempts with the same key and payload still yield different Noise messages, and only resending
// one Attempt counts as a repeat.
Attempt attempt(const KeyPair& client, const Bytes32& server_key, const HandshakePayload& payload) {
  Attempt a{noise::HandshakeState::new_initiator(client, server_key), {}, {}, 0, std::nullopt, {}};
  a.noise = noise::write_message(a.initiator, payload).value();
  a.value = messages::encode_handshake(HandshakeMessage{0, a.noise, std::nullopt, std::nullopt}).value();
  return a;
}

// A client stream waiting on `socket` before the handshake goes out, so that an early packet of
// the server finds it.
Attempt stream_attempt(const KeyPair& client, const Bytes32& server_key, const driftsock::DriftSocket& socket,
                       uint64_t firewall = 0, bool reusable = false) {
  // Drawn before the payload is built, since the payload has to announce the id under which the
  // stream is registered below.
  const uint32_t id = driftsock::next_stream_id();
  Attempt a = attempt(client, server_key, client_payload(id, firewall, reusable));
  a.stream_id = id;
  a.stream.emplace(driftsock::create_stream(id));
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns void.
  EXPECT_TRUE(driftsock::register_(*a.stream, socket));
  return a;
}

// Sends the handshake through the nodes; the server's payload, or none.
asio::awaitable<std::optional<HandshakePayload>> exchange(const rpc::RpcHandle& node, Attempt& a, const Bytes32& target,
                                                          const Ipv4Peer& to) {
  rpc::RequestFields fields;
  fields.command = commands::PEER_HANDSHAKE;
  fields.target = target;
  fields.value = a.value;
  auto r = co_await rpc::handle::request_to(node, std::move(fields), to);
  // Every way to fail ends in the same empty result: a failed request, an answer without a value,
  // a wrong mode and a Noise message that does not open. Tests that need the cause look for it in
  // the log lines.
  if (!r || !r->response.value) co_return std::nullopt;
  auto m = messages::decode_handshake(*r->response.value);
  // Through the nodes the client must see REPLY. An answer taken straight from the channel by
  // `hand_over` is different: for a relayed request it is marked FROM_SERVER.
  if (!m || m->mode != modes::REPLY) co_return std::nullopt;
  a.reply_noise = m->noise;
  // Reading advances the initiator, so an Attempt can open one answer only. A repeated answer has
  // to be compared as bytes instead of being read again.
  auto p = noise::read_message(a.initiator, m->noise);
  if (!p) co_return std::nullopt;
  co_return std::move(*p);
}

// Hands a request to the server's channel as the node would; the server's answer.
asio::awaitable<peerdht::LocalAnswer> hand_over(TestNet& net, const Server& s, const Attempt& a, const Ipv4Peer& from,
                                                std::optional<Ipv4Peer> peer, std::optional<Bytes32> target,
                                                std::shared_ptr<peerdht::ReplySocketSlot> slot = nullptr) {
  auto [tx, rx] = rt::oneshot<peerdht::LocalAnswer>();
  // The presence of `peer` decides the mode: with it, `from` is the relay and `peer` the client;
  // without it, `from` is the client itself.
  const uint64_t mode = peer ? modes::FROM_RELAY : modes::FROM_CLIENT;
  peerdht::LocalHandshake request{.message = HandshakeMessage{mode, a.noise, peer, std::nullopt},
                                  .mode = mode,
                                  .from = from,
                                  .peer = peer,
                                  .direct_socket = std::nullopt,
                                  .reply_socket = slot ? slot : std::make_shared<peerdht::ReplySocketSlot>(),
                                  .reply = std::move(tx),
                                  .target = target};
  // The request goes directly into the node's local channel, so the addresses in it are plain data
  // and need no socket behind them.
  EXPECT_EQ(net.services.at(s.node).local.try_send(std::move(request)), rt::TrySendResult::Ok);
  // Two layers of optional fold into one: no answer at all, because the sending half went away,
  // and an explicit empty answer both come back as none. A refusal is thus told from a lost
  // request by the log only.
  auto answer = co_await rx.recv();
  co_return answer ? std::move(*answer) : std::nullopt;
}

// Counterpart of `exchange` for answers from `hand_over`. It does not check the mode, and like
// `exchange` it advances the initiator, so call it once per Attempt.
std::optional<HandshakePayload> open_answer(Attempt& a, const peerdht::LocalAnswer& answer) {
  if (!answer) return std::nullopt;
  auto m = messages::decode_handshake(*answer);
  if (!m) return std::nullopt;
  auto p = noise::read_message(a.initiator, m->noise);
  return p ? std::optional<HandshakePayload>(std::move(*p)) : std::nullopt;
}

// The client's secret stream over its stream, connected to the server's.
asio::awaitable<std::optional<SecretStream>> client_secret_stream(Attempt& a, const driftsock::DriftSocket& socket,
                                                                  const HandshakePayload& server, uint16_t port) {
  // Needs a server payload with a Drift part, which is dereferenced unchecked, and an Attempt with
  // a stream. The port is passed separately because callers choose between the offered address and
  // a punched one.
  auto connected = driftsock::connect(*a.stream, socket, static_cast<uint32_t>(server.drift->id),
                                      driftsock::SocketAddr::v4(127, 0, 0, 1, port));
  if (!connected) ADD_FAILURE() << connected.error().message();
  // ADD_FAILURE only records the failure and lets the code run on, so leaving the coroutine takes
  // this second test.
  if (!connected) co_return std::nullopt;
  // Possible only after the server's reply was read into the initiator by `exchange` or
  // `open_answer`.
  auto result = a.initiator.finalize();
  if (!result) co_return std::nullopt;
  auto bytes = driftsock::into_async(std::move(*a.stream));
  // Moving from an optional leaves it engaged with a moved-from stream; the reset makes the
  // Attempt say plainly that it has none.
  a.stream.reset();
  auto s = co_await SecretStream::establish(secret_stream::make_transport(std::move(bytes)), *result, true);
  if (!s) co_return std::nullopt;
  co_return std::move(*s);
}

// The messages differ in content and length, 4 bytes up and 5 down, so a side that got its own
// message back would not pass. Each receive follows its send, so the two directions are tested one
// after the other.
asio::awaitable<void> carries_both_ways(SecretStream& client, SecretStream& server) {
  const std::vector<uint8_t> up{'p', 'i', 'n', 'g'}, down{'p', 'o', 'n', 'g', '!'};
  {
    auto awaited_ = co_await client.send(up);
    CO_ASSERT_TRUE(awaited_);
  }
  auto got = co_await server.recv();
  // Two conditions in one: the receive did not fail, and it brought a message rather than an empty
  // result. Without both, the double dereference below would be invalid.
  CO_ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, up);
  {
    auto awaited_ = co_await server.send(down);
    CO_ASSERT_TRUE(awaited_);
  }
  auto back = co_await client.recv();
  CO_ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, down);
}

// A fixed seed, first byte 3 and the rest zero, gives the same key in every run, so expected keys
// can be compared. Tests that need a second identity use another first byte.
const KeyPair kClient = KeyPair::from_seed(std::array<uint8_t, 32>{3});

// Runs both ways to reach an open server one after the other on the same fixture. The log counts
// are cumulative, so the order matters: the later expectations include the lines of the direct
// connection.
TEST(ServerNetwork, DirectAndRelayedClientsGetStreamsThatCarryDataBothWays) {
  Fixture f;
  f.run([&](TestNet& net) -> asio::awaitable<void> {
    Server s = co_await listening_server(net, 1);
    // The relayed half below picks its node from this list and could not run with an empty one.
    CO_ASSERT_FALSE(s.relays.empty());
    const size_t client_node = net.nodes.size() - 1;
    const auto client = rpc::RpcHandle::of(net.nodes[client_node]);
    auto socket = co_await rpc::handle_state::connection_socket(client);
    CO_ASSERT_TRUE(socket.has_value());

    // Plan 0: straight to the server's node; the server dials the client.
    Attempt direct = stream_attempt(kClient, s.key.public_key, *socket);
    auto reply = co_await exchange(client, direct, s.target, net.address(s.node));
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->error, 0u);
    EXPECT_FALSE(reply->holepunch);  // the test nodes are open
    CO_ASSERT_FALSE(reply->addresses4.empty());
    // The node's socket is bound to loopback: none of the machine's other addresses is offered.
    for (const auto& a : reply->addresses4) EXPECT_EQ(a.host, "127.0.0.1") << a.message();
    auto cs = co_await client_secret_stream(direct, *socket, *reply, reply->addresses4.front().port);
    CO_ASSERT_TRUE(cs.has_value());
    // The server hands over a connection only after the secret stream is up, so this wait comes
    // after the client's side has been established.
    auto incoming = co_await s.incoming.recv();
    CO_ASSERT_TRUE(incoming.has_value());
    EXPECT_EQ(incoming->remote_public_key, kClient.public_key);
    co_await carries_both_ways(*cs, incoming->stream);
    EXPECT_EQ(f.lines->count("server: plan", "plan=0"), 1u);

    // Plan 1: through a node that holds the announcement; the client connects.
    Ipv4Peer holder;
    // Takes the last relay that is neither the server's own node nor the client's, so that the
    // request really passes through a third node. If there is none, the port stays 0 and the check
    // below stops the test.
    for (const auto& r : s.relays)
      if (!(r.relay_address == net.address(s.node)) && !(r.relay_address == net.address(client_node)))
        holder = r.relay_address;
    CO_ASSERT_TRUE(holder.port != 0);
    // A second stream on the same socket as the first connection; its own stream id keeps the two
    // apart.
    Attempt relayed = stream_attempt(kClient, s.key.public_key, *socket);
    reply = co_await exchange(client, relayed, s.target, holder);
    CO_ASSERT_TRUE(reply.has_value());
    auto cs1 = co_await client_secret_stream(relayed, *socket, *reply, reply->addresses4.front().port);
    CO_ASSERT_TRUE(cs1.has_value());
    auto incoming1 = co_await s.incoming.recv();
    CO_ASSERT_TRUE(incoming1.has_value());
    co_await carries_both_ways(*cs1, incoming1->stream);
    EXPECT_EQ(f.lines->count("server: plan", "plan=1"), 1u);
    // Two, because this counts the direct connection as well as the relayed one, and neither
    // needed a punched socket.
    EXPECT_EQ(f.lines->count("server: connection socket", "punched=false"), 2u);

    // The same request again is answered from the cache with the same Noise message.
    rpc::RequestFields again;
    again.command = commands::PEER_HANDSHAKE;
    again.target = s.target;
    // The stored bytes are sent again unchanged. A new Attempt would carry a new Noise message and
    // be treated as a new handshake.
    again.value = relayed.value;
    auto repeat = co_await rpc::handle::request_to(client, std::move(again), holder);
    CO_ASSERT_TRUE(repeat && repeat->response.value);
    // Only the Noise part is compared; a server that ran the handshake anew would have produced
    // different bytes here.
    EXPECT_EQ(messages::decode_handshake(*repeat->response.value).value().noise, relayed.reply_noise);
    EXPECT_EQ(f.lines->count("handshake reply sent", "kind=\"repeat\""), 1u);
  });
}

// A server with reuse on keeps a route to each client whose Drift part says its socket may be
// reused, over the socket the connection runs on: here the node's own, which is never held.
TEST(ServerNetwork, AReusableClientGetsARouteOverTheNodesSocket) {
  Fixture f;
  f.run([&](TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    server::ServerOptions options;
    options.reusable_socket = true;
    auto context = peerdht::ConnectContext::for_node(handle_of(net, 1),
        driftsock::DriftRuntime(ex, driftsock::Settings{}));
    // Copied out before the context is moved into the server, so that the test can look up routes
    // in the same store the server writes to.
    const auto held = context.held;
    Server s = co_await listening_server(net, 1, std::move(options), true, std::move(context));
    auto node_socket = co_await rpc::handle_state::connection_socket(rpc::RpcHandle::of(net.nodes[s.node]));
    CO_ASSERT_TRUE(node_socket.has_value());
    const auto client = rpc::RpcHandle::of(net.nodes.back());
    auto socket = co_await rpc::handle_state::connection_socket(client);
    CO_ASSERT_TRUE(socket.has_value());
    const uint16_t client_port = driftsock::local_addr(*socket)->port;

    // The client that refuses reuse goes first, so its missing route is checked while no other
    // client has one.
    for (const bool reusable : {false, true}) {
      SCOPED_TRACE(reusable ? "reusable" : "not reusable");
      // Routes are looked up by public key, so each round needs its own: a route left by one
      // client must not answer for the other.
      const KeyPair who = KeyPair::from_seed(std::array<uint8_t, 32>{static_cast<uint8_t>(reusable ? 71 : 72)});
      Attempt a = stream_attempt(who, s.key.public_key, *socket, 0, reusable);
      auto reply = co_await exchange(client, a, s.target, net.address(s.node));
      CO_ASSERT_TRUE(reply.has_value());
      // True in both rounds: this flag reflects the server's own option, not what the client said.
      EXPECT_TRUE(reply->drift->reusable_socket);
      auto cs = co_await client_secret_stream(a, *socket, *reply, reply->addresses4.front().port);
      CO_ASSERT_TRUE(cs.has_value());
      auto incoming = co_await s.incoming.recv();
      CO_ASSERT_TRUE(incoming.has_value());
      EXPECT_FALSE(incoming->held);  // nobody holds the node's socket

      auto route = peerdht::reuse::routes::route_hit(*held, who.public_key);
      // The route must exist exactly when the client allowed reuse, so one comparison covers both
      // the hit and the miss.
      CO_ASSERT_EQ(route.has_value(), reusable);
      if (route) {
        // The route leads to the port the client's socket is really bound to, not to port 1, which
        // its payload named.
        EXPECT_EQ(route->address, (Ipv4Peer{"127.0.0.1", client_port}));
        EXPECT_TRUE(route->socket == *node_socket);
      }
    }
    EXPECT_EQ(f.lines->count("server: connection socket", "punched=false kept=false"), 2u);
  });
}

// Hands requests straight to the server's channel, since most of these cases give no answer and a
// request through the nodes could not tell a refusal from silence. Each case is recognised by the
// reason in its log line.
TEST(ServerNetwork, RefusalsRepeatsAndBadStreamIds) {
  Fixture f;
  f.run([&](TestNet& net) -> asio::awaitable<void> {
    server::ServerOptions options;
    const KeyPair denied = KeyPair::from_seed(std::array<uint8_t, 32>{9});
    // The key is captured by value because the callback is moved into the server with the options
    // and is called later. The verdict rests on the key alone, not on the address or payload.
    options.firewall = [denied](const Bytes32& key, const HandshakePayload&, const Ipv4Peer&) {
      return key == denied.public_key ? server::FirewallVerdict::Deny : server::FirewallVerdict::Accept;
    };
    Server s = co_await listening_server(net, 2, std::move(options));
    // Nothing is bound to this port; the address only has to turn up in the log and in the
    // answers.
    const Ipv4Peer client_addr{"127.0.0.1", 4000};

    // A denied key: no reply, and its repeat is refused as such.
    Attempt a = attempt(denied, s.key.public_key, client_payload(1));
    {
      auto awaited_ = co_await hand_over(net, s, a, client_addr, client_addr, s.target);
      EXPECT_FALSE(awaited_);
    }
    EXPECT_EQ(f.lines->count("server: firewall refused the client", "client=\"127.0.0.1:4000\""), 1u);
    // The log line names the client by the first four bytes of its key in hex, so the expected
    // text is built from the same four bytes.
    const std::string remote = fmt::format("remote=\"{:02x}{:02x}{:02x}{:02x}\"", denied.public_key[0],
                                           denied.public_key[1], denied.public_key[2], denied.public_key[3]);
    EXPECT_EQ(f.lines->count("reason=\"firewall_refused\"", remote), 1u);
    {
      // The same Attempt with the same Noise bytes, so the server recognises it and logs a
      // different reason than the first time.
      auto awaited_ = co_await hand_over(net, s, a, client_addr, client_addr, s.target);
      EXPECT_FALSE(awaited_);
    }
    EXPECT_EQ(f.lines->count("reason=\"repeat_refused\""), 1u);

    // Refusals before the Noise message is even read.
    Attempt b = attempt(kClient, s.key.public_key, client_payload(1));
    {
      // The message itself is valid; leaving out the target is the only thing wrong with it.
      auto awaited_ = co_await hand_over(net, s, b, client_addr, client_addr, std::nullopt);
      EXPECT_FALSE(awaited_);
    }
    Attempt c = attempt(kClient, s.key.public_key, client_payload(1));
    // One flipped bit in the last byte keeps the length but breaks the authentication of the
    // message. Had another bit been flipped, the result would be the same.
    c.noise.back() ^= 1;
    {
      auto awaited_ = co_await hand_over(net, s, c, client_addr, client_addr, s.target);
      EXPECT_FALSE(awaited_);
    }
    EXPECT_EQ(f.lines->count("reason=\"target_mismatch\""), 1u);
    EXPECT_EQ(f.lines->count("reason=\"noise_recv_failed\""), 1u);

    // A stream id beyond 32 bits gets no reply.
    Attempt d = attempt(kClient, s.key.public_key, client_payload(4294967296ull));
    {
      auto awaited_ = co_await hand_over(net, s, d, client_addr, client_addr, s.target);
      EXPECT_FALSE(awaited_);
    }
    EXPECT_EQ(f.lines->count("server: handshake reply failed", "remote Drift id out of u32 range"), 1u);

    // Payload errors are answered, with the error and without addresses.
    HandshakePayload no_drift = client_payload(1);
    no_drift.drift.reset();
    // Error 2 is expected for a payload of a later version, error 1 for a readable payload that
    // lacks its Drift part.
    for (uint64_t error : {2u, 1u}) {
      Attempt e = attempt(kClient, s.key.public_key, no_drift);
      if (error == 2) {  // a later version: only its number is read
        // `attempt` has already written a first message on the old state, and a handshake state
        // cannot write that message twice, so this one starts afresh.
        e.initiator = noise::HandshakeState::new_initiator(kClient, s.key.public_key);
        const std::vector<uint8_t> v2{0x02, 0x00, 0x00, 0x00};
        e.noise = e.initiator.write_raw(v2).value();
      }
      auto handed_ = co_await hand_over(net, s, e, client_addr, client_addr, s.target);
      auto answer = open_answer(e, handed_);
      CO_ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->error, error);
      EXPECT_TRUE(answer->addresses4.empty());
      // An error answer still has a Drift part, but with id 0: no stream was set up for this
      // client.
      EXPECT_EQ(answer->drift->id, 0u);
    }

    // A waiting client's repeat gets the identical answer.
    Attempt w = attempt(kClient, s.key.public_key, client_payload(77));
    auto first = co_await hand_over(net, s, w, client_addr, client_addr, s.target);
    auto second = co_await hand_over(net, s, w, client_addr, client_addr, s.target);
    CO_ASSERT_TRUE(first && second);
    // The whole encoded answer is compared, not just its Noise part: the second request must not
    // start a second handshake.
    EXPECT_EQ(*first, *second);
    auto m = messages::decode_handshake(*first).value();
    // The request was handed over as coming from a relay, so the answer is addressed back through
    // one and carries the client's address for it.
    EXPECT_EQ(m.mode, modes::FROM_SERVER);
    EXPECT_EQ(m.peer_address, client_addr);
  });
}

// The fixture's clock moves only when the test advances it, so the ten seconds are exact and take
// no real time.
TEST(ServerNetwork, SilentClientTimesOutAfterTenSeconds) {
  Fixture f;
  f.run([&](TestNet& net) -> asio::awaitable<void> {
    Server s = co_await listening_server(net, 1);
    const auto client = rpc::RpcHandle::of(net.nodes.back());
    auto socket = co_await rpc::handle_state::connection_socket(client);
    CO_ASSERT_TRUE(socket.has_value());
    Attempt a = stream_attempt(kClient, s.key.public_key, *socket);
    auto reply = co_await exchange(client, a, s.target, net.address(s.node));
    CO_ASSERT_TRUE(reply.has_value());
    // Connects the Drift stream but starts no secret stream on it, so the server waits for a
    // message that never comes.
    CO_ASSERT_TRUE(driftsock::connect(*a.stream, *socket, static_cast<uint32_t>(reply->drift->id),
                                      driftsock::SocketAddr::v4(127, 0, 0, 1, reply->addresses4.front().port)));
    auto bytes = driftsock::into_async(std::move(*a.stream));
    // The server's id message arrives: its deadline runs. The client says nothing.
    std::array<uint8_t, 256> buf{};
    // Must come before the clock is moved: an advance made before the server has set its deadline
    // would not count towards it.
    co_await bytes.async_read_some(asio::buffer(buf), asio::use_awaitable);
    f.clock->advance(9s);
    // The condition never holds, so this simply gives the server ample turns to log a timeout too
    // early. Without it the zero below would prove nothing.
    co_await until([] { return false; }, 5000);
    EXPECT_EQ(f.lines->count("server: secret stream timed out"), 0u);
    // 9 s + 1 s reaches the ten-second deadline exactly, so the timeout has to fire at the limit
    // and not only past it.
    f.clock->advance(1s);
    {
      auto awaited_ = co_await until([&] { return f.lines->count("server: secret stream timed out") == 1; });
      EXPECT_TRUE(awaited_);
    }
    EXPECT_FALSE(s.incoming.try_recv());
  });
}

// Nothing reads the incoming channel while the clients connect, so finished connections pile up in
// it until it is full.
TEST(ServerNetwork, SeventeenthWaitingConnectionIsDropped) {
  Fixture f;
  f.run([&](TestNet& net) -> asio::awaitable<void> {
    Server s = co_await listening_server(net, 1);
    const auto client = rpc::RpcHandle::of(net.nodes.back());
    auto socket = co_await rpc::handle_state::connection_socket(client);
    CO_ASSERT_TRUE(socket.has_value());
    // Keeps every client's stream alive until the end, so that no connection closes before the
    // queue is counted.
    std::vector<SecretStream> clients;
    for (int i = 0; i < 17; ++i) {
      Attempt a = stream_attempt(kClient, s.key.public_key, *socket);
      auto reply = co_await exchange(client, a, s.target, net.address(s.node));
      CO_ASSERT_TRUE(reply.has_value());
      auto cs = co_await client_secret_stream(a, *socket, *reply, reply->addresses4.front().port);
      CO_ASSERT_TRUE(cs.has_value());
      clients.push_back(std::move(*cs));
    }
    {
      // The client's side may finish before the server has handled its own, so the counts below
      // wait until the server has logged all 17 connections.
      auto awaited_ = co_await until([&] { return f.lines->count("server: connection socket") == 17; });
      EXPECT_TRUE(awaited_);
    }
    EXPECT_EQ(f.lines->count("server: incoming channel is full or closed, connection dropped"), 1u);
    size_t queued = 0;
    while (s.incoming.try_recv()) ++queued;
    // 17 connections less the one dropped leaves 16: the newcomer is discarded and those already
    // waiting stay.
    EXPECT_EQ(queued, 16u);
  });
}

TEST(ServerNetwork, BothBehindNatsGetAPuncherSocketToMeetOn) {
  Fixture f;
  f.run([&](TestNet& net) -> asio::awaitable<void> {
    server::ServerOptions options;
    // The test nodes are open, so the server is told to regard itself as behind a NAT; otherwise
    // it would not choose to punch.
    options.own_firewall_override = Firewall::Consistent;
    Server s = co_await listening_server(net, 1, std::move(options));
    auto ex = co_await asio::this_coro::executor;
    driftsock::DriftRuntime drift(ex, driftsock::Settings{});
    driftsock::DriftSocket socket = driftsock::create_socket(drift);
    // Port 0 lets the system choose a free port, which is read back below for use as the client's
    // address.
    CO_ASSERT_TRUE(driftsock::bind(socket, driftsock::SocketAddr::v4(127, 0, 0, 1, 0)));
    const uint16_t port = driftsock::local_addr(socket)->port;
    const Ipv4Peer client_addr{"127.0.0.1", port};

    // Firewall value 2 is what the server itself reports below under Firewall::Consistent, so both
    // sides claim the same kind of NAT.
    Attempt a = stream_attempt(kClient, s.key.public_key, socket, 2);
    auto slot = std::make_shared<peerdht::ReplySocketSlot>();
    // Node 0 plays the relay, and the client's real address goes in as the peer.
    auto handed_ = co_await hand_over(net, s, a, net.address(0), client_addr, s.target, slot);
    auto answer = open_answer(a, handed_);
    CO_ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->firewall, 2u);
    CO_ASSERT_TRUE(answer->holepunch.has_value());
    EXPECT_EQ(answer->holepunch->relays, s.relays);
    // The server leaves its puncher's socket in the slot given with the request; here it is taken
    // out to learn its port.
    auto reply_socket = slot->take();
    CO_ASSERT_TRUE(reply_socket.has_value());
    const uint16_t punch_port = driftsock::local_addr(*reply_socket)->port;
    CO_ASSERT_FALSE(answer->addresses4.empty());
    // The reply must offer the puncher's port and not that of the server's node, or the client
    // would send to a socket that is not punching.
    EXPECT_EQ(answer->addresses4.front().port, punch_port);
    EXPECT_NE(punch_port, net.address(1).port);

    // The client reaches the puncher's socket straight away: the waiting slot takes it.
    auto cs = co_await client_secret_stream(a, socket, *answer, punch_port);
    CO_ASSERT_TRUE(cs.has_value());
    auto incoming = co_await s.incoming.recv();
    CO_ASSERT_TRUE(incoming.has_value());
    co_await carries_both_ways(*cs, incoming->stream);
    EXPECT_EQ(f.lines->count("server: plan", "plan=2"), 1u);
    EXPECT_EQ(f.lines->count("server: connection socket", "punched=true"), 1u);
  });
}

// The server must not take just any packet that carries the right stream id: the sender's host has
// to be one it expects.
TEST(ServerNetwork, WaitingSlotIgnoresPacketsFromHostsTheClientDidNotName) {
  Fixture f;
  f.run([&](TestNet& net) -> asio::awaitable<void> {
    Server s = co_await listening_server(net, 1);
    auto ex = co_await asio::this_coro::executor;
    driftsock::DriftRuntime drift(ex, driftsock::Settings{});
    driftsock::DriftSocket socket = driftsock::create_socket(drift);
    CO_ASSERT_TRUE(driftsock::bind(socket, driftsock::SocketAddr::v4(127, 0, 0, 1, 0)));
    // The client names only a far-away host: its packets from 127.0.0.1 may not claim the slot.
    HandshakePayload payload = client_payload(driftsock::next_stream_id());
    payload.addresses4 = {Ipv4Peer{"20.0.0.7", 5000}};
    Attempt a = attempt(kClient, s.key.public_key, payload);
    a.stream_id = static_cast<uint32_t>(payload.drift->id);
    a.stream.emplace(driftsock::create_stream(a.stream_id));
    CO_ASSERT_TRUE(driftsock::register_(*a.stream, socket));
    const Ipv4Peer named{"20.0.0.7", 5000};
    // The relay reports the far host as the peer too, so neither the payload nor the relay
    // mentions 127.0.0.1.
    auto handed_ = co_await hand_over(net, s, a, net.address(0), named, s.target);
    auto answer = open_answer(a, handed_);
    CO_ASSERT_TRUE(answer.has_value());
    auto cs = co_await client_secret_stream(a, socket, *answer, answer->addresses4.front().port);
    // The client's side succeeds even though the server never takes the connection, so only the
    // server's log and its incoming channel can show that the slot stayed unclaimed.
    CO_ASSERT_TRUE(cs.has_value());
    co_await until([] { return false; }, 5000);
    EXPECT_EQ(f.lines->count("server: connection socket"), 0u);
    EXPECT_FALSE(s.incoming.try_recv());
  });
}

TEST(ServerNetwork, RelaysAreKeptFromListenUntilCloseWhichWithdrawsTheServer) {
  Fixture f;
  f.run([&](TestNet& net) -> asio::awaitable<void> {
    // The last argument leaves the server set up but not yet listening, so that its state before
    // the listen can be seen.
    Server s = co_await listening_server(net, 1, {}, false);
    const Ipv4Peer client_addr{"127.0.0.1", 4000};
    // Before the listen: no relays, and relays sent now are discarded.
    s.shared->commands.send(server::SetRelays{{HolepunchRelay{{"1.1.1.1", 1}, {"2.2.2.2", 2}}}});
    {
      // Asked over the same command channel as the SetRelays before it, so the empty list shows
      // that the command was dropped, not that it is still pending.
      auto awaited_ = co_await server::handle::current_relays(s.shared->commands);
      EXPECT_TRUE(awaited_.empty());
    }
    Attempt early = attempt(kClient, s.key.public_key, client_payload(1));
    {
      auto awaited_ = co_await hand_over(net, s, early, client_addr, client_addr, s.target);
      EXPECT_FALSE(awaited_);
    }
    EXPECT_EQ(f.lines->count("reason=\"not_listening\""), 1u);

    auto relays = co_await server::handle::listen(s.shared, s.key);
    CO_ASSERT_TRUE(relays.has_value());
    {
      auto awaited_ = co_await server::handle::current_relays(s.shared->commands);
      // The list returned by `listen` and the one the actor holds must agree, since clients are
      // given the actor's relays in the reply.
      EXPECT_EQ(awaited_, *relays);
    }
    EXPECT_EQ(s.shared->state(), server::ListenState::Listening);
    // A second listen must fail without disturbing the first, whose relays are still needed for
    // the close below.
    auto again = co_await server::handle::listen(s.shared, s.key);
    EXPECT_EQ(again.error().message(), PeerDhtError(PeerDhtError::AlreadyListening{}).message());

    co_await server::handle::close(*s.shared, s.key, *relays);
    // The lock is a temporary that lasts until the end of the full expression, so the table stays
    // locked during the lookup.
    EXPECT_FALSE(peerdht::router::get_fresh(s.shared->node.router->lock().table(), s.target, f.clock->now()));
    {
      auto awaited_ = co_await server::handle::current_relays(s.shared->commands);
      EXPECT_TRUE(awaited_.empty());
    }
    Attempt late = attempt(kClient, s.key.public_key, client_payload(1));
    {
      auto awaited_ = co_await hand_over(net, s, late, client_addr, client_addr, s.target);
      EXPECT_FALSE(awaited_);
    }
    // The second such line; the first came from the request before the listen.
    EXPECT_EQ(f.lines->count("reason=\"not_listening\""), 2u);
  });
}

// A listen whose first announce fails (its node is suspended) is undone by its guard: the target
// leaves the router, the actor is told to close everything (its relay list is absent again, where
// the listen left an empty one), and the server is idle, so that a later listen succeeds.
TEST(ServerNetwork, AListenWhoseAnnounceFailsIsUndoneAndMayBeTriedAgain) {
  Fixture f;
  f.run([&](TestNet& net) -> asio::awaitable<void> {
    Server s = co_await listening_server(net, 1, {}, false);
    const rpc::CommandSender node = rpc::RpcHandle::of(net.nodes[s.node]).commands;
    // Looks in the router anew on each call, so the same check serves after the failed listen and
    // after the successful one.
    const auto routed = [&] {
      return peerdht::router::get_fresh(s.shared->node.router->lock().table(), s.target, f.clock->now()).has_value();
    };
    // What the actor holds as its relay list: absent before Listen and after CloseAll.
    const auto relay_list = [&]() -> asio::awaitable<std::optional<std::vector<HolepunchRelay>>> {
      auto [tx, rx] = rt::oneshot<std::optional<std::vector<HolepunchRelay>>>();
      s.shared->commands.send(server::GetRelays{std::move(tx)});
      auto got = co_await rx.recv();
      co_return got ? std::move(*got) : std::nullopt;
    };

    // Sent before the listen starts, so that its first announce already meets a suspended node.
    node.send(rpc::cmd::Suspend{});
    auto failed = co_await server::handle::listen(s.shared, s.key);
    CO_ASSERT_FALSE(failed.has_value());
    // The node's error arrives wrapped in the server's error type, so the expected text is built
    // through the same nesting.
    EXPECT_EQ(failed.error().message(), PeerDhtError(NodeError(NodeError::Suspended{})).message());
    EXPECT_EQ(s.shared->state(), server::ListenState::Idle) << "the failed listen left its state behind";
    EXPECT_FALSE(routed()) << "the failed listen left its target in the router";
    {
      auto relays = co_await relay_list();
      EXPECT_FALSE(relays.has_value()) << "the actor was not told to close everything";
    }

    node.send(rpc::cmd::Resume{});
    auto again = co_await server::handle::listen(s.shared, s.key);
    // Written out instead of asserted so that the error's message gets into the test output before
    // the coroutine ends.
    if (!again) {
      ADD_FAILURE() << "the listen after the failed one failed: " << again.error().message();
      co_return;
    }
    EXPECT_EQ(s.shared->state(), server::ListenState::Listening);
    EXPECT_TRUE(routed());
    {
      auto relays = co_await relay_list();
      EXPECT_EQ(relays, std::optional(*again));
    }
    co_await server::handle::close(*s.shared, s.key, *again);
  });
}

// Unlike the test that hands its request to the channel, this one runs the client's real hole
// punch against the server, with the handshake going through the nodes.
TEST(ServerNetwork, TheClientsHolePunchMeetsTheServersAnswersAndPunch) {
  Fixture f;
  f.run([&](TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    server::ServerOptions options;
    options.own_firewall_override = Firewall::Consistent;
    Server s = co_await listening_server(net, 1, std::move(options));
    const size_t client_node = net.nodes.size() - 1;
    Ipv4Peer holder;
    for (const auto& r : s.relays)
      if (!(r.relay_address == net.address(s.node)) && !(r.relay_address == net.address(client_node)))
        holder = r.relay_address;
    CO_ASSERT_TRUE(holder.port != 0);
    const auto client = rpc::RpcHandle::of(net.nodes[client_node]);
    auto socket = co_await rpc::handle_state::connection_socket(client);
    CO_ASSERT_TRUE(socket.has_value());

    // A client behind a NAT that keeps its ports, through a node that holds the announcement:
    // both sides punch.
    Attempt a = stream_attempt(kClient, s.key.public_key, *socket, 2);
    auto reply = co_await exchange(client, a, s.target, holder);
    CO_ASSERT_TRUE(reply.has_value());
    CO_ASSERT_TRUE(reply->holepunch.has_value());
    CO_ASSERT_FALSE(reply->addresses4.empty());
    const uint16_t punch_port = reply->addresses4.front().port;

    driftsock::DriftRuntime drift(ex, driftsock::Settings{});
    peerdht::connect::holepunch::HolepunchInputs in{
        .veto = nullptr,
        .dht = handle_of(net, client_node),
        .handshake = a.initiator.finalize().value(),
        .server_payload = *reply,
        .relay_address = holder,
        .target = s.target,
        .server_address = net.address(s.node),
        .bind_args = holepuncher::BindArgs{socket_pool::SocketPool{"127.0.0.1"}, drift},
        .stream_id = a.stream_id,
    };
    // Runs as a task of its own because punching waits on the fixture's clock, which this
    // coroutine has to advance meanwhile.
    auto punching = rt::spawn(ex, peerdht::connect::holepunch::holepunch(std::move(in)));
    bool finished = false;
    // Alternates between letting the task run and moving the clock by 100 ms. At most 400 steps,
    // or 40 s of test time, so a punch that never ends fails the test instead of hanging it.
    for (int step = 0; step < 400 && !finished; ++step) {
      finished = co_await until([&] { return punching.is_finished(); }, 3000);
      if (!finished) f.clock->advance(100ms);
    }
    CO_ASSERT_TRUE(finished);
    auto outcome = co_await punching.join();
    // Two layers again: the first says whether the task delivered a result, the second whether the
    // punch succeeded.
    CO_ASSERT_TRUE(outcome.has_value());
    if (!outcome->has_value()) ADD_FAILURE() << (*outcome).error().message();
    CO_ASSERT_TRUE(outcome->has_value());
    const PunchOutcome& path = **outcome;
    // The punch must end at the port the handshake reply offered, the server's puncher socket, and
    // not at the server's node.
    EXPECT_EQ(path.address.port, punch_port);
    CO_ASSERT_TRUE(path.socket.has_value());
    EXPECT_GE(f.lines->count("server: plan", "plan=2"), 1u);

    // The punched socket reaches the server's puncher socket, where the client's stream is awaited;
    // the client's stream starts over on it (a registered stream does not move between sockets).
    a.stream.emplace(driftsock::create_stream(a.stream_id));
    auto cs = co_await client_secret_stream(a, *path.socket, *reply, punch_port);
    CO_ASSERT_TRUE(cs.has_value());
    auto incoming = co_await s.incoming.recv();
    CO_ASSERT_TRUE(incoming.has_value());
    co_await carries_both_ways(*cs, incoming->stream);
  });
}

}  // namespace
