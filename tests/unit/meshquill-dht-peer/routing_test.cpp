// PEER_HANDSHAKE and PEER_HOLEPUNCH routing: the decision table on its own, then crafted requests
// travelling through real nodes of a loopback test network to a server listening on one of them.

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/peerdht/node.hpp"
#include "meshquill-dht/peerdht/node_handshake.hpp"
#include "meshquill-dht/peerdht/node_holepunch.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/testnet.hpp"
#include "unit/meshquill-dht-rpc/io_fixture.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace routing_tests {

using namespace meshquill_dht;
using namespace meshquill_dht::peerdht;
using tidewisp::testing::TestNet;

// Four different addresses, so that an expected action shows which source a destination came from:
// kFrom sent the request, kRelay is what the router knows, kGiven is named inside a message, and
// kPeer is the far end a message carries along.
const Ipv4Peer kFrom{"10.0.0.1", 1000};
const Ipv4Peer kRelay{"10.0.0.2", 2000};
const Ipv4Peer kGiven{"10.0.0.3", 3000};
const Ipv4Peer kPeer{"10.0.0.4", 4000};
// Three targets that differ in their first byte. The fixture enters kLocal as served on this node
// and kAnnounced as reachable through kRelay, while kUnknown is never entered.
const Bytes32 kLocal{1};
const Bytes32 kAnnounced{2};
const Bytes32 kUnknown{3};
const std::vector<uint8_t> kNoise{9, 8, 7};

struct RouterFixture {
  Router router;
  // The same time serves for filling the router and for deciding, so entries have age 0 unless a
  // test passes a later one. No clock is read.
  rt::TimePoint now{std::chrono::hours(1)};
  RouterFixture() {
    router::insert_local(router, kLocal, now);
    router::learn_announcer(router, kAnnounced, kRelay, now);
  }
};

// Used for the inputs as well as for the values expected to be forwarded, so the table compares
// encoded bytes and a wrong mode or address in the output shows up. A message that cannot be
// encoded throws here and does not reach the comparison.
std::vector<uint8_t> hs(uint64_t mode, std::vector<uint8_t> noise, std::optional<Ipv4Peer> peer = std::nullopt,
                        std::optional<Ipv4Peer> relay = std::nullopt) {
  return messages::encode_handshake(HandshakeMessage{mode, std::move(noise), std::move(peer), std::move(relay)}).value();
}

using HsAction = node_handshake::RouteAction;

// The rows fix how the mode changes on the way: 0 leaves a relay as 2, 2 leaves a second relay as
// 3, and 1 goes back to the peer as 4. Modes 0, 2 and 3 are handled locally only where the target
// is local. Empty noise is accepted in mode 0 at the server's node but dropped when the message
// would have to travel.
TEST(HandshakeRouting, DecisionTable) {
  struct Case {
    const char* name;
    std::optional<Bytes32> target;
    std::vector<uint8_t> value;
    HsAction expected;
  };
  // Example: for kAnnounced, a mode 2 message with peer kPeer arrives from kFrom. It is sent to
  // kRelay as mode 3, keeps kPeer as the peer and gains kFrom as the relay address, so the server
  // can learn where the chain came from. In mode 0 it is the sender itself that is written as the
  // peer.
  const std::vector<Case> cases = {
      {"mode 0 at the server's node, even with empty noise", kLocal, hs(0, {}),
       node_handshake::HandleLocally{HandshakeMessage{0, {}, std::nullopt, std::nullopt}, 0}},
      {"mode 3 at the server's node", kLocal, hs(3, kNoise, kPeer, kGiven),
       node_handshake::HandleLocally{HandshakeMessage{3, kNoise, kPeer, kGiven}, 3}},
      {"mode 1 at the server's node", kLocal, hs(1, kNoise, kPeer), Drop{}},
      {"mode 4 at the server's node", kLocal, hs(4, kNoise, kPeer), Drop{}},
      {"mode 0 to the announcer", kAnnounced, hs(0, kNoise), ForwardRequest{hs(2, kNoise, kFrom), kRelay}},
      {"mode 0 with a relay address wins over the router", kAnnounced, hs(0, kNoise, std::nullopt, kGiven),
       ForwardRequest{hs(2, kNoise, kFrom), kGiven}},
      {"mode 0 with empty noise", kAnnounced, hs(0, {}), Drop{}},
      {"mode 0 for an unknown target", kUnknown, hs(0, kNoise), CloserNodes{}},
      {"mode 0 without a target", std::nullopt, hs(0, kNoise), CloserNodes{}},
      {"mode 1 goes back to the peer", kUnknown, hs(1, kNoise, kPeer), ReplyTo{hs(4, kNoise, kFrom), kPeer}},
      {"mode 1 without a peer address", kUnknown, hs(1, kNoise), Drop{}},
      {"mode 1 with empty noise", kUnknown, hs(1, {}, kPeer), Drop{}},
      {"mode 2 onward to the announcer", kAnnounced, hs(2, kNoise, kPeer),
       ForwardRequest{hs(3, kNoise, kPeer, kFrom), kRelay}},
      {"mode 2 without a peer address keeps it absent", kAnnounced, hs(2, kNoise),
       ForwardRequest{hs(3, kNoise, std::nullopt, kFrom), kRelay}},
      {"mode 2 for an unknown target", kUnknown, hs(2, kNoise, kPeer), Drop{}},
      {"mode 3 away from the server", kAnnounced, hs(3, kNoise, kPeer, kGiven), Drop{}},
      {"mode 7", kAnnounced, hs(7, kNoise), Drop{}},
      {"undecodable value", kAnnounced, {0xff}, Drop{}},
  };
  for (const auto& c : cases) {
    // A new router for each row, so that a lookup in one row cannot change what the next one
    // finds.
    RouterFixture f;
    auto got = node_handshake::decide(kFrom, c.target, c.value, f.router, f.now);
    // Drop is a decision like the others and comes back as a value. An error is kept for the cases
    // of the next test.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

// A request with no value at all is an error, unlike the undecodable value of the tables, which is
// a Drop. The handshake check on the poisoned router uses the arguments of a row that is otherwise
// forwarded, so only the poisoning can explain the refusal.
TEST(HandshakeRouting, NoValueOrPoisonedRouterIsRefused) {
  RouterFixture f;
  EXPECT_FALSE(node_handshake::decide(kFrom, kAnnounced, std::nullopt, f.router, f.now).has_value());
  EXPECT_FALSE(node_holepunch::decide(kFrom, kAnnounced, std::nullopt, f.router, f.now).has_value());
  f.router.lock().poison();
  EXPECT_FALSE(node_handshake::decide(kFrom, kAnnounced, hs(0, kNoise), f.router, f.now).has_value());
}

TEST(HandshakeRouting, StaleAnnouncementRoutesNowhere) {
  RouterFixture f;
  // An announced entry still counts at an age of exactly 1200 s, so one nanosecond more is the
  // first stale age. The outcome is then the same as for a target that was never known.
  const rt::TimePoint later = f.now + std::chrono::seconds(1200) + std::chrono::nanoseconds(1);
  auto got = node_handshake::decide(kFrom, kAnnounced, hs(0, kNoise), f.router, later);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, HsAction(CloserNodes{}));
}

// The id is always 77, in inputs and in expected outputs, so a route that changed it would fail
// the comparison.
std::vector<uint8_t> hp(uint64_t mode, std::vector<uint8_t> payload, std::optional<Ipv4Peer> peer = std::nullopt) {
  return messages::encode_holepunch(HolepunchMessage{mode, 77, std::move(payload), std::move(peer)}).value();
}

// Holepunch differs from handshake in several ways. An unknown target in mode 0 is dropped instead
// of answered with closer nodes, an empty payload is still forwarded, the server's node takes mode
// 2 but not mode 0 or 3, and mode 2 is not passed on to a further relay.
TEST(HolepunchRouting, DecisionTable) {
  using HpAction = node_holepunch::RouteAction;
  struct Case {
    const char* name;
    std::optional<Bytes32> target;
    std::vector<uint8_t> value;
    HpAction expected;
  };
  // Example: mode 0 for kLocal finds an entry, but a local entry has no relay address and the
  // message names none, so there is nowhere to send it and it is dropped. With kGiven in the
  // message, even kUnknown is forwarded, because that address needs no router entry.
  const std::vector<Case> cases = {
      {"mode 0 with a peer address and no router entry", kUnknown, hp(0, kNoise, kGiven),
       ForwardRequest{hp(2, kNoise, kFrom), kGiven}},
      {"mode 0 to the announcer", kAnnounced, hp(0, kNoise), ForwardRequest{hp(2, kNoise, kFrom), kRelay}},
      {"mode 0 with an empty payload", kAnnounced, hp(0, {}), ForwardRequest{hp(2, {}, kFrom), kRelay}},
      {"mode 0 where the only entry is local", kLocal, hp(0, kNoise), Drop{}},
      {"mode 0 for an unknown target", kUnknown, hp(0, kNoise), Drop{}},
      {"mode 1 goes back to the peer", kUnknown, hp(1, kNoise, kPeer), ReplyTo{hp(4, kNoise, kFrom), kPeer}},
      {"mode 1 without a peer address", kUnknown, hp(1, kNoise), Drop{}},
      {"mode 2 at the server's node", kLocal, hp(2, kNoise, kPeer),
       node_holepunch::HandleLocally{HolepunchMessage{2, 77, kNoise, kPeer}, kPeer}},
      {"mode 2 at the server's node without a peer", kLocal, hp(2, kNoise), Drop{}},
      {"mode 2 at a node with an announced entry", kAnnounced, hp(2, kNoise, kPeer), Drop{}},
      {"mode 3", kLocal, hp(3, kNoise, kPeer), Drop{}},
      {"undecodable value", kAnnounced, {0xff}, Drop{}},
  };
  for (const auto& c : cases) {
    RouterFixture f;
    auto got = node_holepunch::decide(kFrom, c.target, c.value, f.router, f.now);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

// ---- on the loopback network ----

constexpr size_t kNodes = 5;

// Runs the body between the start and the stop of a five-node network. A failed CO_ASSERT ends
// only the body's coroutine, so the network is still stopped afterwards. The single worker and the
// manual clock are shared by the nodes and the body.
template <class F>
void on_testnet(F body) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    const tidewisp::testing::TestNetOptions options{.nodes = kNodes, .host = "127.0.0.1"};
    TestNet net = co_await tidewisp::testing::start_testnet(options);
    co_await body(net);
    co_await tidewisp::testing::stop_testnet(net);
  }());
}

// What the stand-in server on a node saw.
struct Seen {
  // No test expects 99, so a server that was never reached fails the check on the mode instead of
  // passing by chance.
  uint64_t mode = 99;
  std::optional<Ipv4Peer> peer;
  HolepunchMessage holepunch;
};

// Answers the first request handed to the server listening on this node: a handshake with noise
// "answer" in the mode its inbound mode calls for, a holepunch with its payload reversed.
asio::awaitable<void> serve_once(LocalServerReceiver* rx, Seen* seen) {
  auto got = co_await rx->recv();
  // An empty result means that the channel closed without a request. The record then keeps its
  // initial values and no answer is sent.
  if (!got) co_return;
  if (auto* h = std::get_if<LocalHandshake>(&*got)) {
    seen->mode = h->mode;
    seen->peer = h->peer;
    // A client that came directly gets the final reply at once. For a relayed request (mode 2 or
    // 3) the answer is mode 1, which the relay then turns into the reply of mode 4.
    const uint64_t mode = h->mode == modes::FROM_CLIENT ? modes::REPLY : modes::FROM_SERVER;
    // The peer address must be returned as it came: the relay sends a mode 1 message on to the
    // address in it, and drops one that has none.
    const HandshakeMessage answer{mode, {'a', 'n', 's'}, h->peer, std::nullopt};
    h->reply.send(messages::encode_handshake(answer).value());
    co_return;
  }
  auto& p = std::get<LocalHolepunch>(*got);
  seen->mode = p.message.mode;
  seen->peer = p.peer;
  seen->holepunch = p.message;
  // Reversing the payload makes the answer differ from the request, so a node that merely echoed
  // the request would not pass.
  std::vector<uint8_t> reversed(p.message.payload.rbegin(), p.message.payload.rend());
  const HolepunchMessage answer{modes::FROM_SERVER, p.message.id, reversed, p.peer};
  p.reply.send(messages::encode_holepunch(answer).value());
}

// Sends one request from the node numbered client to the node numbered to, and to no other;
// further hops are up to the routers. The network and the target are taken by reference and must
// live until the call has been awaited, as they do where the tests await it at once.
asio::awaitable<rpc::FullResult> ask(const TestNet& net, size_t client, uint64_t command, const Bytes32& target,
                                     std::vector<uint8_t> value, size_t to) {
  rpc::RequestFields fields;
  fields.command = command;
  fields.target = target;
  fields.value = std::move(value);
  co_return co_await rpc::handle::request_to(rpc::RpcHandle::of(net.nodes.at(client)), std::move(fields),
                                             net.address(to));
}

size_t lines_with(const rpc_test::DiagCapture& capture, std::string_view a, std::string_view b) {
  size_t n = 0;
  // Both texts must be in the same line. The condition is a bool, so it adds 1 or 0.
  for (const auto& l : capture.lines) n += l.find(a) != std::string::npos && l.find(b) != std::string::npos;
  return n;
}

// Client 0 -> node 1 (knows the announcer: node 3) -> node 3, where the server listens; its answer
// goes back as mode 1 to node 1, which replies to the client's own request.
TEST(RoutingNetwork, HandshakeChainZeroTwoOneFourKeepsTheClientsTid) {
  // Declared outside the network run, so that the lines are counted after the nodes have stopped.
  rpc_test::DiagCapture capture;
  on_testnet([&](TestNet& net) -> asio::awaitable<void> {
    const Bytes32 target = crypto::hash32(std::array<uint8_t, 32>{5});
    // The time comes from the clock of the running executor, the manual one set in on_testnet.
    // Entries stamped from another clock could look stale to the nodes.
    const auto now = rt::clock_of(co_await asio::this_coro::executor).now();
    // Node 1 gets only the way to the announcer, and only node 3 is local. Without this entry node
    // 1 would have no route for the target and would offer closer nodes instead of forwarding.
    router::learn_announcer(*net.services[1].router, target, net.address(3), now);
    router::insert_local(*net.services[3].router, target, now);
    Seen seen;
    auto ex = co_await asio::this_coro::executor;
    // The server has to run beside the request: ask ends only when an answer has come back, and
    // that answer is made here.
    auto server = spawn_unit::spawn_on(ex, serve_once(&*net.services[3].local_requests, &seen));

    auto result = co_await ask(net, 0, commands::PEER_HANDSHAKE, target, hs(0, kNoise), 1);
    CO_ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->response.error, 0u);
    CO_ASSERT_TRUE(result->response.value.has_value());
    const auto reply = messages::decode_handshake(*result->response.value).value();
    // The client sent mode 0 and gets mode 4. In between, node 1 forwarded it as mode 2, the
    // server answered with mode 1, and node 1 rewrote that as the reply.
    EXPECT_EQ(reply.mode, modes::REPLY);
    EXPECT_EQ(reply.noise, (std::vector<uint8_t>{'a', 'n', 's'}));
    CO_ASSERT_TRUE(reply.peer_address.has_value());
    EXPECT_EQ(reply.peer_address->host, "127.0.0.1");  // the server's node as node 1 saw it
    EXPECT_EQ(seen.mode, modes::FROM_RELAY);
    CO_ASSERT_TRUE(seen.peer.has_value());
    EXPECT_EQ(seen.peer->host, "127.0.0.1");  // the client as node 1 saw it
    co_await server.join();
  });
  // The three counts follow the chain: one forward at node 1, one local handling at node 3 of a
  // mode 2 message, one reply at node 1. Exactly one of each also rules out a repeated request.
  EXPECT_EQ(lines_with(capture, "handshake FORWARD_REQUEST — tid-preserved relay", "from=\"127.0.0.1:"), 1u);
  EXPECT_EQ(lines_with(capture, "handshake HANDLE_LOCALLY", "inbound_mode=2"), 1u);
  EXPECT_EQ(lines_with(capture, "handshake REPLY_TO — finalise tid-preserved chain", "to=\"127.0.0.1:"), 1u);
  EXPECT_EQ(capture.count("handshake DROP"), 0u);
}

// Client 0 -> node 1 -> node 2 (a second relay) -> node 3 as mode 3, whose server answers to the
// first relay named in the message, which replies to the client.
TEST(RoutingNetwork, HandshakeThroughASecondRelayReachesTheServerAsModeThree) {
  rpc_test::DiagCapture capture;
  on_testnet([&](TestNet& net) -> asio::awaitable<void> {
    const Bytes32 target = crypto::hash32(std::array<uint8_t, 32>{6});
    const auto now = rt::clock_of(co_await asio::this_coro::executor).now();
    // The two entries form the path: node 1 believes that node 2 is the announcer, and node 2
    // points on to node 3. An entry for node 3 at node 1 would skip the second relay and give mode
    // 2 at the server.
    router::learn_announcer(*net.services[1].router, target, net.address(2), now);
    router::learn_announcer(*net.services[2].router, target, net.address(3), now);
    router::insert_local(*net.services[3].router, target, now);
    Seen seen;
    auto ex = co_await asio::this_coro::executor;
    auto server = spawn_unit::spawn_on(ex, serve_once(&*net.services[3].local_requests, &seen));

    auto result = co_await ask(net, 0, commands::PEER_HANDSHAKE, target, hs(0, kNoise), 1);
    CO_ASSERT_TRUE(result.has_value());
    CO_ASSERT_TRUE(result->response.value.has_value());
    const auto reply = messages::decode_handshake(*result->response.value).value();
    EXPECT_EQ(reply.mode, modes::REPLY);
    EXPECT_EQ(reply.noise, (std::vector<uint8_t>{'a', 'n', 's'}));
    EXPECT_EQ(seen.mode, modes::FROM_SECOND_RELAY);
    co_await server.join();
  });
  // Two forwards, 0 to 2 at node 1 and 2 to 3 at node 2, but a single reply step below: the answer
  // does not pass through node 2 on its way back.
  EXPECT_EQ(capture.count("handshake FORWARD_REQUEST — tid-preserved relay"), 2u);
  EXPECT_EQ(lines_with(capture, "handshake HANDLE_LOCALLY", "inbound_mode=3"), 1u);
  EXPECT_EQ(capture.count("handshake REPLY_TO — finalise tid-preserved chain"), 1u);
}

// The server's node answers a client that came straight to it, as the response itself.
TEST(RoutingNetwork, HandshakeStraightToTheServersNodeIsAnsweredDirectly) {
  on_testnet([&](TestNet& net) -> asio::awaitable<void> {
    const Bytes32 target = crypto::hash32(std::array<uint8_t, 32>{7});
    const auto now = rt::clock_of(co_await asio::this_coro::executor).now();
    // Only the server's node knows the target, and the request is sent to that node, so no relay
    // takes part.
    router::insert_local(*net.services[3].router, target, now);
    Seen seen;
    auto ex = co_await asio::this_coro::executor;
    auto server = spawn_unit::spawn_on(ex, serve_once(&*net.services[3].local_requests, &seen));
    auto result = co_await ask(net, 0, commands::PEER_HANDSHAKE, target, hs(0, kNoise), 3);
    CO_ASSERT_TRUE(result.has_value());
    CO_ASSERT_TRUE(result->response.value.has_value());
    // The server itself wrote this mode, because it saw a request straight from a client. No node
    // had to rewrite it.
    EXPECT_EQ(messages::decode_handshake(*result->response.value).value().mode, modes::REPLY);
    EXPECT_EQ(seen.mode, modes::FROM_CLIENT);
    // It is a relay that fills in the peer address, so on a direct request it stays empty.
    EXPECT_FALSE(seen.peer.has_value());
    co_await server.join();
  });
}

// A server that drops its answer slot: error 1. No server reading and the channel closed: an
// answer without value.
TEST(RoutingNetwork, AVanishedServerGivesErrorOneAndNoServerGivesNoValue) {
  on_testnet([&](TestNet& net) -> asio::awaitable<void> {
    const Bytes32 target = crypto::hash32(std::array<uint8_t, 32>{8});
    const auto now = rt::clock_of(co_await asio::this_coro::executor).now();
    router::insert_local(*net.services[3].router, target, now);
    auto ex = co_await asio::this_coro::executor;
    // The receiver is passed as an argument and not captured. The lambda object is a temporary
    // that is gone before the coroutine ends, so a capture would be left dangling, while a
    // parameter is kept in the coroutine's frame.
    auto dropper = spawn_unit::spawn_on(ex, [](LocalServerReceiver* rx) -> asio::awaitable<void> {
      auto got = co_await rx->recv();  // and let the answer slot go
    }(&*net.services[3].local_requests));
    auto dropped = co_await ask(net, 0, commands::PEER_HANDSHAKE, target, hs(0, kNoise), 3);
    CO_ASSERT_TRUE(dropped.has_value());
    // The client gets a response with error 1, so a server that gives up is told apart from a node
    // without one, which is tested next.
    EXPECT_EQ(dropped->response.error, 1u);
    co_await dropper.join();

    // Allowed only after the join above, since the dropper held a pointer to the receiver that is
    // destroyed here. The router entry stays, so the node still takes the target for local.
    net.services[3].local_requests.reset();
    auto none = co_await ask(net, 0, commands::PEER_HANDSHAKE, target, hs(0, kNoise), 3);
    CO_ASSERT_TRUE(none.has_value());
    // Error 0 with no value: the request was answered, but there was nobody to produce a
    // handshake.
    EXPECT_EQ(none->response.error, 0u);
    EXPECT_FALSE(none->response.value.has_value());
  });
}

// Client 0 -> node 1 -> node 3 (server) -> back to node 1 -> client, id and payload unchanged.
TEST(RoutingNetwork, HolepunchRoundTripPassesIdAndPayloadThrough) {
  rpc_test::DiagCapture capture;
  on_testnet([&](TestNet& net) -> asio::awaitable<void> {
    const Bytes32 target = crypto::hash32(std::array<uint8_t, 32>{9});
    const auto now = rt::clock_of(co_await asio::this_coro::executor).now();
    // The same layout as in the first handshake test: node 1 knows the announcer, node 3 is local.
    router::learn_announcer(*net.services[1].router, target, net.address(3), now);
    router::insert_local(*net.services[3].router, target, now);
    Seen seen;
    auto ex = co_await asio::this_coro::executor;
    auto server = spawn_unit::spawn_on(ex, serve_once(&*net.services[3].local_requests, &seen));

    const std::vector<uint8_t> payload{1, 2, 3, 4, 5};
    auto result = co_await ask(net, 0, commands::PEER_HOLEPUNCH, target, hp(0, payload), 1);
    CO_ASSERT_TRUE(result.has_value());
    CO_ASSERT_TRUE(result->response.value.has_value());
    const auto reply = messages::decode_holepunch(*result->response.value).value();
    // For a holepunch the server writes mode 1 in each case, so the final mode 4 can only come
    // from node 1's rewrite.
    EXPECT_EQ(reply.mode, modes::REPLY);
    EXPECT_EQ(reply.id, 77u);
    // The client sent 1 to 5 and gets them back reversed. Together with the unreversed payload
    // recorded by the server, this shows that neither direction altered the bytes.
    EXPECT_EQ(reply.payload, (std::vector<uint8_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(seen.holepunch.id, 77u);
    EXPECT_EQ(seen.holepunch.payload, payload);
    EXPECT_EQ(seen.mode, modes::FROM_RELAY);
    co_await server.join();
  });
  EXPECT_EQ(capture.count("holepunch FORWARD_REQUEST — tid-preserved relay"), 1u);
  // The text looked for is the start of a printed peer address, so the log line must show the peer
  // that node 1 filled in.
  EXPECT_EQ(lines_with(capture, "holepunch HANDLE_LOCALLY", "Ipv4Peer { host: "), 1u);
  EXPECT_EQ(capture.count("holepunch REPLY_TO — finalise tid-preserved chain"), 1u);
}

}  // namespace routing_tests
