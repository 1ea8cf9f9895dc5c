// Punch sockets on 127.0.0.1: how their datagrams are sorted and routed, the bounded ping queue,
// the forwarders to a real node, the NAT sampler over a loopback network, and what releasing a
// punch socket ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <asio/this_coro.hpp>

#include "driftsock/driftsock.hpp"
#include "driftsock/native/socket.hpp"
#include "meshquill-dht/holepuncher/holepuncher.hpp"
#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/nat_sampler.hpp"
#include "meshquill-dht/peer.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/socket_pool.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/random.hpp"
#include "rt/runtime.hpp"
#include "support/testnet.hpp"

namespace socket_pool_test {

using namespace meshquill_dht;
using namespace std::chrono_literals;
using socket_pool::DatagramKind;

std::vector<uint8_t> encoded(const RpcRequest& r) { return messages::encode_request(r).value(); }

std::vector<uint8_t> request_bytes(uint64_t command, bool internal, uint16_t tid = 1) {
  RpcRequest r;
  r.tid = tid;
  r.to = Ipv4Peer{"127.0.0.1", 1};
  r.internal = internal;
  r.command = command;
  return encoded(r);
}

std::vector<uint8_t> response_bytes() {
  RpcResponse r;
  r.tid = 1;
  r.to = Ipv4Peer{"127.0.0.1", 1};
  return messages::encode_response(r).value();
}

TEST(SocketPool, ClassifiesDatagrams) {
  std::vector<uint8_t> transport(20, 0);
  transport[0] = 0xFF;
  std::vector<uint8_t> short_transport(19, 0);
  short_transport[0] = 0xFF;
  const std::pair<std::vector<uint8_t>, DatagramKind> cases[] = {
      {{}, DatagramKind::Probe},
      {{0}, DatagramKind::Probe},
      {short_transport, DatagramKind::Other},
      {transport, DatagramKind::Transport},
      {response_bytes(), DatagramKind::Response},
      {request_bytes(0, true), DatagramKind::Ping},
      {request_bytes(0, false), DatagramKind::Other},  // PEER_HANDSHAKE
      {request_bytes(1, true), DatagramKind::Other},   // PING_NAT
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(socket_pool::classify(cases[i].first), cases[i].second) << "case " << i;
}

class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
};

struct Sender {
  driftsock::DriftSocket socket;
  driftsock::DatagramReceiver datagrams;

  static Sender open(const asio::any_io_executor& ex) {
    auto socket = driftsock::create_socket(driftsock::DriftRuntime(ex, driftsock::Settings{}));
    if (!driftsock::bind(socket, driftsock::SocketAddr::v4(127, 0, 0, 1, 0))) throw std::runtime_error("bind");
    auto rx = driftsock::subscribe_datagrams(socket);
    if (!rx) throw std::runtime_error("subscribe");
    return Sender{std::move(socket), std::move(*rx)};
  }
  void send(std::span<const uint8_t> bytes, const socket_pool::PunchSocket& to) const {
    auto port = driftsock::local_addr(to.socket).value().port;
    if (!driftsock::send_datagram(socket, bytes, driftsock::SocketAddr::v4(127, 0, 0, 1, port)))
      throw std::runtime_error("send");
  }
  uint16_t port() const { return driftsock::local_addr(socket).value().port; }
};

asio::awaitable<socket_pool::PunchSocket> bind_pool() {
  auto ex = co_await asio::this_coro::executor;
  auto bound = socket_pool::bind(socket_pool::SocketPool{"127.0.0.1"},
      driftsock::DriftRuntime(ex, driftsock::Settings{}));
  if (!bound) throw std::runtime_error(bound.error().message());
  co_return std::move(*bound);
}

TEST_F(PoolTest, RoutesProbesAndResponsesAndQueuesAtMostSixteenPings) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    socket_pool::PunchSocket ps = co_await bind_pool();
    Sender peer = Sender::open(ex);
    const std::vector<uint8_t> probe{0};
    for (uint16_t i = 0; i < 17; ++i) peer.send(request_bytes(0, true, i), ps);
    peer.send(response_bytes(), ps);
    peer.send(request_bytes(2, true), ps);  // dropped
    peer.send(probe, ps);
    // The loop handles datagrams in order: once the probe is out, the rest has been sorted.
    auto from = co_await ps.probes->recv();
    EXPECT_TRUE(from.has_value());
    if (from) {
      EXPECT_EQ(from->port, peer.port());
    }
    auto response = ps.responses->try_recv();
    EXPECT_TRUE(response.has_value());
    if (response) {
      EXPECT_EQ(response->datagram, response_bytes());
    }
    EXPECT_FALSE(ps.responses->try_recv().has_value());
    size_t pings = 0;
    while (auto ping = ps.pings->try_recv()) {
      EXPECT_EQ(ping->socket.shared(), ps.socket.shared());  // answered through the punch socket
      ++pings;
    }
    EXPECT_EQ(pings, socket_pool::PING_QUEUE);
  }());
}

TEST_F(PoolTest, ReleasingStopDropsPingsAndReleasingTheSocketEndsTheLoop) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Sender peer = Sender::open(ex);
    std::weak_ptr<driftsock::native::UdpSocket> udp;
    socket_pool::ProbeReceiver probes;
    {
      socket_pool::PunchSocket ps = co_await bind_pool();
      udp = driftsock::native::socket::udp_of(ps.socket);
      probes = std::move(*ps.probes);
      ps.stop = {};  // released: the loop gives up its handle and its ping queue
      auto ping = co_await ps.pings->recv();
      EXPECT_FALSE(ping.has_value());
      peer.send(request_bytes(0, true), ps);
      peer.send(std::vector<uint8_t>{0}, ps);
      EXPECT_TRUE((co_await probes.recv()).has_value());  // probes still come through
    }
    // The owner's handle was the last: the socket closes and the loop ends with its channels.
    EXPECT_FALSE((co_await probes.recv()).has_value());
    EXPECT_TRUE(udp.expired());
  }());
}

// A backlog of datagrams does not hold the released stop back: the loop notices it long before it
// reaches a ping queued behind thirty other datagrams, and that ping is dropped.
TEST_F(PoolTest, ABacklogOfDatagramsDoesNotHoldTheStopBack) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Sender peer = Sender::open(ex);
    socket_pool::PunchSocket ps = co_await bind_pool();
    // All of it is sent, and the stop released, before the loop gets a turn.
    const std::vector<uint8_t> other{1, 2, 3};
    for (int i = 0; i < 30; ++i) peer.send(other, ps);
    peer.send(request_bytes(0, true), ps);
    peer.send(std::vector<uint8_t>{0}, ps);
    ps.stop = {};
    EXPECT_TRUE((co_await ps.probes->recv()).has_value());
    EXPECT_FALSE(ps.pings->try_recv().has_value());
  }());
}

// Gives the low bits 1, 0, 1, 0... (the datagram's wait first, then the stop's, and so on) and
// counts its draws.
class Alternating final : public rt::Random {
 public:
  void fill(std::span<uint8_t> out) override {
    std::lock_guard lk(m_);
    std::fill(out.begin(), out.end(), uint8_t{0});
    if (!out.empty()) out[0] = uint8_t(++draws_ & 1);
  }
  size_t draws() {
    std::lock_guard lk(m_);
    return draws_;
  }

 private:
  std::mutex m_;
  size_t draws_ = 0;
};

// While it still answers pings, each pass of the receive loop draws from the runtime's source
// which of its two waits goes first; under either order every datagram is routed. Once it has
// seen the stop, it has one wait left and draws no more.
TEST_F(PoolTest, EachPassDrawsTheOrderOfItsWaitsFromTheRuntimesSource) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto random = std::make_shared<Alternating>();
    auto bound = socket_pool::bind(socket_pool::SocketPool{"127.0.0.1"},
                                   driftsock::DriftRuntime(ex, driftsock::Settings{}, random));
    EXPECT_TRUE(bound.has_value());
    if (!bound) co_return;
    socket_pool::PunchSocket ps = std::move(*bound);
    Sender peer = Sender::open(ex);
    constexpr uint16_t kRounds = 5;
    for (uint16_t i = 0; i < kRounds; ++i) {
      peer.send(request_bytes(0, true, i), ps);
      peer.send(std::vector<uint8_t>{0}, ps);
      EXPECT_TRUE((co_await ps.probes->recv()).has_value());
      auto ping = ps.pings->try_recv();
      EXPECT_TRUE(ping.has_value());
      if (ping) {
        EXPECT_EQ(ping->datagram, request_bytes(0, true, i));
      }
    }
    // One draw per datagram, and one for the wait under way.
    EXPECT_EQ(random->draws(), 2u * kRounds + 1);
    ps.stop = {};
    EXPECT_FALSE((co_await ps.pings->recv()).has_value());  // the loop has let go of the queue
    const size_t at_stop = random->draws();
    peer.send(std::vector<uint8_t>{0}, ps);
    EXPECT_TRUE((co_await ps.probes->recv()).has_value());
    EXPECT_EQ(random->draws(), at_stop);
  }());
}

TEST_F(PoolTest, BindRefusesAHostThatIsNoAddress) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto bound = socket_pool::bind(socket_pool::SocketPool{"localhost"},
        driftsock::DriftRuntime(ex, driftsock::Settings{}));
    EXPECT_FALSE(bound.has_value());
    if (!bound) {
      EXPECT_EQ(bound.error().message(), "address parse error: invalid socket address syntax");
    }
    co_return;
  }());
}

TEST(NatSampler, ChoosesUpToNineTargetsSkippingTheMostRecentInLargeTables) {
  struct Case {
    size_t nodes;
    size_t targets;
    size_t first;  // the first target's rank by last contact (0: most recent)
  };
  const Case cases[] = {{5, 5, 0}, {7, 7, 0}, {8, 3, 5}, {13, 8, 5}, {14, 9, 5}, {18, 9, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodes);
    RoutingTable table(Bytes32{});
    for (size_t i = 0; i < c.nodes; ++i) {
      const auto port = uint16_t(1000 + i);
      table.add(RoutingNode{.id = peer::node_id("10.0.0.1", port), .host = "10.0.0.1", .port = port, .seen = i});
    }
    ASSERT_EQ(table.size(), c.nodes);
    auto targets = nat_sampler::choose_targets(table);
    ASSERT_EQ(targets.size(), c.targets);
    EXPECT_EQ(targets.front().port, 1000 + c.nodes - 1 - c.first);
  }
  // Equal ticks keep the buckets' order: the lower bucket first.
  RoutingTable table(Bytes32{});
  Bytes32 near{}, far{};
  near[31] = 1;   // bucket 255
  far[0] = 0x80;  // bucket 0
  table.add(RoutingNode{.id = near, .host = "10.0.0.1", .port = 1, .seen = 3});
  table.add(RoutingNode{.id = far, .host = "10.0.0.1", .port = 2, .seen = 3});
  auto targets = nat_sampler::choose_targets(table);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].port, 2);
}

// A firewalled node that joins a loopback network, with a punch socket of its own.
struct Joined {
  tidewisp::testing::TestNet net;
  rpc::RunningNode node;
  rpc::RpcHandle handle;
};

asio::awaitable<Joined> join_network(size_t nodes) {
  const tidewisp::testing::TestNetOptions net_options{.nodes = nodes, .host = "127.0.0.1"};
  auto net = co_await tidewisp::testing::start_testnet(net_options);
  rpc::NodeOptions options;
  options.host = "127.0.0.1";
  options.bootstrap = net.bootstrap();
  auto running = co_await rpc::node::start(std::move(options));
  if (!running) throw std::runtime_error(running.error().message());
  rpc::RpcHandle handle = rpc::RpcHandle::of(*running);
  auto done = co_await rpc::handle::wait_bootstrapped(handle);
  if (!done) throw std::runtime_error(done.error().message());
  co_return Joined{std::move(net), std::move(*running), std::move(handle)};
}

asio::awaitable<void> leave(Joined& j) {
  co_await rpc::handle_state::destroy(j.handle);
  co_await j.node.task.join();
  co_await tidewisp::testing::stop_testnet(j.net);
}

TEST_F(PoolTest, NodeLearnsItsReflexiveAddressFromThreeReporters) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    Joined j = co_await join_network(6);
    auto socket = co_await rpc::handle_state::connection_socket(j.handle);
    EXPECT_TRUE(socket.has_value());
    auto answer = co_await rpc::handle_state::reflexive(j.handle);
    EXPECT_TRUE(answer.has_value());
    if (answer && socket) {
      const uint16_t port = driftsock::local_addr(*socket).value().port;
      EXPECT_EQ(answer->address, (Ipv4Peer{"127.0.0.1", port}));
      EXPECT_EQ(answer->firewall, 2u);  // every reporter saw the same port
    }
    auto firewall = co_await rpc::handle_state::firewall(j.handle);
    EXPECT_EQ(firewall.value_or(99), 2u);
    co_await leave(j);
  }());
}

TEST_F(PoolTest, SamplerAsksTheChosenNodesThroughThePunchSocket) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Joined j = co_await join_network(10);
    holepuncher::Holepuncher puncher;
    puncher.sockets.push_back(co_await bind_pool());
    const uint16_t punch_port = driftsock::local_addr(puncher.sockets[0].socket).value().port;
    const auto targets = j.handle.table->with([](const RoutingTable& t) { return nat_sampler::choose_targets(t); });
    EXPECT_GE(targets.size(), 3u);

    co_await nat_sampler::spawn(puncher, j.handle);
    EXPECT_FALSE(puncher.sockets[0].responses.has_value());
    EXPECT_FALSE(puncher.sockets[0].pings.has_value());
    EXPECT_TRUE(puncher.samples.has_value());
    std::vector<nat_sampler::NatSample> samples;
    while (auto s = co_await puncher.samples->recv()) samples.push_back(std::move(*s));
    EXPECT_EQ(samples.size(), targets.size());
    for (const auto& s : samples) {
      EXPECT_EQ(s.reported, (Ipv4Peer{"127.0.0.1", punch_port}));
      EXPECT_NE(std::find(targets.begin(), targets.end(), s.reporter), targets.end());
    }

    // A DHT ping to the punch socket is answered by the node, from the punch socket.
    Sender pinger = Sender::open(ex);
    pinger.send(request_bytes(0, true, 77), puncher.sockets[0]);
    auto reply = co_await pinger.datagrams.recv();
    EXPECT_TRUE(reply.has_value());
    if (reply) {
      EXPECT_EQ(reply->from.port, punch_port);
      auto decoded = messages::decode_message(reply->bytes.bytes());
      EXPECT_TRUE(decoded.has_value() && std::holds_alternative<RpcResponse>(*decoded));
      if (decoded && std::holds_alternative<RpcResponse>(*decoded)) {
        EXPECT_EQ(std::get<RpcResponse>(*decoded).tid, 77);
      }
    }

    // A second start for the same puncher finds the socket taken and does nothing; a puncher
    // that knows its NAT gets the forwarders but no sampling.
    puncher.samples.reset();
    co_await nat_sampler::spawn(puncher, j.handle);
    EXPECT_FALSE(puncher.samples.has_value());
    holepuncher::Holepuncher known;
    known.nat.firewall = Firewall::Consistent;
    known.sockets.push_back(co_await bind_pool());
    co_await nat_sampler::spawn(known, j.handle);
    EXPECT_FALSE(known.sockets[0].responses.has_value());
    EXPECT_FALSE(known.samples.has_value());
    puncher.sockets.clear();
    known.sockets.clear();
    co_await leave(j);
  }());
}

TEST_F(PoolTest, ATargetSilentForTwoSecondsGivesNoSampleAndTheChannelEnds) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Joined j = co_await join_network(3);
    holepuncher::Holepuncher puncher;
    puncher.sockets.push_back(co_await bind_pool());
    Sender silent = Sender::open(ex);  // reads nothing it gets
    co_await nat_sampler::spawn(puncher, j.handle);  // the forwarders
    auto [tx, rx] = rt::unbounded_channel<nat_sampler::NatSample>();
    const std::vector<Ipv4Peer> targets{{"127.0.0.1", silent.port()}, j.net.address(0)};
    spawn_unit::spawn_detached(ex, nat_sampler::auto_sample(j.handle, puncher.sockets[0].socket, targets, std::move(tx)));
    auto first = co_await rx.recv();
    EXPECT_TRUE(first.has_value());
    if (first) {
      EXPECT_EQ(first->reporter, j.net.address(0));
    }
    clock->advance(2s);
    EXPECT_FALSE((co_await rx.recv()).has_value());
    puncher.sockets.clear();
    co_await leave(j);
  }());
}

}  // namespace socket_pool_test
