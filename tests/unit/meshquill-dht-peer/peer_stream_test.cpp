// Opening the encrypted stream to a peer: the check of the peer's stream coordinates, and a whole
// connection between two nodes of a loopback test network, from the Noise handshake carried by
// PEER_HANDSHAKE to data going both ways.

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/noise.hpp"
#include "meshquill-dht/peerdht/handle.hpp"
#include "meshquill-dht/peerdht/node.hpp"
#include "meshquill-dht/peerdht/stream.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "support/testnet.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace peer_stream_tests {

using namespace meshquill_dht;
using namespace meshquill_dht::peerdht;
using tidewisp::testing::TestNet;

// The table pairs a peer with the start of the error it must give. Ids up to and including
// 0xffffffff fit the 32-bit remote id, and 0x100000000 is the first that does not. The last two
// rows show that the host must be a dotted IPv4 address: a name is not resolved, and IPv6 is
// refused.
TEST(PeerStream, TheRemoteTargetIsCheckedFirst) {
  struct Case {
    const char* name;
    stream::PeerTarget peer;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"no Drift part", {{"127.0.0.1", 9}, std::nullopt}, "no remote Drift info"},
      {"largest id", {{"127.0.0.1", 9}, DriftInfo{.id = 0xffffffffull}}, ""},
      {"id past 32 bits", {{"127.0.0.1", 9}, DriftInfo{.id = 0x100000000ull}}, "remote Drift id out of u32 range"},
      {"a name", {{"localhost", 9}, DriftInfo{.id = 1}}, "invalid address: "},
      {"IPv6", {{"[::1]", 9}, DriftInfo{.id = 1}}, "invalid address: "},
  };
  for (const auto& c : cases) {
    auto got = stream::remote_drift_target(c.peer);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name;
      // Only one row is accepted, so its expected id and address are written here instead of in
      // the table. A second accepted row would need columns of its own.
      EXPECT_EQ(got->remote_id, 0xffffffffu);
      EXPECT_EQ(got->address, driftsock::SocketAddr::v4(127, 0, 0, 1, 9));
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    // Searching backwards from position 0 can match only at the very start, so 0 means that the
    // message begins with the expected text. What follows the prefix is left open.
    EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << c.name << ": " << got.error();
    // For the address rows the message must be longer than the prefix, so some detail has to
    // follow the colon. For the other rows this only asks for a message that is not empty.
    EXPECT_GT(got.error().size(), c.error == "invalid address: " ? c.error.size() : 0) << c.name;
  }
}

// Builds the handle from the parts that belong to one node: its RPC side, its router and its local
// service. An index past the last node throws from at() instead of reading out of range.
PeerDhtHandle handle_of(const TestNet& net, size_t i) {
  return PeerDhtHandle{rpc::RpcHandle::of(net.nodes.at(i)), net.services.at(i).router, net.services.at(i).local};
}

// Both sides use this payload, each with its own stream id. The id must be the one under which
// that side really opens its stream, since the other side takes it from here as the remote id. The
// secret stream info is present but holds only defaults.
HandshakePayload payload_with_stream(uint32_t id) {
  HandshakePayload p;
  p.firewall = 1;
  p.drift = DriftInfo{.id = id};
  p.secret_stream = SecretStreamInfo{};
  return p;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Result of serve_one, written through a pointer into the test's own frame. The test may read it
// only after joining the task, and it checks both members: an empty failure and a stream that is
// set.
struct ServerEnd {
  std::optional<stream::PeerStream> stream;
  std::string failure;
};

// The stand-in for a server listening on a node: answers the first handshake handed to it with
// the second Noise message naming its own stream, and once `go` fires (the client's stream is
// open) connects that stream to the client's.
asio::awaitable<void> serve_one(LocalServerReceiver* requests, PeerDhtHandle dht, KeyPair key_pair,
                                driftsock::DriftRuntime runtime, rt::OneshotReceiver<bool> go, ServerEnd* out) {
  auto got = co_await requests->recv();
  if (!got || !std::holds_alternative<LocalHandshake>(*got)) {
    out->failure = "no handshake";
    co_return;
  }
  auto& request = std::get<LocalHandshake>(*got);
  // The responder has to read the client's message before it can write its own. The payload it
  // gets from that read tells the server which stream id the client will use.
  auto noise = noise::HandshakeState::new_responder(key_pair);
  auto client = noise::read_message(noise, request.message.noise);
  auto socket = co_await handle::connection_socket(dht);
  // The id 2002 appears again in the answer's payload below. The two must stay equal, or the
  // client would address a stream that does not exist here.
  auto created = driftsock::create_stream(runtime, 2002);
  if (!client || !socket || !created) {
    out->failure = "handshake or stream";
    co_return;
  }
  // Registered before the answer leaves, so that the client's first packets wait for it.
  if (!driftsock::register_(*created, *socket)) out->failure = "register";
  auto answer = noise::write_message(noise, payload_with_stream(2002));
  // Keys can be taken only when both messages have passed. That point comes after the write for
  // the responder and after the read for the initiator.
  auto keys = noise.finalize();
  if (!answer || !keys) {
    out->failure = "answer";
    co_return;
  }
  const HandshakeMessage reply{modes::REPLY, std::move(*answer), request.peer, std::nullopt};
  // This completes the client's pending PEER_HANDSHAKE request. It must come before the wait on
  // the next line: the client fires that signal only after it has this answer and has opened its
  // stream, so with the order swapped both sides would wait for each other.
  request.reply.send(messages::encode_handshake(reply).value());
  co_await go.recv();
  // The address is where the request came from, and the id is the one in the client's Noise
  // payload (1001 in this test).
  const stream::PeerTarget to_client{request.from, client->drift};
  const driftsock::StreamOptions options;
  // The stream and the socket are moved in, so neither may be used here afterwards, whether the
  // call succeeds or fails.
  auto opened = co_await stream::establish_secret_stream(std::move(*created), std::move(*socket), to_client, options,
                                                         *keys);
  if (!opened) {
    out->failure = opened.error().message();
    co_return;
  }
  out->stream.emplace(std::move(*opened));
}

TEST(PeerStream, ANoiseHandshakeBetweenTwoNodesOpensAStreamThatCarriesDataBothWays) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    // Node 0 acts as the client and node 2 as the server. Node 1 takes no part, because the
    // request goes straight to node 2.
    const tidewisp::testing::TestNetOptions options{.nodes = 3, .host = "127.0.0.1"};
    TestNet net = co_await tidewisp::testing::start_testnet(options);
    auto ex = co_await asio::this_coro::executor;
    const driftsock::DriftRuntime drift(ex, driftsock::Settings{});
    const KeyPair server_keys = KeyPair::from_seed(std::array<uint8_t, 32>{31});
    const KeyPair client_keys = KeyPair::from_seed(std::array<uint8_t, 32>{32});
    // The target is the hash of the server's public key. The router entry and the request must
    // both use it, since node 2 matches them by this value.
    const Bytes32 target = crypto::hash32(server_keys.public_key);
    // The local entry makes node 2 hand the handshake to its own server. Without it the node would
    // treat the target as one it has to route elsewhere.
    router::insert_local(*net.services[2].router, target, clock->now());

    auto [go_tx, go_rx] = rt::oneshot<bool>();
    ServerEnd server;
    // Started before the request is sent, because the request ends only when this task has
    // answered. The task holds pointers to the node's receiver and to server, so both must outlive
    // it; the join below sees to that.
    auto serving = spawn_unit::spawn_on(ex, serve_one(&*net.services[2].local_requests, handle_of(net, 2), server_keys,
                                                      drift, std::move(go_rx), &server));

    // The client's first message, with the stream id it will use, to the server's node.
    auto noise = noise::HandshakeState::new_initiator(client_keys, server_keys.public_key);
    auto first = noise::write_message(noise, payload_with_stream(1001));
    // The CO_ASSERT macros stand in for the ASSERT macros of gtest, which leave with a plain
    // return that a coroutine does not allow.
    CO_ASSERT_TRUE(first.has_value());
    rpc::RequestFields fields;
    fields.command = commands::PEER_HANDSHAKE;
    fields.target = target;
    // The peer and relay addresses stay empty: a client sends neither when it comes straight to
    // the server's node.
    fields.value = messages::encode_handshake(HandshakeMessage{modes::FROM_CLIENT, *first, {}, {}}).value();
    auto response = co_await rpc::handle::request_to(handle_of(net, 0).rpc, std::move(fields), net.address(2));
    CO_ASSERT_TRUE(response.has_value());
    CO_ASSERT_TRUE(response->response.value.has_value());
    auto reply = messages::decode_handshake(*response->response.value);
    CO_ASSERT_TRUE(reply.has_value());
    // Reading the answer gives the server's payload, with stream id 2002, and ends the initiator's
    // part, so the keys can be taken next.
    auto server_payload = noise::read_message(noise, reply->noise);
    CO_ASSERT_TRUE(server_payload.has_value());
    auto keys = noise.finalize();
    CO_ASSERT_TRUE(keys.has_value());

    auto socket = co_await handle::connection_socket(handle_of(net, 0));
    CO_ASSERT_TRUE(socket.has_value());
    const stream::PeerTarget to_server{net.address(2), server_payload->drift};
    const driftsock::StreamOptions stream_options;
    // The id 1001 repeats the one sent in the first message. The socket is passed without a move
    // so that it can be compared with the one in the result.
    auto client = co_await stream::open_drift_stream(drift, *socket, 1001, to_server, stream_options, *keys);
    // Reports the error text first, since the assertion on the next line ends the coroutine and
    // would show only that there was no value.
    if (!client) ADD_FAILURE() << client.error().message();
    CO_ASSERT_TRUE(client.has_value());
    EXPECT_TRUE(client->socket == *socket);  // the given socket is used, none is bound
    go_tx.send(true);
    // The server fills its result from another task, so nothing may be read from it before this
    // join.
    co_await serving.join();
    EXPECT_EQ(server.failure, "");
    CO_ASSERT_TRUE(server.stream.has_value());

    // Each end must name the other's static key, which shows that the keys of the Noise handshake
    // reached the stream. Equal handshake hashes show that both ends went through the same
    // exchange.
    EXPECT_EQ(client->stream.remote_public_key(), server_keys.public_key);
    EXPECT_EQ(server.stream->stream.remote_public_key(), client_keys.public_key);
    EXPECT_EQ(client->stream.handshake_hash(), server.stream->stream.handshake_hash());

    const auto hello = bytes_of("hello from the client");
    const auto answer = bytes_of("and back from the server");
    auto sent = co_await client->stream.send(hello);
    CO_ASSERT_TRUE(sent.has_value());
    auto heard = co_await server.stream->stream.recv();
    // Two layers are checked: the outer one says that the read did not fail, the inner one that it
    // brought a message.
    CO_ASSERT_TRUE(heard.has_value() && heard->has_value());
    EXPECT_EQ(**heard, hello);
    auto answered = co_await server.stream->stream.send(answer);
    CO_ASSERT_TRUE(answered.has_value());
    auto back = co_await client->stream.recv();
    CO_ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ(**back, answer);

    { auto gone = std::move(*client); }
    // Both ends are gone before the network stops. The client's was moved into a scope that closed
    // at once, and the server's is reset here; their sockets were obtained through the nodes'
    // handles.
    server.stream.reset();
    co_await tidewisp::testing::stop_testnet(net);
  }());
}

TEST(PeerStream, APeerWithoutAStreamFailsBeforeAnythingIsMade) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
  runtime.block_on([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const driftsock::DriftRuntime drift(ex, driftsock::Settings{});
    const stream::PeerTarget no_stream{{"127.0.0.1", 9}, std::nullopt};
    const driftsock::StreamOptions options;
    const HandshakeResult keys;
    // No socket is given and the keys are only defaults, yet the error is about the missing stream
    // info. So the peer's coordinates are checked before either of them matters.
    auto opened = co_await stream::open_drift_stream(drift, std::nullopt, 5, no_stream, options, keys);
    CO_ASSERT_FALSE(opened.has_value());
    // The text after the colon is the one remote_drift_target gives for the same peer in the table
    // above, with the stream error's own prefix in front.
    EXPECT_EQ(opened.error().message(), "stream establishment failed: no remote Drift info");
  }());
}

}  // namespace peer_stream_tests
