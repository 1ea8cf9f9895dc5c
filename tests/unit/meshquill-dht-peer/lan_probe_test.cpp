// The machine's IPv4 address list, the LAN probes through a DHT node and from a hole puncher's
// socket, and the one-byte probe datagram, whose low-TTL form is read back with its TTL.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "meshquill-dht/peerdht/lan_probe.hpp"
#include "meshquill-dht/peerdht/local_addresses.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/testnet.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace lan_probe_tests {

using namespace meshquill_dht;
using namespace meshquill_dht::peerdht;

// The table checks how an enumerated list becomes peers. The live calls after it depend on the
// machine, so they are held only to properties that fit whatever interfaces it has.
TEST(LocalAddresses, KeepsEveryIpv4OutsideLoopbackAndFallsBackToLoopback) {
  using List = std::optional<std::vector<Ipv4Octets>>;
  // `enumerated` keeps two cases apart, nullopt for an enumeration that failed and an empty list
  // for one that found no IPv4 address. Both must end in the loopback entry.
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
  // A single entry may be the loopback fallback, so only a longer list must be free of 127
  // addresses. `rfind` from position 0 is a prefix test: it gives 0 on a match and npos otherwise.
  if (mine.size() > 1) {
    for (const auto& p : mine) EXPECT_NE(p.host.rfind("127.", 0), 0u) << p.host;
  }
  EXPECT_EQ(local_ipv4_address_list(7), mine);
}

// A receiver that reports each datagram's TTL.
struct TtlReader {
  // Declared before `sock`, because members are built in order and the socket needs its context.
  // The context is never run; `read` goes to the native handle directly.
  asio::io_context io;
  asio::ip::udp::socket sock{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // Without this option the kernel attaches no TTL to received datagrams, and `read` would report
  // -1.
  TtlReader() {
    const int on = 1;
    ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
  }
  uint16_t port() const { return sock.local_endpoint().port(); }
  // (byte count, first byte, TTL or -1)
  std::tuple<ssize_t, int, int> read() {
    // Larger than the probe on purpose: a longer datagram shows up as a count above 1 instead of
    // being cut down to the expected single byte.
    uint8_t buf[16];
    iovec iov{buf, sizeof buf};
    // The CMSG macros walk this buffer as `cmsghdr` structures, so it needs their alignment, which
    // a plain byte array does not promise.
    alignas(cmsghdr) unsigned char control[64];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // No asynchronous operation has touched this socket, so it is still blocking and the call
    // waits for a datagram. Call `read` only after a send that succeeded, or the thread hangs.
    const ssize_t n = ::recvmsg(sock.native_handle(), &msg, 0);
    int ttl = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
    // The first byte is looked at only when something was received, so -1 stays distinct from a
    // real zero byte.
    return {n, n > 0 ? buf[0] : -1, ttl};
  }
};

// The order of the two sends matters. The low-TTL probe goes first and the ordinary one follows on
// the same socket, so a TTL left behind by the first would show as 5 in the second reading.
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

    // The port is live and the socket has just worked, so the host text alone makes these fail: a
    // name is not resolved, with or without the low TTL.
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
    // The count is taken right before the name is probed and compared right after. An unchanged
    // count shows that nothing was sent, where a failed result alone could also mean a probe
    // without an answer.
    const uint64_t before = net.datagrams();
    const Ipv4Peer name{"localhost", net.address(1).port};
    auto named = co_await lan_probe::probe_round(dht, name);
    EXPECT_FALSE(named.has_value());
    EXPECT_EQ(net.datagrams(), before);
    co_await tidewisp::testing::stop_testnet(net);
  }());
}

// ---- probing from a puncher's socket ----

using namespace std::chrono_literals;

// Records when each datagram arrives, on the test clock, from `start`.
asio::awaitable<void> record_arrivals(asio::ip::udp::socket* sock, rt::TestClock* clock, rt::TimePoint start,
                                      std::vector<rt::Duration>* arrivals) {
  // The coroutine works through plain pointers, so the socket, the clock and the vector must
  // outlive it. The tests close the socket and join the recorder before those go out of scope.
  std::array<uint8_t, 16> buf;
  for (;;) {
    // `as_tuple` hands the error back as a value instead of throwing, so closing the socket from
    // the test ends this loop with a normal return. Without that close, joining the recorder would
    // wait forever.
    auto [ec, n] = co_await sock->async_receive(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (n == 1 && buf[0] == 0) arrivals->push_back(clock->now() - start);
  }
}

// A puncher that owns one bound socket and nothing else, with its event channel.
struct PuncherFixture {
  holepuncher::Holepuncher puncher;
  holepuncher::EventChannel events = holepuncher::event_channel();
  driftsock::DriftSocket socket;

  // With `with_socket` false the socket is still created and bound, but the puncher's list stays
  // empty, which gives a puncher that has nothing to send from.
  explicit PuncherFixture(const asio::any_io_executor& ex, bool with_socket = true)
      : socket(driftsock::create_socket(driftsock::DriftRuntime(ex, driftsock::Settings{}))) {
    if (!driftsock::bind(socket, driftsock::SocketAddr::v4(127, 0, 0, 1, 0))) throw std::runtime_error("bind");
    // This is a copy, so the channel now has two senders, this one and `events.tx`. Both must go
    // before the receiver sees it closed.
    puncher.event_sender = events.tx;
    if (!with_socket) return;
    socket_pool::PunchSocket primary;
    primary.socket = socket;
    puncher.sockets.push_back(std::move(primary));
  }
};

// Moves time a millisecond at a time up to `until` (from `start`), running the queue in between.
asio::awaitable<void> step_to(rt::TestClock& clock, rt::TimePoint start, rt::Duration until) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Each post puts this coroutine behind the work already queued. Repeating it lets handlers
    // that queue further handlers settle before time moves again.
    for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
    // Checked after the queue has run, so work due at the last instant is done before returning.
    // If `until` has already passed, the queue runs once and the clock stays put.
    if (clock.now() - start >= until) co_return;
    // Small steps keep the recorded times exact. One jump of 1200ms would stamp a probe due at
    // 500ms with 1200ms.
    clock.advance(1ms);
  }
}

// The clock and `body` both live until `block_on` returns, so the coroutine may keep its reference
// to the clock throughout.
void on_manual_clock(std::function<asio::awaitable<void>(rt::TestClock&)> body) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on(body(*clock));
}

TEST(LanProbeLoop, ProbesAtOnceAndEveryHalfSecondUntilThePuncherHearsFromAnyAddress) {
  on_manual_clock([](rt::TestClock& clock) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    PuncherFixture f(ex);
    asio::ip::udp::socket candidate(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto start = clock.now();
    std::vector<rt::Duration> arrivals;
    auto recorder = spawn_unit::spawn_on(ex, record_arrivals(&candidate, &clock, start, &arrivals));
    const Ipv4Peer target{"127.0.0.1", candidate.local_endpoint().port()};
    auto loop = rt::spawn(ex, lan_probe::probe_loop(f.puncher, f.events.rx, target));

    // 1200ms lies between the third probe at 1000ms and the next at 1500ms, so exactly three
    // arrivals are due. The candidate never replies, and that silence must not end the loop.
    co_await step_to(clock, start, 1200ms);
    EXPECT_EQ(arrivals, (std::vector<rt::Duration>{0ms, 500ms, 1000ms}));
    EXPECT_FALSE(loop.is_finished());

    // The first probe heard ends the loop, whoever sent it.
    const auto elsewhere = driftsock::SocketAddr::v4(127, 0, 0, 1, 4242);
    // The clock is not stepped after this, so the loop has to wake on the event itself and not on
    // its next half-second probe.
    f.events.tx.send(holepuncher::HolepunchEvent(holepuncher::Connected{elsewhere, f.socket}));
    auto hit = co_await loop.join();
    CO_ASSERT_TRUE(hit.has_value());
    CO_ASSERT_TRUE(hit->has_value());
    EXPECT_EQ((*hit)->from, elsewhere);
    EXPECT_TRUE((*hit)->socket == f.socket);
    candidate.close();
    co_await recorder.join();
  });
}

// Each ending gets a fixture of its own, so an aborted puncher or a closed channel cannot carry
// over, while one recorder counts the probes of them all.
TEST(LanProbeLoop, AbortClosedChannelNameOrNoSocketEndItWithNothing) {
  on_manual_clock([](rt::TestClock& clock) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket candidate(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const Ipv4Peer target{"127.0.0.1", candidate.local_endpoint().port()};
    const auto start = clock.now();
    std::vector<rt::Duration> arrivals;
    auto recorder = spawn_unit::spawn_on(ex, record_arrivals(&candidate, &clock, start, &arrivals));
    {
      PuncherFixture f(ex);
      auto loop = rt::spawn(ex, lan_probe::probe_loop(f.puncher, f.events.rx, target));
      co_await step_to(clock, start, 10ms);
      f.puncher.abort();
      auto r = co_await loop.join();
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(r->has_value());
    }
    {
      PuncherFixture f(ex);
      auto loop = rt::spawn(ex, lan_probe::probe_loop(f.puncher, f.events.rx, target));
      // Time is still measured from the shared `start`. The clock already stands at 10ms, so this
      // moves it only 10ms further.
      co_await step_to(clock, start, 20ms);
      {
        // Both senders move into locals that die at the closing brace, which closes the channel.
        // One sender left alive would keep it open and the join below waiting.
        auto gone = std::move(f.puncher.event_sender);
        auto also_gone = std::move(f.events.tx);
      }
      auto r = co_await loop.join();
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(r->has_value());
    }
    // Neither sends anything: the name does not parse, the socketless puncher has nothing to send from.
    const size_t before = arrivals.size();
    {
      PuncherFixture f(ex);
      const Ipv4Peer name{"localhost", target.port};
      auto named = co_await rt::spawn(ex, lan_probe::probe_loop(f.puncher, f.events.rx, name)).join();
      CO_ASSERT_TRUE(named.has_value());
      EXPECT_FALSE(named->has_value());
      PuncherFixture bare(ex, false);
      auto socketless = co_await rt::spawn(ex, lan_probe::probe_loop(bare.puncher, bare.events.rx, target)).join();
      CO_ASSERT_TRUE(socketless.has_value());
      EXPECT_FALSE(socketless->has_value());
    }
    // Counting from the present moment gives a stray probe one more millisecond and two runs of
    // the queue to be recorded before the totals are compared.
    co_await step_to(clock, clock.now(), 1ms);
    EXPECT_EQ(arrivals.size(), before);
    candidate.close();
    co_await recorder.join();
  });
}

}  // namespace lan_probe_tests
