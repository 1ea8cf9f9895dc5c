// The machine's IPv4 address list, the LAN probe through a DHT node and the one-byte probe
// datagram, whose low-TTL form is read back with its TTL.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "meshquill-dht/peerdht/lan_probe.hpp"
#include "meshquill-dht/peerdht/local_addresses.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/testnet.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace lan_probe_tests {

using namespace meshquill_dht;
using namespace meshquill_dht::peerdht;

TEST(LocalAddresses, KeepsEveryIpv4OutsideLoopbackAndFallsBackToLoopback) {
  using List = std::optional<std::vector<Ipv4Octets>>;
  struct Case {
    const char* name;
    List enumerated;
    std::vector<std::string> hosts;
  };
  const std::vector<Case> cases = {
      {"enumeration failed", std::nullopt, {"127.0.0.1"}},
      {"nothing but IPv6", std::vector<Ipv4Octets>{}, {"127.0.0.1"}},
      {"loopback only", std::vector<Ipv4Octets>{{127, 0, 0, 1}, {127, 9, 9, 9}}, {"127.0.0.1"}},
      {"two interfaces in order", std::vector<Ipv4Octets>{{192, 168, 1, 20}, {10, 0, 0, 5}}, {"192.168.1.20", "10.0.0.5"}},
      {"link-local and public kept, repeats kept",
       std::vector<Ipv4Octets>{{169, 254, 0, 1}, {127, 0, 0, 1}, {8, 8, 8, 8}, {8, 8, 8, 8}},
       {"169.254.0.1", "8.8.8.8", "8.8.8.8"}},
  };
  for (const auto& c : cases) {
    const auto got = ipv4_address_entries(c.enumerated, 49737);
    std::vector<std::string> hosts;
    for (const auto& p : got) {
      hosts.push_back(p.host);
      EXPECT_EQ(p.port, 49737) << c.name;
    }
    EXPECT_EQ(hosts, c.hosts) << c.name;
  }
  const auto mine = local_ipv4_addresses(7);
  ASSERT_FALSE(mine.empty());
  if (mine.size() > 1)
    for (const auto& p : mine) EXPECT_NE(p.host.rfind("127.", 0), 0u) << p.host;
  EXPECT_EQ(local_ipv4_address_list(7), mine);
}

// A receiver that reports each datagram's TTL.
struct TtlReader {
  asio::io_context io;
  asio::ip::udp::socket sock{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  TtlReader() {
    const int on = 1;
    ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
  }
  uint16_t port() const { return sock.local_endpoint().port(); }
  // (byte count, first byte, TTL or -1)
  std::tuple<ssize_t, int, int> read() {
    uint8_t buf[16];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) unsigned char control[64];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(sock.native_handle(), &msg, 0);
    int ttl = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
    return {n, n > 0 ? buf[0] : -1, ttl};
  }
};

TEST(ProbeDatagram, LowTtlLeavesWithTtlFiveAndLeavesTheSocketAlone) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1}};
  runtime.block_on([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    driftsock::DriftSocket s = driftsock::create_socket(driftsock::DriftRuntime(ex, driftsock::Settings{}));
    CO_ASSERT_TRUE(driftsock::bind(s, driftsock::SocketAddr::v4(127, 0, 0, 1, 0)).has_value());
    TtlReader reader;

    CO_ASSERT_TRUE(send_probe_datagram(s, "127.0.0.1", reader.port(), true).has_value());
    auto [n, byte, ttl] = reader.read();
    EXPECT_EQ(n, 1);
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(ttl, 5);

    CO_ASSERT_TRUE(send_probe_datagram(s, "127.0.0.1", reader.port(), false).has_value());
    auto [n2, byte2, ttl2] = reader.read();
    EXPECT_EQ(n2, 1);
    EXPECT_EQ(byte2, 0);
    EXPECT_GT(ttl2, 5);  // the socket's own TTL was never lowered

    EXPECT_FALSE(send_probe_datagram(s, "localhost", reader.port(), true).has_value());
    EXPECT_FALSE(send_probe_datagram(s, "localhost", reader.port(), false).has_value());
  }());
}

TEST(LanProbe, ANodeThatAnswersIsReachableAndANameIsNotProbed) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([]() -> asio::awaitable<void> {
    const tidewisp::testing::TestNetOptions options{.nodes = 2, .host = "127.0.0.1"};
    auto net = co_await tidewisp::testing::start_testnet(options);
    const PeerDhtHandle dht{rpc::RpcHandle::of(net.nodes[0]), net.services[0].router, net.services[0].local};
    auto reached = co_await lan_probe::probe_round(dht, net.address(1));
    CO_ASSERT_TRUE(reached.has_value());
    EXPECT_EQ(reached->port, net.address(1).port);
    const uint64_t before = net.datagrams();
    const Ipv4Peer name{"localhost", net.address(1).port};
    auto named = co_await lan_probe::probe_round(dht, name);
    EXPECT_FALSE(named.has_value());
    EXPECT_EQ(net.datagrams(), before);
    co_await tidewisp::testing::stop_testnet(net);
  }());
}

}  // namespace lan_probe_tests
