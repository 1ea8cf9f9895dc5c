// DHT nodes on 127.0.0.1 talking to each other through their real sockets, on a test clock that
// stands still (no timer of the nodes fires unless a test moves it).

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "driftsock/driftsock.hpp"
#include "driftsock/native/socket.hpp"  // udp_of: a shut-down node leaves no OS socket behind
#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/peer.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/rpc/node_responses.hpp"
#include "meshquill-dht/rpc/node.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/detail/registry.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace meshquill_dht;
using namespace meshquill_dht::rpc;
using namespace std::chrono_literals;

constexpr uint64_t PING = 0;
constexpr uint64_t PING_NAT = 1;
constexpr uint64_t FIND_NODE = 2;
constexpr uint64_t DOWN_HINT = 3;
constexpr uint64_t DELAYED_PING = 4;

struct TestNode {
  RunningNode running;
  Ipv4Peer address() const { return {"127.0.0.1", running.port}; }
  Bytes32 id() const { return peer::node_id("127.0.0.1", running.port); }
};

// A node that others can add to their tables: bound to 127.0.0.1, its id taken from its address.
NodeOptions reachable(std::vector<std::string> bootstrap = {}) {
  NodeOptions options;
  options.host = "127.0.0.1";
  options.firewalled = false;
  options.ephemeral = false;
  options.bootstrap = std::move(bootstrap);
  return options;
}

asio::awaitable<TestNode> start(NodeOptions options) {
  auto running = co_await node::start(std::move(options));
  if (!running) throw std::runtime_error(running.error().message());
  co_return TestNode{std::move(*running)};
}

template <class T, class Make>
asio::awaitable<T> ask(const TestNode& n, Make make) {
  auto [tx, rx] = rt::oneshot<T>();
  if (!n.running.commands.send(make(std::move(tx)))) throw std::runtime_error("node gone");
  auto answer = co_await rx.recv();
  if (!answer) throw std::runtime_error("reply channel closed");
  co_return std::move(*answer);
}

asio::awaitable<FullResult> request(const TestNode& from, Ipv4Peer to, uint64_t command,
                                    std::optional<Bytes32> target = std::nullopt) {
  auto make = [&](Reply<FullResult> reply) {
    cmd::Request r;
    r.command = command;
    r.target = target;
    r.to = to;
    r.reply = std::move(reply);
    return NodeCommand(std::move(r));
  };
  co_return co_await ask<FullResult>(from, make);
}

asio::awaitable<std::vector<std::pair<std::string, uint16_t>>> nodes_of(const TestNode& n) {
  auto make = [](Reply<std::vector<std::pair<std::string, uint16_t>>> reply) {
    return NodeCommand(cmd::GetNodes{.limit = std::nullopt, .reply = std::move(reply)});
  };
  co_return co_await ask<std::vector<std::pair<std::string, uint16_t>>>(n, make);
}

// What must be gone once a node has shut down.
struct Leftovers {
  std::vector<std::weak_ptr<driftsock::DriftSocket::Shared>> records;
  std::vector<std::weak_ptr<driftsock::native::UdpSocket>> sockets;
  bool all_gone() const {
    for (const auto& r : records)
      if (!r.expired()) return false;
    for (const auto& s : sockets)
      if (!s.expired()) return false;
    return true;
  }
};

asio::awaitable<void> watch_socket(const TestNode& n, bool server, Leftovers& left) {
  auto make = [server](Reply<io::DriftSocket> reply) {
    return server ? NodeCommand(cmd::ServerSocket{std::move(reply)}) : NodeCommand(cmd::ConnectionSocket{std::move(reply)});
  };
  io::DriftSocket socket = co_await ask<io::DriftSocket>(n, make);
  left.records.push_back(socket.shared());
  left.sockets.push_back(driftsock::native::socket::udp_of(socket));
}

// Destroys the node and waits for its task; the sockets of `left` must have gone with it.
asio::awaitable<void> destroy(TestNode& n) {
  auto make = [](Reply<SmallResult> reply) { return NodeCommand(cmd::Destroy{std::move(reply)}); };
  auto done = co_await ask<SmallResult>(n, make);
  EXPECT_TRUE(done.has_value());
  auto joined = co_await n.running.task.join();
  EXPECT_TRUE(joined.has_value());
}

size_t live_tasks(rt::Runtime& runtime) {
  return asio::use_service<rt::detail::TaskRegistry>(runtime.context()).live();
}

class NodeTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
};

bool lists(const std::vector<Ipv4Peer>& nodes, const Ipv4Peer& peer) {
  return std::find(nodes.begin(), nodes.end(), peer) != nodes.end();
}

// The value of a delayed ping: the delay in milliseconds, 4 bytes little-endian.
std::vector<uint8_t> delay_of(uint32_t ms) {
  return {uint8_t(ms), uint8_t(ms >> 8), uint8_t(ms >> 16), uint8_t(ms >> 24)};
}

// A plain socket of the test that speaks the DHT's datagrams to the nodes.
struct Probe {
  io::DriftSocket socket;
  driftsock::DatagramReceiver datagrams;
  uint16_t next_tid = 100;
  std::optional<Bytes32> id;  // the id its requests carry

  // Bound to 127.0.0.`host`.
  static Probe open(const asio::any_io_executor& ex, uint8_t host = 1) {
    io::DriftSocket socket = driftsock::create_socket(driftsock::DriftRuntime(ex, driftsock::Settings{}));
    if (!driftsock::bind(socket, io::SocketAddr::v4(127, 0, 0, host, 0)))
      throw std::runtime_error("bind");
    auto rx = driftsock::subscribe_datagrams(socket);
    if (!rx) throw std::runtime_error("subscribe");
    return Probe{std::move(socket), std::move(*rx)};
  }

  asio::awaitable<RpcResponse> ask(const TestNode& n, uint64_t command, std::optional<Bytes32> target,
                                   std::optional<std::vector<uint8_t>> value = std::nullopt) {
    const uint16_t tid = send(n, command, target, std::move(value));
    auto response = co_await answer();
    EXPECT_EQ(response.tid, tid);
    co_return response;
  }

  // Sends an internal request without waiting; returns its tid.
  uint16_t send(const TestNode& n, uint64_t command, std::optional<Bytes32> target,
                std::optional<std::vector<uint8_t>> value = std::nullopt) {
    RpcRequest request;
    request.tid = next_tid++;
    request.to = n.address();
    request.id = id;
    request.internal = true;
    request.command = command;
    request.target = target;
    request.value = std::move(value);
    auto bytes = messages::encode_request(request);
    auto to = io::parse_socket_addr("127.0.0.1", n.running.port);
    if (!bytes || !to || !driftsock::send_datagram(socket, *bytes, *to))
      throw std::runtime_error("send");
    return request.tid;
  }

  asio::awaitable<RpcResponse> answer() { return next_response(datagrams); }

  static asio::awaitable<RpcMessage> next_message(driftsock::DatagramReceiver& rx) {
    auto datagram = co_await rx.recv();
    if (!datagram) throw std::runtime_error("probe socket closed");
    auto decoded = messages::decode_message(datagram->bytes.bytes());
    if (!decoded) throw std::runtime_error("undecodable");
    co_return std::move(*decoded);
  }

  static asio::awaitable<RpcResponse> next_response(driftsock::DatagramReceiver& rx) {
    auto message = co_await next_message(rx);
    if (!std::holds_alternative<RpcResponse>(message)) throw std::runtime_error("not a response");
    co_return std::get<RpcResponse>(std::move(message));
  }
};

TEST_F(NodeTest, ThreeNodesAnswerEachOthersPingAndFindNodeAndShutDownCompletely) {
  Leftovers left;
  runtime.block_on([&]() -> asio::awaitable<void> {
    std::vector<TestNode> nodes;
    for (int i = 0; i < 3; ++i) nodes.push_back(co_await start(reachable()));
    for (const auto& n : nodes) {
      co_await watch_socket(n, false, left);
      co_await watch_socket(n, true, left);
    }

    // Each asks the next for the nodes near its own id: the answer comes from the node whose id
    // its address gives, and says how it saw the asker.
    for (size_t i = 0; i < 3; ++i) {
      const TestNode& to = nodes[(i + 1) % 3];
      auto make = [&](Reply<SimpleResult> reply) { return NodeCommand(cmd::SimpleRequest{to.address(), std::move(reply)}); };
      auto answer = co_await ask<SimpleResult>(nodes[i], make);
      EXPECT_TRUE(answer.has_value());
      if (!answer) continue;
      EXPECT_EQ(answer->from, to.address());
      EXPECT_EQ(answer->id, to.id());
      EXPECT_EQ(answer->to, nodes[i].address());
    }
    // Every node has heard from both others by now.
    for (const auto& n : nodes) EXPECT_EQ((co_await nodes_of(n)).size(), 2u);

    auto ex = co_await asio::this_coro::executor;
    Probe probe = Probe::open(ex);
    auto pong = co_await probe.ask(nodes[1], PING, std::nullopt);
    EXPECT_EQ(pong.error, 0u);
    EXPECT_EQ(pong.id, nodes[1].id());
    EXPECT_TRUE(pong.token.has_value());
    EXPECT_TRUE(pong.closer_nodes.empty());

    // Asked for the nodes closest to the third node's id, the second lists the third and the first.
    auto found = co_await probe.ask(nodes[1], FIND_NODE, nodes[2].id());
    EXPECT_EQ(found.error, 0u);
    EXPECT_TRUE(lists(found.closer_nodes, nodes[2].address()));
    EXPECT_TRUE(lists(found.closer_nodes, nodes[0].address()));

    // A delayed ping beyond ten seconds is refused at once; within them it is answered once the
    // delay has passed.
    auto refused = co_await probe.ask(nodes[1], DELAYED_PING, std::nullopt, delay_of(10001));
    EXPECT_EQ(refused.error, ERROR_UNHANDLED);
    probe.send(nodes[1], DELAYED_PING, std::nullopt, delay_of(10000));
    // A plain ping sent behind it comes back first; by then the node has set the delay going.
    auto plain = co_await probe.ask(nodes[1], PING, std::nullopt);
    EXPECT_EQ(plain.error, 0u);
    auto ping = rt::spawn(ex, probe.answer());
    clock->advance(10s);
    auto delayed = co_await ping.join();
    EXPECT_TRUE(delayed.has_value());
    if (delayed) {
      EXPECT_EQ(delayed->error, 0u);
    }

    // A request through another socket: the answer reaches that socket, whose reader hands it to
    // the node, which completes the request.
    auto via = [&](Reply<SimpleResult> reply) {
      return NodeCommand(cmd::RequestViaSocket{nodes[2].address(), probe.socket, std::move(reply)});
    };
    auto [via_tx, via_rx] = rt::oneshot<SimpleResult>();
    nodes[0].running.commands.send(via(std::move(via_tx)));
    auto arrived = co_await probe.datagrams.recv();
    EXPECT_TRUE(arrived.has_value());
    if (arrived) {
      auto bytes = arrived->bytes.bytes();
      nodes[0].running.commands.send(
          cmd::ForwardedResponse{std::vector<uint8_t>(bytes.begin(), bytes.end()), arrived->from});
    }
    auto via_answer = co_await via_rx.recv();
    EXPECT_TRUE(via_answer.has_value() && via_answer->has_value());
    if (via_answer && *via_answer) {
      EXPECT_EQ((*via_answer)->id, nodes[2].id());
      // The probe socket's address, as the answering node saw it.
      EXPECT_EQ((*via_answer)->to.value_or(Ipv4Peer{}).port, driftsock::local_addr(probe.socket)->port);
    }
    driftsock::close(probe.socket);

    for (auto& n : nodes) co_await destroy(n);
    // Only this test's own task is left.
    EXPECT_EQ(live_tasks(runtime), 1u);
  }());
  EXPECT_TRUE(left.all_gone());
}

TEST_F(NodeTest, NodeStartedWithAnotherAsBootstrapReachesIt) {
  Leftovers left;
  runtime.block_on([&]() -> asio::awaitable<void> {
    TestNode first = co_await start(reachable());
    NodeOptions joining;
    joining.host = "127.0.0.1";
    joining.bootstrap.push_back(fmt::format("127.0.0.1@x.invalid:{}", first.running.port));
    TestNode second = co_await start(std::move(joining));
    co_await watch_socket(second, false, left);
    co_await watch_socket(second, true, left);

    auto make = [](Reply<SmallResult> reply) { return NodeCommand(cmd::WaitBootstrapped{std::move(reply)}); };
    auto bootstrapped = co_await ask<SmallResult>(second, make);
    EXPECT_TRUE(bootstrapped.has_value());
    auto known = co_await nodes_of(second);
    EXPECT_EQ(known.size(), 1u);
    if (!known.empty()) {
      EXPECT_EQ(known[0].first, "127.0.0.1");
      EXPECT_EQ(known[0].second, first.running.port);
    }
    // The joining node is ephemeral: it never gave an id, so it is in nobody's table.
    EXPECT_TRUE((co_await nodes_of(first)).empty());

    co_await destroy(second);
    co_await destroy(first);
    EXPECT_EQ(live_tasks(runtime), 1u);
  }());
  EXPECT_TRUE(left.all_gone());
}

TEST_F(NodeTest, PeerRequestsGoToTheSubscriberAndRepliesAndRelaysLeaveWithoutWaiting) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    TestNode a = co_await start(reachable());
    TestNode b = co_await start(reachable());
    auto make = [](Reply<rt::UnboundedReceiver<IncomingRequest>> reply) {
      return NodeCommand(cmd::SubscribeRequests{std::move(reply)});
    };
    auto incoming = co_await ask<rt::UnboundedReceiver<IncomingRequest>>(b, make);

    // An unanswered peer request is answered with error 1 once the handler lets go of it.
    constexpr uint64_t LOOKUP = 7;
    auto ex = co_await asio::this_coro::executor;
    auto asked = rt::spawn(ex, request(a, b.address(), LOOKUP));
    auto first = co_await incoming.recv();
    EXPECT_TRUE(first.has_value());
    if (first) {
      EXPECT_EQ(first->request.command, LOOKUP);
      EXPECT_EQ(first->verified_id, a.id());
      // Answered through the builder instead: the reply goes out at once.
      auto sent = handle::send_reply(b.running.commands, first->request.tid, std::nullopt, first->from,
                                     std::vector<uint8_t>{1, 2, 3});
      EXPECT_TRUE(sent.has_value());
      first->responder.no_reply();
    }
    auto answer = co_await asked.join();
    EXPECT_TRUE(answer.has_value() && answer->has_value());
    if (answer && *answer) {
      EXPECT_EQ((*answer)->response.value, (std::vector<uint8_t>{1, 2, 3}));
    }

    auto second = rt::spawn(ex, request(a, b.address(), LOOKUP));
    { auto dropped = co_await incoming.recv(); }
    auto refused = co_await second.join();
    EXPECT_TRUE(refused.has_value() && refused->has_value());
    if (refused && *refused) {
      EXPECT_EQ((*refused)->response.error, ERROR_UNHANDLED);
    }

    co_await destroy(b);
    co_await destroy(a);
    // Once the node has stopped, the builders report the closed channel.
    auto late = handle::send_relayed_request(b.running.commands, LOOKUP, std::nullopt, std::nullopt, a.address(), 1,
                                             std::nullopt);
    EXPECT_FALSE(late.has_value());
  }());
}

struct StartCase {
  const char* name;
  const char* host;
  std::optional<bool> ephemeral;
  bool adaptive;
  bool with_bootstrap;
  // expected:
  bool is_ephemeral;
  bool is_adaptive;
  uint64_t stable_countdown;
  bool address_id;  // the id and the public address come from the bound address
  bool id_from_samples;
};

TEST_F(NodeTest, StartUpDerivesItsSwitchesAndIdFromTheOptions) {
  const StartCase cases[] = {
      {"wildcard, no seeds", "0.0.0.0", std::nullopt, true, false, false, false, 0, false, true},
      {"seeds make it ephemeral and adaptive", "0.0.0.0", std::nullopt, true, true, true, true, 240, false, false},
      {"an explicit switch turns adaptive off", "0.0.0.0", false, true, true, false, false, 0, false, true},
      {"own address, persistent", "127.0.0.1", false, false, false, false, false, 0, true, false},
      {"own address, ephemeral", "127.0.0.1", true, false, false, true, false, 0, false, false},
  };
  runtime.block_on([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      NodeOptions options;
      options.host = c.host;
      options.ephemeral = c.ephemeral;
      options.adaptive = c.adaptive;
      if (c.with_bootstrap) options.bootstrap.push_back("127.0.0.1:1");
      auto parts = co_await node::create(std::move(options));
      EXPECT_TRUE(parts.has_value());
      if (!parts) continue;
      const RpcNode& n = *parts->node;
      const NetworkState state = parts->network.borrow();
      EXPECT_EQ(state.ephemeral, c.is_ephemeral);
      EXPECT_EQ(state.adaptive, c.is_adaptive);
      EXPECT_EQ(n.stable_countdown, c.stable_countdown);
      EXPECT_EQ(n.id_from_samples, c.id_from_samples);
      EXPECT_NE(n.bound_port, 0);
      const Bytes32 address_id = peer::node_id(c.host, n.bound_port);
      EXPECT_EQ(parts->table->own_id() == address_id, c.address_id);
      EXPECT_EQ(state.public_address.has_value(), c.address_id);
      EXPECT_EQ(n.book.addresses.size(), c.with_bootstrap ? 1u : 0u);
    }
  }());
}

TEST_F(NodeTest, StartUpRefusesHostNamesAndPortsInUse) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    NodeOptions named;
    named.host = "localhost";
    auto refused = co_await node::create(std::move(named));
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error().message(), "address parse error: invalid socket address syntax");
    }

    TestNode first = co_await start(reachable());
    NodeOptions same_port = reachable();
    same_port.port = first.running.port;
    auto taken = co_await node::create(std::move(same_port));
    EXPECT_FALSE(taken.has_value());
    if (!taken) {
      EXPECT_TRUE(taken.error().message().starts_with("UDP error: "));
    }
    co_await destroy(first);
  }());
}

TEST(NodeTimeouts, UnansweredRequestFailsWithTimeoutAfterItsTries) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    TestNode n = co_await start(reachable());
    // A port of this machine where nobody listens: the clock jumps from deadline to deadline.
    auto ex = co_await asio::this_coro::executor;
    io::DriftSocket silent = driftsock::create_socket(driftsock::DriftRuntime(ex, driftsock::Settings{}));
    auto bound = driftsock::bind(silent, io::SocketAddr::v4(127, 0, 0, 1, 0));
    EXPECT_TRUE(bound.has_value());
    const uint16_t port = driftsock::local_addr(silent)->port;
    const auto before = clock->now();
    const Ipv4Peer nobody{"127.0.0.1", port};
    auto result = co_await request(n, nobody, PING);
    EXPECT_FALSE(result.has_value());
    if (!result) {
      EXPECT_EQ(result.error().message(), "request failed: timeout");
    }
    // Four tries of one second each.
    EXPECT_GE(clock->now() - before, 4s);
    EXPECT_LT(clock->now() - before, 5s);
    driftsock::close(silent);
    co_await destroy(n);
  }());
}


std::vector<uint8_t> le16(uint16_t port) { return {uint8_t(port), uint8_t(port >> 8)}; }

// A socket of the test that only listens.
struct Listener {
  io::DriftSocket socket;
  driftsock::DatagramReceiver datagrams;
  uint16_t port = 0;
  Ipv4Peer address() const { return {"127.0.0.1", port}; }

  static std::optional<Listener> bind(const asio::any_io_executor& ex, uint16_t port) {
    io::DriftSocket socket = driftsock::create_socket(driftsock::DriftRuntime(ex, driftsock::Settings{}));
    if (!driftsock::bind(socket, io::SocketAddr::v4(127, 0, 0, 1, port))) return std::nullopt;
    auto rx = driftsock::subscribe_datagrams(socket);
    if (!rx) return std::nullopt;
    const uint16_t bound = driftsock::local_addr(socket)->port;
    return Listener{std::move(socket), std::move(*rx), bound};
  }
  void close() { driftsock::close(socket); }
};

TEST_F(NodeTest, PingNatIsAnsweredOnTheAskedPortAndMalformedOnesNotAtAll) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    TestNode n = co_await start(reachable());
    auto ex = co_await asio::this_coro::executor;
    Probe probe = Probe::open(ex);
    // Port 12345 is what the bytes 39 30 name; another free port stands in when it is taken.
    auto target = Listener::bind(ex, 12345);
    if (!target) target = Listener::bind(ex, 0);
    EXPECT_TRUE(target.has_value());
    if (!target) co_return;
    const std::vector<uint8_t> asked = target->port == 12345 ? std::vector<uint8_t>{0x39, 0x30} : le16(target->port);

    // No answer anywhere for these; the answer to the good one, sent last, is the first to arrive.
    probe.send(n, PING_NAT, std::nullopt, std::vector<uint8_t>{0x39});
    probe.send(n, PING_NAT, std::nullopt, std::vector<uint8_t>{0, 0});
    probe.send(n, PING_NAT, std::nullopt);
    const uint16_t good = probe.send(n, PING_NAT, std::nullopt, asked);
    auto reply = co_await Probe::next_response(target->datagrams);
    EXPECT_EQ(reply.tid, good);
    EXPECT_EQ(reply.error, 0u);
    auto pong = co_await probe.ask(n, PING, std::nullopt);
    EXPECT_EQ(pong.error, 0u);

    target->close();
    driftsock::close(probe.socket);
    co_await destroy(n);
  }());
}

// Sends `n` delayed pings of 10 s in batches, each batch followed by a plain ping whose answer
// says the node has handled the batch (nothing piles up unread in the node's socket). Returns how
// many of them were refused (error 1); the others are held, since the clock stands still.
asio::awaitable<size_t> send_delayed_pings(Probe& probe, const TestNode& n, size_t count, std::optional<Bytes32> id) {
  size_t refused = 0;
  for (size_t sent = 0; sent < count;) {
    probe.id = id;
    for (size_t i = 0; i < 100 && sent < count; ++i, ++sent) probe.send(n, DELAYED_PING, std::nullopt, delay_of(10000));
    const uint16_t mark = probe.send(n, PING, std::nullopt);
    for (;;) {
      auto reply = co_await probe.answer();
      if (reply.tid == mark) break;
      EXPECT_EQ(reply.error, 1u);
      ++refused;
    }
  }
  co_return refused;
}

// Every held delayed ping is a task living up to 10 s. The node holds a bounded number of them
// whatever the sender's id: one that matches the source address (anyone can compute it) is no
// exception. Past the bound a ping is refused at once, as one asking for too long a delay is.
TEST_F(NodeTest, HeldDelayedPingsAreBoundedWhateverTheSendersId) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    TestNode n = co_await start(reachable());
    auto ex = co_await asio::this_coro::executor;
    Probe probe = Probe::open(ex);
    std::vector<Probe> others;
    for (uint8_t host = 2; host < 2 + MAX_DELAYED_PINGS / MAX_DELAYED_PINGS_PER_HOST; ++host)
      others.push_back(Probe::open(ex, host));
    Probe late = Probe::open(ex, 200);
    const size_t before = live_tasks(runtime);  // the probes' receive tasks included

    // One sender with an id that checks out against its address.
    auto own = driftsock::local_addr(probe.socket);
    if (!own) throw std::runtime_error("local address");
    const Bytes32 verified = peer::node_id("127.0.0.1", own->port);
    const size_t refused = co_await send_delayed_pings(probe, n, 10000, verified);
    EXPECT_EQ(refused, 10000u - MAX_DELAYED_PINGS_PER_HOST);
    EXPECT_LE(live_tasks(runtime), before + MAX_DELAYED_PINGS_PER_HOST);

    // Many sources (no id) together meet the node's bound; the pings of one more are refused.
    for (Probe& other : others) co_await send_delayed_pings(other, n, MAX_DELAYED_PINGS_PER_HOST, std::nullopt);
    EXPECT_LE(live_tasks(runtime), before + MAX_DELAYED_PINGS);
    EXPECT_EQ(co_await send_delayed_pings(late, n, 3, std::nullopt), 3u);

    driftsock::close(probe.socket);
    driftsock::close(late.socket);
    for (Probe& p : others) driftsock::close(p.socket);
    co_await destroy(n);
  }());
}

TEST_F(NodeTest, DownHintsAboutOneNodeWithinATickPingItOnce) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    TestNode n = co_await start(reachable());
    auto ex = co_await asio::this_coro::executor;
    RpcHandle h = RpcHandle::of(n.running);
    auto ready = co_await handle_state::local_port(h);  // the node's first tick has run
    EXPECT_TRUE(ready.has_value());
    auto silent = Listener::bind(ex, 0);
    EXPECT_TRUE(silent.has_value());
    if (!silent) co_return;
    const Bytes32 id = peer::node_id(silent->address());
    n.running.table->with(
        [&](RoutingTable& t) { t.add(RoutingNode{.id = id, .host = "127.0.0.1", .port = silent->port}); });

    Probe probe = Probe::open(ex);
    std::vector<uint8_t> hint{127, 0, 0, 1};
    for (uint8_t b : le16(silent->port)) hint.push_back(b);
    for (int i = 0; i < 2; ++i) {
      const uint16_t tid = probe.send(n, DOWN_HINT, std::nullopt, hint);
      auto reply = co_await Probe::next_response(probe.datagrams);
      EXPECT_EQ(reply.tid, tid);
      EXPECT_EQ(reply.error, 0u);
    }
    auto ping = co_await Probe::next_message(silent->datagrams);
    EXPECT_TRUE(std::holds_alternative<RpcRequest>(ping));
    if (auto* r = std::get_if<RpcRequest>(&ping)) {
      EXPECT_EQ(r->command, PING);
    }
    // The hint itself leaves the node in the table until the ping fails.
    auto hints = n.running.table->with([&](RoutingTable& t) { return t.get(id) ? int(t.get(id)->down_hints) : -1; });
    EXPECT_EQ(hints, 1);

    silent->close();
    driftsock::close(probe.socket);
    co_await destroy(n);
  }());
}

RequestFields ping_fields(uint64_t command = PING) {
  RequestFields f;
  f.command = command;
  return f;
}

TEST_F(NodeTest, HandleOperationsReachARunningNode) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    TestNode a = co_await start(reachable());
    TestNode b = co_await start(reachable());
    RpcHandle ha = RpcHandle::of(a.running);
    RpcHandle hb = RpcHandle::of(b.running);

    auto port = co_await handle_state::local_port(ha);
    EXPECT_EQ(port.value_or(0), a.running.port);
    auto id = co_await handle_state::node_id(ha);
    EXPECT_TRUE(id.has_value() && *id == a.id());
    auto seen = co_await handle::send_request(ha, b.address());
    EXPECT_TRUE(seen.has_value() && seen->id == b.id());
    auto known = co_await handle_state::get_nodes(ha, 1);
    EXPECT_EQ(known.value_or(decltype(known)::value_type{}).size(), 1u);
    auto bootstrapped = co_await handle::wait_bootstrapped(ha);
    EXPECT_TRUE(bootstrapped.has_value());

    // A peer request answered through its responder: the first answer counts, a second is ignored.
    auto incoming = co_await handle_state::subscribe_requests(hb);
    EXPECT_TRUE(incoming.has_value());
    if (!incoming) co_return;
    auto ex = co_await asio::this_coro::executor;
    auto asked = rt::spawn(ex, handle::request_to(ha, ping_fields(7), b.address()));
    auto got = co_await incoming->recv();
    EXPECT_TRUE(got.has_value());
    if (got) {
      io::replies::reply_with_value(got->responder, {4, 5});
      io::replies::reply_with_error(got->responder, 9);
      EXPECT_FALSE(got->responder.armed());
    }
    auto answer = co_await asked.join();
    EXPECT_TRUE(answer.has_value() && answer->has_value());
    if (answer && *answer) {
      EXPECT_EQ((*answer)->response.error, 0u);
      EXPECT_EQ((*answer)->response.value, (std::vector<uint8_t>{4, 5}));
    }

    // An answer whose node side no longer waits is handed back.
    auto [tx, rx] = rt::oneshot<HandlerAnswer>();
    rx.close();
    auto back = io::replies::complete_reply(std::move(tx), HandlerReply{0, std::vector<uint8_t>{1}});
    EXPECT_TRUE(back.has_value());

    // A query through a temporary session finds the node whose id it looks for.
    auto queried = co_await handle::find_query_all(ha, b.id());
    EXPECT_TRUE(queried.has_value() && !queried->empty());
    if (queried && !queried->empty()) {
      EXPECT_EQ(queried->front().id, b.id());
    }

    auto destroyed = co_await handle_state::destroy(hb);
    EXPECT_TRUE(destroyed.has_value());
    auto b_ended = co_await b.running.task.join();
    EXPECT_TRUE(b_ended.has_value());
    co_await destroy(a);

    // Once the node has gone every operation reports the closed channel, and a query stream ends.
    auto late = co_await handle_state::local_port(ha);
    EXPECT_TRUE(!late && late.error().is<NodeError::ChannelClosed>());
    auto late_request = co_await handle::request_to(ha, ping_fields(), b.address());
    EXPECT_FALSE(late_request.has_value());
    QueryStream stream = handle::open_query_stream(ha, b.id());
    auto completion = co_await stream.completion->recv();
    EXPECT_FALSE(completion.has_value());
    auto progress = co_await stream.replies.recv();
    EXPECT_FALSE(progress.has_value());
  }());
}

TEST_F(NodeTest, DroppedSessionFailsItsRequestsAndAbandonedCallsStopRetrying) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    TestNode n = co_await start(reachable());
    RpcHandle h = RpcHandle::of(n.running);
    auto ex = co_await asio::this_coro::executor;
    auto silent = Listener::bind(ex, 0);
    EXPECT_TRUE(silent.has_value());
    if (!silent) co_return;

    // Two requests of one session, both on the wire, fail together when the session goes.
    std::optional<RpcSession> session = handle::new_session(h);
    auto first = rt::spawn(ex, handle::request(session->handle(), ping_fields(), silent->address(), std::nullopt));
    auto second = rt::spawn(ex, handle::request_to(session->handle(), ping_fields(), silent->address()));
    for (int i = 0; i < 2; ++i) co_await Probe::next_message(silent->datagrams);
    session.reset();
    for (auto* task : {&first, &second}) {
      auto r = co_await task->join();
      EXPECT_TRUE(r.has_value() && !r->has_value());
      if (r && !*r) {
        EXPECT_EQ(r->error().message(), "request failed: destroyed");
      }
    }

    // A call through a plain handle, abandoned while it waits, takes its request with it: after
    // its deadline nothing is re-sent, and the next datagram to arrive is a later request.
    constexpr uint64_t LATER = 9;
    auto abandoned = rt::spawn(ex, handle::request_to(h, ping_fields(), silent->address()));
    co_await Probe::next_message(silent->datagrams);
    abandoned.abort();
    auto gone = co_await abandoned.join();
    EXPECT_FALSE(gone.has_value());
    auto settled = co_await handle_state::local_port(h);  // the node has taken the cancel
    EXPECT_TRUE(settled.has_value());
    clock->advance(1500ms);
    auto later = rt::spawn(ex, handle::request(h, ping_fields(LATER), silent->address(), std::nullopt));
    auto next = co_await Probe::next_message(silent->datagrams);
    auto* r = std::get_if<RpcRequest>(&next);
    EXPECT_TRUE(r && r->command == LATER);

    co_await destroy(n);
    silent->close();
    auto ended = co_await later.join();
    EXPECT_TRUE(ended.has_value() && !ended->has_value());
  }());
}

// Messages handed straight to a node that runs no loop.
TEST_F(NodeTest, AddressSamplesCountOncePerResponderWithinTwelveTicks) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto parts = co_await node::create(reachable());
    EXPECT_TRUE(parts.has_value());
    if (!parts) co_return;
    RpcNode& n = *parts->node;
    auto from = [&](const Ipv4Peer& responder, Ipv4Peer seen, uint16_t tid = 1) {
      io::datagram::ResponseMessage m;
      m.from = responder;
      m.tid = tid;
      m.response.tid = tid;
      m.response.to = std::move(seen);
      node::on_message(n, std::move(m));
    };
    const Ipv4Peer seen{"10.0.0.1", 4000};
    const Ipv4Peer responder{"10.0.0.2", 5000};
    from(responder, seen);
    from(responder, seen);                    // same responder, same tick
    from({"10.0.0.3", 5000}, {"10.0.0.1", 0});  // no address reported
    EXPECT_EQ(n.nat.window.sample_count(), 1u);
    n.tick += 11;
    from(responder, seen);
    EXPECT_EQ(n.nat.window.sample_count(), 1u);
    n.tick += 1;
    from(responder, seen);
    EXPECT_EQ(n.nat.window.sample_count(), 2u);
    // The answer to a probe through another socket says nothing about this node's own socket.
    n.contexts.emplace(7, context::SocketReply{});
    from({"10.0.0.4", 5000}, {"10.0.0.9", 1}, 7);
    EXPECT_EQ(n.nat.window.sample_count(), 2u);
    EXPECT_EQ(n.nat.reporters, (std::vector<Ipv4Peer>{responder}));
  }());
}

// With three subscribers of which the first and the third have gone, a peer request reaches the
// second whole: its source, its value and a live responder, whose answer reaches the requester as
// the only reply. The list keeps only the second.
TEST_F(NodeTest, PeerRequestGoesToTheFirstOpenSubscriberAndClosedOnesAreDropped) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto parts = co_await node::create(reachable());
    EXPECT_TRUE(parts.has_value());
    if (!parts) co_return;
    RpcNode& n = *parts->node;
    n.executor = ex;
    Probe probe = Probe::open(ex);
    const Ipv4Peer requester{"127.0.0.1", driftsock::local_addr(probe.socket)->port};
    auto [first, first_rx] = rt::unbounded_channel<IncomingRequest>();
    auto [second, second_rx] = rt::unbounded_channel<IncomingRequest>();
    auto [third, third_rx] = rt::unbounded_channel<IncomingRequest>();
    first_rx.close();
    third_rx.close();
    n.subscribers = {first, second, third};
    io::datagram::RequestMessage m;
    m.from = requester;
    m.request.tid = 42;
    m.request.command = 7;
    m.request.value = std::vector<uint8_t>{1, 2, 3};
    node::on_message(n, std::move(m));
    EXPECT_EQ(n.subscribers.size(), 1u);
    EXPECT_TRUE(!n.subscribers.empty() && n.subscribers[0].same_channel(second));
    auto got = second_rx.try_recv();
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_EQ(got->from, requester);
      EXPECT_EQ(got->request.tid, 42);
      EXPECT_EQ(got->request.command, 7u);
      EXPECT_EQ(got->request.value, (std::vector<uint8_t>{1, 2, 3}));
      EXPECT_TRUE(got->responder.armed());
      got->responder.reply(0, std::vector<uint8_t>{4, 5, 6});
    }

    // The node's loop sends the handler's answer.
    const uint16_t port = n.bound_port;
    auto loop = spawn_unit::spawn_on(ex, node::io_loop(std::move(parts->node)));
    TestNode running{RunningNode{.commands = std::move(parts->commands),
                                 .table = std::move(parts->table),
                                 .suspended = std::move(parts->suspended),
                                 .network = std::move(parts->network),
                                 .port = port,
                                 .task = std::move(loop)}};
    auto reply = co_await probe.answer();
    EXPECT_EQ(reply.tid, 42);
    EXPECT_EQ(reply.error, 0u);
    EXPECT_EQ(reply.value, (std::vector<uint8_t>{4, 5, 6}));
    // Nothing else was sent for it: the next reply is the one to a ping sent now.
    auto pong = co_await probe.ask(running, PING, std::nullopt);
    EXPECT_EQ(pong.error, 0u);
    driftsock::close(probe.socket);
    co_await destroy(running);
  }());
}

// The transport settings of the options are the node's, and its handles hand them on to the
// runtimes that other components make beside the node, on their own executor.
TEST_F(NodeTest, TheTransportSettingsOfTheOptionsReachTheNodesHandles) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    NodeOptions options = reachable();
    options.transport.switches.rwc_kib = 77;
    options.transport.recv_budget = std::make_shared<driftsock::native::stream::ReceiveBudget>(12345);
    const auto budget = options.transport.recv_budget;
    TestNode n = co_await start(std::move(options));
    const RpcHandle handle = RpcHandle::of(n.running);
    EXPECT_TRUE(handle.transport.has_value());
    const driftsock::DriftRuntime beside = handle::transport_on(handle, ex);
    EXPECT_EQ(beside.settings().recv_budget, budget);
    EXPECT_EQ(beside.settings().switches.rwc_kib, 77u);
    EXPECT_TRUE(beside.executor() == ex);
    // A handle made by hand has no node behind it: the default settings.
    const driftsock::DriftRuntime plain = handle::transport_on(RpcHandle{}, ex);
    EXPECT_EQ(plain.settings().recv_budget, nullptr);
    EXPECT_EQ(plain.settings().switches, driftsock::Settings{}.switches);
    co_await destroy(n);
  }());
}

// The node list: heard from most recently first, equal ticks in bucket order, cut at the limit.
TEST(GetNodes, MostRecentFirstEqualTicksInBucketOrderUpToTheLimit) {
  RoutingTable table(Bytes32{});
  auto add = [&](size_t byte, uint8_t bit, uint16_t port, uint64_t seen) {
    Bytes32 id{};
    id[byte] = bit;
    ASSERT_TRUE(table.add(RoutingNode{.id = id, .host = "10.0.0.1", .port = port, .seen = seen}));
  };
  add(31, 0x01, 1, 3);  // bucket 255
  add(1, 0x80, 2, 5);   // bucket 8
  add(2, 0x80, 3, 1);   // bucket 16
  add(0, 0x80, 4, 3);   // bucket 0
  auto ports = [&](std::optional<uint64_t> limit) {
    std::vector<uint16_t> out;
    for (const auto& [host, port] : node::get_nodes(table, limit)) {
      EXPECT_EQ(host, "10.0.0.1");
      out.push_back(port);
    }
    return out;
  };
  const std::pair<std::optional<uint64_t>, std::vector<uint16_t>> cases[] = {
      {std::nullopt, {2, 4, 1, 3}}, {10, {2, 4, 1, 3}}, {2, {2, 4}}, {0, {}}};
  for (const auto& [limit, expected] : cases) EXPECT_EQ(ports(limit), expected) << limit.value_or(99);
}

}  // namespace

namespace {

void send_command(const TestNode& n, NodeCommand command) {
  if (!n.running.commands.send(std::move(command))) throw std::runtime_error("node gone");
}

// A port of 127.0.0.1 that was free a moment ago.
uint16_t free_port(const asio::any_io_executor& ex) {
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

}  // namespace

// Known node addresses go into the table at start, except what cannot be another node: a name, a
// port of 0, the node's own port on a loopback, any or configured host, a repeat, or no IPv4.
TEST_F(NodeTest, KnownNodesSeedTheTableAtStartExceptThoseThatCannotBeOtherNodes) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestNode other = co_await start(reachable());
    NodeOptions options = reachable();
    options.port = free_port(ex);
    const uint16_t own = options.port;
    options.nodes = {{"127.0.0.1", other.running.port},
                     {"10.9.8.7", 4000},
                     {"localhost", 4000},
                     {"10.9.8.6", 0},
                     {"127.0.0.5", own},
                     {"0.0.0.0", own},
                     {"127.0.0.1", own},
                     {"::1", 4000},
                     {"010.009.008.007.6", 4000},
                     {"10.9.8.7", 4000}};
    TestNode seeded = co_await start(std::move(options));
    auto known = co_await nodes_of(seeded);
    std::sort(known.begin(), known.end());
    using Known = std::vector<std::pair<std::string, uint16_t>>;
    EXPECT_EQ(known, (Known{{"10.9.8.7", 4000}, {"127.0.0.1", other.running.port}}));
    co_await destroy(seeded);
    co_await destroy(other);
  }());
}

// Suspending answers the requests in flight with Suspended and refuses new ones; a second suspend
// changes nothing; resuming lets requests through again.
TEST_F(NodeTest, SuspendAnswersRequestsInFlightAndResumeLetsRequestsThroughAgain) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestNode n = co_await start(reachable());
    TestNode other = co_await start(reachable());
    Probe silent = Probe::open(ex);  // never answers
    const Ipv4Peer nobody{"127.0.0.1", driftsock::local_addr(silent.socket)->port};
    auto in_flight = rt::spawn(ex, request(n, nobody, PING));
    (void)co_await silent.datagrams.recv();  // the request is out
    send_command(n, cmd::Suspend{});
    auto suspended = co_await in_flight.join();
    EXPECT_TRUE(suspended.has_value() && !suspended->has_value());
    if (suspended && !suspended->has_value()) {
      EXPECT_TRUE(suspended->error().is<NodeError::Suspended>()) << suspended->error().message();
    }
    send_command(n, cmd::Suspend{});
    auto refused = co_await request(n, other.address(), PING);
    EXPECT_TRUE(!refused.has_value() && refused.error().is<NodeError::Suspended>());
    send_command(n, cmd::Resume{});
    auto answered = co_await request(n, other.address(), PING);
    EXPECT_TRUE(answered.has_value());
    driftsock::close(silent.socket);
    co_await destroy(other);
    co_await destroy(n);
  }());
}
