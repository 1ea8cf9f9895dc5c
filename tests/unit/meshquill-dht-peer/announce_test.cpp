// Announcing a server's target on a loopback test network and withdrawing it again, and against
// scripted nodes whose answers pick the announcement's edge cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/peer.hpp"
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

// Runs body against a fresh test network on a single-worker runtime whose clock stands still
// unless body advances it. The network is stopped after body returns, also when a CO_ASSERT ends
// body early, because that leaves just the inner coroutine.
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
  // The RPC handle, router and local part must come from the same index, or the handle would mix
  // two nodes. at() throws for an index outside the network.
  return PeerDhtHandle{rpc::RpcHandle::of(net.nodes.at(i)), net.services.at(i).router, net.services.at(i).local};
}

// Asks node, from the given client, for the announcement of target. False covers both an answer
// without a value and a request that failed.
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
    // A seed of one chosen byte followed by zeros gives the same key pair, and so the same target,
    // in each run.
    const KeyPair server = KeyPair::from_seed(std::array<uint8_t, 32>{11});
    const Bytes32 target = crypto::hash32(server.public_key);
    const PeerDhtHandle dht = handle_of(net, 0);

    auto outcome = co_await announce::announce(dht, target, server);
    CO_ASSERT_TRUE(outcome.has_value());
    // closest lists more nodes than were announced to, since announced stops at three.
    EXPECT_GT(outcome->closest.size(), 3u);
    CO_ASSERT_EQ(outcome->announced.size(), 3u);
    for (const auto& relay : outcome->announced) {
      EXPECT_EQ(relay.peer_address, net.address(0));  // how each node sees the announcer
      // Asked from node 1, so the proof is the relay's own answer and not something the announcer
      // remembers.
      EXPECT_TRUE(co_await holds_server(net, 1, target, relay.relay_address));
    }
    // The first three replies with a token got it, in reply order.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(outcome->announced[i].relay_address, outcome->closest[i]);

    std::vector<Ipv4Peer> nodes;
    for (const auto& relay : outcome->announced) nodes.push_back(relay.relay_address);
    co_await unannounce::unannounce(dht, server, nodes, target);
    for (const auto& node : nodes) EXPECT_FALSE(co_await holds_server(net, 1, target, node));
  });
  // capture outlives the network, so the counts cover the whole run. Exactly three ANNOUNCE lines
  // also show that withdrawing sent no further ones.
  EXPECT_EQ(capture.count("announce: ANNOUNCE sent"), 3u);
  EXPECT_EQ(capture.count("accepted=true"), 3u);
  EXPECT_EQ(capture.count("relays_accepted=3"), 1u);
  EXPECT_EQ(capture.count("announce done with no relays accepted"), 0u);
}

TEST(Announce, AGoneNodeFailsWithTheDhtErrorAndAnEmptyListReturnsAtOnce) {
  on_testnet(3, [&](TestNet& net, rt::TestClock&) -> asio::awaitable<void> {
    const KeyPair server = KeyPair::from_seed(std::array<uint8_t, 32>{12});
    const Bytes32 target = crypto::hash32(server.public_key);
    // The clock stands still in this test, so a call that waited for a timer would hang here.
    co_await unannounce::unannounce(handle_of(net, 0), server, {}, target);
    PeerDhtHandle gone = handle_of(net, 0);
    // Clears the sender in this copy of the handle. The node itself keeps running, so the network
    // can still be stopped normally.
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
    // Equal ports show that a second call leads to the same bound port instead of binding a new
    // one.
    EXPECT_EQ(addr_a->port, addr_b->port);
    auto firewall = co_await handle::firewall(dht);
    CO_ASSERT_TRUE(firewall.has_value());
    // Firewall codes run from 0 to 3; which of them the node reports is left open.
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

// Parameters are taken by value because the spawned coroutine may run after the caller's
// temporaries are gone. done is a plain pointer, so the caller has to keep the flag alive until
// the task is joined.
asio::awaitable<void> unannounce_then(PeerDhtHandle dht, KeyPair kp, Ipv4Peer node, Bytes32 target, bool* done) {
  std::vector<Ipv4Peer> nodes;
  nodes.push_back(std::move(node));
  co_await unannounce::unannounce(std::move(dht), std::move(kp), std::move(nodes), target);
  *done = true;
}

TEST(Unannounce, ASilentNodeIsCutOffAtTheDeadline) {
  on_testnet(3, [&](TestNet& net, rt::TestClock& clock) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Bound but not read: datagrams to it are taken by the system and get no reply, where a closed
    // port could bring back an error.
    asio::ip::udp::socket silent(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const Ipv4Peer silent_node{"127.0.0.1", silent.local_endpoint().port()};
    const KeyPair server = KeyPair::from_seed(std::array<uint8_t, 32>{13});
    const Bytes32 target = crypto::hash32(server.public_key);
    const auto start = clock.now();
    bool done = false;
    auto task = spawn_unit::spawn_on(ex, unannounce_then(handle_of(net, 0), server, silent_node, target, &done));
    // Time moves a millisecond at a time, with the runtime's queue run in between.
    while (!done && clock.now() - start < 3s) {
      // One post lets the work already queued run. An exchange takes several such hops through
      // sockets and coroutines, hence twenty rounds before time moves.
      for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
      // Time stops as soon as the call is done, so the elapsed time checked below is that of the
      // call.
      if (!done) clock.advance(1ms);
    }
    co_await task.join();
    EXPECT_TRUE(done);
    // The deadline is 1,500 ms; the 10 ms above it allow for the steps between the timer firing
    // and the flag being set.
    EXPECT_GE(clock.now() - start, rt::Duration(1500ms));
    EXPECT_LE(clock.now() - start, rt::Duration(1510ms));
  });
}

// ---- against scripted nodes ----

// A DHT node on loopback that answers every request at once with its own id, except as scripted.
struct ScriptedNode {
  // Accept answers without an error, Refuse answers with one, and Silent notes the request but
  // sends nothing.
  enum class Announce { Accept, Refuse, Silent };
  asio::ip::udp::socket sock;
  bool token = true;         // hand out a token
  bool show_to = true;       // tell LOOKUP askers their address
  Announce announce = Announce::Accept;
  bool find_peer_value = true;  // FIND_PEER: "I hold the announcement"
  // A set, so a request sent again under the same transaction id counts once.
  std::set<uint16_t> announces;    // transaction ids of the ANNOUNCE requests seen
  std::set<uint16_t> unannounces;

  // Port 0 lets the system choose, so the ids, which are derived from the address, differ between
  // runs; with_scripted sorts the nodes to give them fixed roles.
  explicit ScriptedNode(const asio::any_io_executor& ex)
      : sock(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  Ipv4Peer address() const { return {"127.0.0.1", sock.local_endpoint().port()}; }
  Bytes32 id() const { return peer::node_id(address()); }
};

// Loops until the socket is closed, which makes the receive fail and the coroutine return. node is
// a raw pointer and has to stay alive until this task is joined.
asio::awaitable<void> serve(ScriptedNode* node) {
  std::array<uint8_t, 2048> buf;
  asio::ip::udp::endpoint from;
  for (;;) {
    // as_tuple turns errors into values, so closing the socket ends the loop without an exception.
    auto [ec, n] = co_await node->sock.async_receive_from(asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto decoded = messages::decode_message(std::span<const uint8_t>(buf.data(), n));
    if (!decoded || !std::holds_alternative<RpcRequest>(*decoded)) continue;
    const auto& request = std::get<RpcRequest>(*decoded);
    RpcResponse response;
    response.tid = request.tid;
    // Tells the asker its own address as seen from here, which the announcer records as
    // peer_address.
    response.to = Ipv4Peer{from.address().to_string(), from.port()};
    response.id = node->id();
    if (node->token) response.token = Bytes32{0x70, 0x6b};
    // Internal commands have numbers of their own that may equal those tested below; mapping them
    // to the largest value keeps them from matching.
    const uint64_t command = request.internal ? ~0ull : request.command;
    // An all-zero address leaves the announcer nothing to record, although its ANNOUNCE can still
    // be accepted.
    if (command == commands::LOOKUP && !node->show_to) response.to = Ipv4Peer{"0.0.0.0", 0};
    // The presence of a value is the signal here, not its content.
    if (command == commands::FIND_PEER && node->find_peer_value) response.value = std::vector<uint8_t>(32, 1);
    if (command == commands::UNANNOUNCE) node->unannounces.insert(request.tid);
    if (command == commands::ANNOUNCE) {
      // Recorded before the script is applied, so silent and refusing nodes show up as asked too.
      node->announces.insert(request.tid);
      if (node->announce == ScriptedNode::Announce::Silent) continue;
      if (node->announce == ScriptedNode::Announce::Refuse) response.error = 1;
    }
    const auto bytes = messages::encode_response(response).value();
    auto [sent, k] = co_await node->sock.async_send_to(asio::buffer(bytes), from, asio::experimental::as_tuple(asio::use_awaitable));
    (void)sent;
    (void)k;
  }
}

// Runs `work` while time moves a millisecond at a time, with the runtime's queue run in between;
// gives up after `limit` of test time.
template <class T>
asio::awaitable<std::optional<T>> drive(rt::TestClock& clock, asio::awaitable<T> work, rt::Duration limit) {
  auto ex = co_await asio::this_coro::executor;
  // The work runs as a task of its own, which leaves this coroutine free to move the clock.
  auto task = rt::spawn(ex, std::move(work));
  const auto start = clock.now();
  while (!task.is_finished() && clock.now() - start < limit) {
    for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
    if (!task.is_finished()) clock.advance(1ms);
  }
  auto result = co_await task.join();
  // Empty means that the task itself failed. When T is a result type the caller checks two layers:
  // this optional, then the result inside.
  if (!result) co_return std::nullopt;
  co_return std::move(*result);
}

// A node that knows only the scripted nodes (given closest to `target` first, whatever their
// ports), running `body` against it.
template <class F>
void with_scripted(size_t count, const Bytes32& target, F body) {
  rpc_test::DiagCapture capture;
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Held by pointer, so sorting the vector moves the pointers while the nodes, whose addresses
    // are handed to serve, stay where they are.
    std::vector<std::unique_ptr<ScriptedNode>> nodes;
    for (size_t i = 0; i < count; ++i) nodes.push_back(std::make_unique<ScriptedNode>(ex));
    std::sort(nodes.begin(), nodes.end(), [&](const auto& a, const auto& b) {
      const Bytes32 ia = a->id(), ib = b->id();
      // Orders by XOR distance, where the first differing byte decides. With a target byte of
      // 0x20, 0x30 is at distance 0x10 and 0x10 at distance 0x30, so 0x30 comes first although it
      // is the larger number. Equal ids give false, as std::sort requires.
      for (size_t i = 0; i < ia.size(); ++i)
        if (ia[i] != ib[i]) return (ia[i] ^ target[i]) < (ib[i] ^ target[i]);
      return false;
    });
    std::vector<rt::TaskHandle<void>> serving;
    // They must be answering before the node starts, since its bootstrap requests go to them.
    for (auto& n : nodes) serving.push_back(spawn_unit::spawn_on(ex, serve(n.get())));

    rpc::NodeOptions options;
    options.host = "127.0.0.1";
    options.firewalled = false;
    options.ephemeral = false;
    for (const auto& n : nodes) options.bootstrap.push_back(fmt::format("127.0.0.1:{}", n->address().port));
    auto started = co_await peerdht::node::start(options);
    CO_ASSERT_TRUE(started.has_value());
    const PeerDhtHandle dht{started->handle, started->router, started->local};
    if (count > 0) {
      auto booted = co_await rpc::handle::wait_bootstrapped(dht.rpc);
      CO_ASSERT_TRUE(booted.has_value());
    }
    co_await body(dht, nodes, *clock, capture);
    // The node goes first and is joined, so it no longer needs answers. Closing the sockets then
    // fails the pending receives and lets the serve tasks end; joining those tasks before the
    // close would wait forever.
    co_await rpc::handle_state::destroy(dht.rpc);
    co_await started->task.join();
    for (auto& n : nodes) n->sock.close();
    for (auto& t : serving) co_await t.join();
  }());
}

TEST(AnnounceScripted, OnlyTheFirstThreeWithATokenAreTriedAndOnlyAcceptingOnesCount) {
  const KeyPair server = KeyPair::from_seed(std::array<uint8_t, 32>{21});
  const Bytes32 target = crypto::hash32(server.public_key);
  // Set as the last statement of body, so the check after the run also fails if body was not
  // reached or left early.
  bool ran = false;
  with_scripted(5, target, [&](const PeerDhtHandle& dht, auto& nodes, rt::TestClock&,
                               rpc_test::DiagCapture& capture) -> asio::awaitable<void> {
    nodes[0]->token = false;                            // listed, never tried
    nodes[1]->announce = ScriptedNode::Announce::Refuse;  // tried, not accepted
    nodes[2]->show_to = false;                          // accepted, but no address to record
    // nodes[3] accepts; nodes[4] would, but three have been tried by then.
    auto outcome = co_await announce::announce(dht, target, server);
    CO_ASSERT_TRUE(outcome.has_value());
    std::vector<Ipv4Peer> expected_closest;
    for (const auto& n : nodes) expected_closest.push_back(n->address());
    // nodes is sorted by distance, so the replies must come in the same order, and the node
    // without a token is among them.
    EXPECT_EQ(outcome->closest, expected_closest);
    // Of the three tried, nodes[1] refuses and nodes[2] accepts without an address, which leaves
    // nodes[3] as the one recorded.
    CO_ASSERT_EQ(outcome->announced.size(), 1u);
    EXPECT_EQ(outcome->announced[0].relay_address, nodes[3]->address());
    EXPECT_EQ(outcome->announced[0].peer_address.host, "127.0.0.1");
    const std::vector<size_t> got = {nodes[0]->announces.size(), nodes[1]->announces.size(), nodes[2]->announces.size(),
                                     nodes[3]->announces.size(), nodes[4]->announces.size()};
    EXPECT_EQ(got, (std::vector<size_t>{0, 1, 1, 1, 0}));
    // Accepting and recording are counted apart: two accepted, one of them without an entry in
    // announced.
    EXPECT_EQ(capture.count("relays_accepted=2 relays_tried=3"), 1u);
    EXPECT_EQ(capture.count("announce done with no relays accepted"), 0u);
    ran = true;
  });
  EXPECT_TRUE(ran);
}

TEST(AnnounceScripted, SilentNodesCountAsTriedAndAnEmptyQueryAnnouncesNothing) {
  const KeyPair server = KeyPair::from_seed(std::array<uint8_t, 32>{22});
  const Bytes32 target = crypto::hash32(server.public_key);
  bool ran = false;
  with_scripted(4, target, [&](const PeerDhtHandle& dht, auto& nodes, rt::TestClock& clock,
                               rpc_test::DiagCapture& capture) -> asio::awaitable<void> {
    for (auto& n : nodes) n->announce = ScriptedNode::Announce::Silent;
    // Requests to silent nodes end by timeout, so the clock has to be moved while the call runs.
    auto outcome = co_await drive(clock, announce::announce(dht, target, server), 60s);
    CO_ASSERT_TRUE(outcome.has_value());
    CO_ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->closest.size(), 4u);
    EXPECT_TRUE((*outcome)->announced.empty());
    size_t asked = 0;
    // Adds one per node that was asked, however many transactions it saw.
    for (const auto& n : nodes) asked += !n->announces.empty();
    EXPECT_EQ(asked, 3u);
    // A silent node uses up its place: the fourth node is not brought in as a replacement.
    EXPECT_TRUE(nodes[3]->announces.empty());
    EXPECT_EQ(capture.count("accepted=false"), 3u);
    EXPECT_EQ(capture.count("announce done with no relays accepted"), 1u);
    ran = true;
  });
  EXPECT_TRUE(ran);
  ran = false;
  with_scripted(0, target, [&](const PeerDhtHandle& dht, auto&, rt::TestClock&,
                               rpc_test::DiagCapture& capture) -> asio::awaitable<void> {
    // With nobody to ask, the call completes while the clock stands still, and the empty result is
    // a success, not an error.
    auto outcome = co_await announce::announce(dht, target, server);
    CO_ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->closest.empty());
    EXPECT_TRUE(outcome->announced.empty());
    EXPECT_EQ(capture.count("announce done with no relays accepted"), 1u);
    ran = true;
  });
  EXPECT_TRUE(ran);
}

TEST(UnannounceScripted, OnlyANodeThatHoldsTheAnnouncementAndGaveATokenIsAsked) {
  const KeyPair server = KeyPair::from_seed(std::array<uint8_t, 32>{23});
  const Bytes32 target = crypto::hash32(server.public_key);
  bool ran = false;
  with_scripted(3, target, [&](const PeerDhtHandle& dht, auto& nodes, rt::TestClock&,
                               rpc_test::DiagCapture&) -> asio::awaitable<void> {
    // nodes[1] answers FIND_PEER without a value and nodes[2] with a value but no token, so each
    // lacks one of the two conditions; nodes[0] meets both.
    nodes[1]->find_peer_value = false;  // holds no server announcement of the target
    nodes[2]->token = false;
    std::vector<Ipv4Peer> addresses;
    for (const auto& n : nodes) addresses.push_back(n->address());
    co_await unannounce::unannounce(dht, server, addresses, target);
    const std::vector<size_t> got = {nodes[0]->unannounces.size(), nodes[1]->unannounces.size(),
                                     nodes[2]->unannounces.size()};
    EXPECT_EQ(got, (std::vector<size_t>{1, 0, 0}));
    ran = true;
  });
  EXPECT_TRUE(ran);
}

}  // namespace announce_tests
