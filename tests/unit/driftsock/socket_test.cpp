// DriftSocket and its receive loop with real sockets on 127.0.0.1.
#include "driftsock/native/socket.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/time.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "driftsock/native/header.hpp"
#include "driftsock/native/stream/handle.hpp"
#include "driftsock/native/stream/transmit.hpp"
#include "driftsock/native/stream/upgrade.hpp"
#include "driftsock/native/udp.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace {

using namespace driftsock::native;
using stream::DriftStream;
using std::chrono::seconds;

// Port 0 lets the system pick a free port, so tests do not collide; addr_of() reads the real one
// after binding.
const SocketAddr kLoopback = SocketAddr::v4(127, 0, 0, 1, 0);

// Each test gets its own runtime. The receive loop runs on its executor while the test body blocks
// in recv(), and sockets and streams local to a test are destroyed before the runtime is.
class SocketTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{2}};

  // Uses EXPECT because ASSERT needs a function returning void; after a failed bind the test goes
  // on with an unbound socket.
  DriftSocket bound() {
    DriftSocket s = socket::create();
    EXPECT_TRUE(socket::bind(s, kLoopback, runtime.executor()));
    return s;
  }
  // Dereferences the result unchecked, so the socket must be bound.
  static SocketAddr addr_of(const DriftSocket& s) { return *socket::local_addr(s); }

  // A plain UDP socket standing in for the peer.
  struct Peer {
    // Declared before sock, which is built from it. The peer makes blocking calls, so this context
    // is never run.
    asio::io_context io;
    asio::ip::udp::socket sock{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    SocketAddr addr() { return from_endpoint(sock.local_endpoint()); }
    void send(std::span<const std::uint8_t> d, const SocketAddr& to) { sock.send_to(asio::buffer(d.data(), d.size()), to_endpoint(to)); }
  };

  // Sends `d` from the peer to the socket and expects it, whole and from the peer, on `rx`.
  template <class T>
  void expect_delivery(Peer& peer, const DriftSocket& s, const std::vector<std::uint8_t>& d, rt::Receiver<T>& rx) {
    // T can be a stream's packet or a subscriber's datagram, as both carry bytes and from. A
    // failed ASSERT here leaves this helper, not the test that called it.
    peer.send(d, addr_of(s));
    auto m = recv(rx);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::vector<std::uint8_t>(m->bytes.data(), m->bytes.data() + m->bytes.size()), d);
    EXPECT_EQ(m->from, peer.addr());
  }

  // Waits up to ten seconds for the next message. An empty result means either that the time ran
  // out or that the channel was closed, so a test expecting the end of a channel passes at once
  // when it is closed and slowly when it is merely silent.
  template <class T>
  std::optional<T> recv(rt::Receiver<T>& rx) {
    // The coroutine reads rx through the lambda object, a temporary that lives until this whole
    // statement ends. block_on returns before that, so the capture stays valid.
    return runtime.block_on([&rx]() -> asio::awaitable<std::optional<T>> {
      // Two layers to unwrap: the outer one is empty on timeout, the inner one when the channel
      // has ended.
      auto r = co_await rt::timeout(seconds(10), rx.recv());
      if (!r || !*r) co_return std::nullopt;
      co_return std::move(**r);
    }());
  }
};

// Builds a transport packet for id: filler bytes with the header written over the front. len must
// cover the header, since the write has no length to check against.
std::vector<std::uint8_t> packet_for(std::uint32_t id, std::size_t len = 20, std::uint8_t flags = header::DATA) {
  std::vector<std::uint8_t> d(len, 0xAB);
  header::PacketHeader{flags, 0, id, 0x400000, 7, 9}.write(d.data());
  return d;
}

// Copies into a vector so that a failed comparison prints the bytes.
std::vector<std::uint8_t> to_vec(const PacketBuf& b) { return {b.data(), b.data() + b.size()}; }

TEST_F(SocketTest, SecondBindFailsAndTheFirstKeepsWorking) {
  DriftSocket s = bound();
  SocketAddr first = addr_of(s);
  auto again = socket::bind(s, kLoopback, runtime.executor());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "socket already bound");
  EXPECT_EQ(addr_of(s), first);
  // The rest shows that the failed bind did not disturb the running receive loop: a datagram sent
  // to the first address still arrives.
  auto sub = socket::subscribe_datagrams(s);
  ASSERT_TRUE(sub);
  Peer peer;
  const std::uint8_t hello[] = {1, 2, 3};
  peer.send(hello, first);
  auto d = recv(*sub);
  ASSERT_TRUE(d);
  EXPECT_EQ(to_vec(d->bytes), std::vector<std::uint8_t>(hello, hello + 3));
  EXPECT_EQ(d->from, peer.addr());
}

TEST_F(SocketTest, UnboundSocketRefusesEverything) {
  DriftSocket s = socket::create();
  const std::uint8_t one[] = {0};
  // Generic because the calls return different result types. The ASSERT stops the lambda before
  // error() is read from a result that succeeded.
  auto not_bound = [](const auto& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "socket not bound");
  };
  not_bound(socket::subscribe_datagrams(s));
  not_bound(socket::send_datagram(s, one, kLoopback));
  not_bound(socket::send_ttl_probe(s, kLoopback));
  not_bound(socket::ensure_receive_task(s));
  not_bound(socket::local_addr(s));
  EXPECT_FALSE(socket::receive_task_running(s));
}

TEST_F(SocketTest, EveryDatagramIsRoutedByItsFirstTwentyBytes) {
  DriftSocket s = bound();
  auto sub = socket::subscribe_datagrams(s);
  ASSERT_TRUE(sub);
  DriftStream st = stream::handle::build(0x01020304);
  ASSERT_TRUE(socket::register_stream(st, s));
  std::optional<PacketInbox> inbox = st.take_packet_receiver();
  Peer peer;
  // A fixed seed, so a failing length and kind can be reproduced.
  std::mt19937 rng(5);

  // Every length 0..64, each as random bytes, as a transport packet for the registered id and
  // for an unknown id: only the long-enough transport packet for the registered id reaches the
  // stream; everything else reaches the subscriber whole.
  for (std::size_t len = 0; len <= 64; ++len) {
    // Kind 0 is random bytes, 1 the registered id, 2 an unknown id. For lengths 8 to 19, kind 1
    // has both the marker and the right id, so its length alone keeps it from the stream.
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<std::uint8_t> d(len);
      for (auto& b : d) b = static_cast<std::uint8_t>(rng());
      // The length checks keep the writes inside the vector: the marker needs two bytes, the id
      // bytes 4 to 7.
      if (kind > 0 && len >= 2) {
        d[0] = 0xFF;
        d[1] = 0x01;
      }
      if (kind > 0 && len >= 8) header::store_le32(&d[4], kind == 1 ? 0x01020304u : 0x0BADF00Du);
      const bool to_stream = kind == 1 && len >= 20;
      // Each datagram is received before the next is sent, so no queue can fill up and drop one.
      // Length 0 counts too: an empty UDP datagram is still delivered.
      peer.send(d, addr_of(s));
      if (to_stream) {
        auto m = recv(*inbox);
        ASSERT_TRUE(m) << len;
        EXPECT_EQ(to_vec(m->bytes), d);
        EXPECT_EQ(m->from, peer.addr());
        EXPECT_FALSE(m->received);  // only with the "z" diagnostics
      } else {
        auto m = recv(*sub);
        ASSERT_TRUE(m) << len << " " << kind;
        EXPECT_EQ(to_vec(m->bytes), d);
        EXPECT_EQ(m->from, peer.addr());
      }
    }
  }
  // Nothing may be left over on either side, which would mean that a datagram had been delivered
  // twice or to both.
  EXPECT_TRUE(inbox->empty());
  EXPECT_TRUE(sub->empty());
}

TEST_F(SocketTest, ANewSubscriptionEndsTheOldOneAfterItsQueue) {
  DriftSocket s = bound();
  auto first = socket::subscribe_datagrams(s);
  Peer peer;
  const std::uint8_t a[] = {'a'}, b[] = {'b'};
  peer.send(a, addr_of(s));
  // wait until the datagram is queued for the first subscriber
  auto got = recv(*first);
  ASSERT_TRUE(got);
  // Replaces the subscriber's sender. The first queue was drained above, so its receiver has
  // nothing left but the end of the channel.
  auto second = socket::subscribe_datagrams(s);
  EXPECT_FALSE(recv(*first));  // ended
  peer.send(b, addr_of(s));
  auto d = recv(*second);
  ASSERT_TRUE(d);
  EXPECT_EQ(to_vec(d->bytes), std::vector<std::uint8_t>{'b'});
}

// Dropping the handle at the end of the inner block removes the table entry. The well-formed
// packet sent afterwards then counts as one for an unknown id and falls through to the subscriber.
TEST_F(SocketTest, ReleasedHandleLeavesTheTable) {
  DriftSocket s = bound();
  auto sub = socket::subscribe_datagrams(s);
  Peer peer;
  {
    DriftStream st = stream::handle::build(42);
    ASSERT_TRUE(socket::register_stream(st, s));
    EXPECT_EQ(socket::table_of(s)->map.count(42), 1u);
  }
  EXPECT_EQ(socket::table_of(s)->map.count(42), 0u);
  expect_delivery(peer, s, packet_for(42), *sub);
}

// Both streams use id 5, so the guard cannot go by the id alone: it has to see that the entry now
// belongs to b. If it removed the entry anyway, the packet sent at the end would never reach b's
// inbox.
TEST_F(SocketTest, RegistrationGuardNeverRemovesAnotherStreamsEntry) {
  DriftSocket s = bound();
  DriftStream a = stream::handle::build(5);
  DriftStream b = stream::handle::build(5);
  auto claimed = socket::claim_stream_id(s, 5, *a.packet_sender());
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(claimed->has_value());
  ASSERT_TRUE(socket::register_stream(b, s));  // overwrites a's entry
  (*claimed)->release();
  auto inbox = b.take_packet_receiver();
  Peer peer;
  expect_delivery(peer, s, packet_for(5), *inbox);
}

// A claim has three outcomes: an error when another live stream holds the id, success without a
// guard when the entry is already the caller's own, and success with a guard that can undo the new
// entry.
TEST_F(SocketTest, ClaimingAnId) {
  DriftSocket s = bound();
  DriftStream a = stream::handle::build(8);
  ASSERT_TRUE(socket::register_stream(a, s));
  // Our own entry: nothing to undo.
  auto own = socket::claim_stream_id(s, 8, *a.packet_sender());
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->has_value());
  // A live stream holds it.
  DriftStream b = stream::handle::build(8);
  auto taken = socket::claim_stream_id(s, 8, *b.packet_sender());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "stream id taken on target socket");
  // The holder's receiver is gone: the id can be claimed.
  a.take_packet_receiver().reset();
  // The handle a still exists; its closed channel is what makes the entry free to take.
  auto free = socket::claim_stream_id(s, 8, *b.packet_sender());
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->has_value());
}

// One socket takes a great many streams, but not without end: a new id beyond the cap is
// refused, while an id already in the table can still be taken over.
TEST_F(SocketTest, StreamsPerSocketAreCapped) {
  DriftSocket s = bound();
  // One channel serves all the ids, since the table counts entries and not distinct channels. No
  // packets are sent, so a capacity of one is enough.
  auto [sink, inbox] = rt::bounded_channel<PacketMsg>(1);
  // Keeps the registrations for the whole test, so that the table stays full.
  std::vector<SocketRegistration> held;
  held.reserve(kMaxStreamsPerSocket);
  for (std::uint32_t id = 1; id <= kMaxStreamsPerSocket; ++id) {
    auto r = socket::claim_stream_id(s, id, sink);
    ASSERT_TRUE(r && r->has_value()) << id;
    held.push_back(std::move(**r));
  }
  DriftStream one_more = stream::handle::build(kMaxStreamsPerSocket + 1);
  auto refused = socket::register_stream(one_more, s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many streams on socket");
  // Id 1 still has a live receiver here. register_stream takes the entry over all the same, where
  // claim_stream_id would refuse, and the table does not grow.
  DriftStream replacing = stream::handle::build(1);
  EXPECT_TRUE(socket::register_stream(replacing, s));
}

TEST_F(SocketTest, DroppingAnUnstartedStreamClosesItsControlWatch) {
  // Declared outside the block so that it outlives the stream and can read the value left by its
  // destruction.
  std::optional<rt::WatchReceiver<bool>> watch;
  {
    DriftStream st = stream::handle::build(3);
    // Must subscribe while the stream is alive. The lock is a temporary and is released at the end
    // of this statement, before the stream is dropped.
    watch.emplace(st.state()->lock()->control_watch->subscribe());
    EXPECT_FALSE(watch->borrow());
  }
  EXPECT_TRUE(watch->borrow());
}

TEST_F(SocketTest, MovingNeedsAFirewallHook) {
  DriftSocket a = bound();
  DriftSocket b = bound();
  DriftStream st = stream::handle::build(11);
  ASSERT_TRUE(socket::register_stream(st, a));
  const SocketAddr peer = SocketAddr::v4(127, 0, 0, 1, 4000);
  // The stream is registered on a, yet this is false: without a firewall hook and its socket, a
  // stream does not count as registered elsewhere.
  EXPECT_FALSE(stream::handle::registered_elsewhere(st, b));

  auto refused = stream::upgrade::move_to_socket(st, b, 99, peer, socket::udp_of(b));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "stream registered on another socket");
  // A refused move must leave no entry behind in the target's table.
  EXPECT_EQ(socket::table_of(b)->map.count(11), 0u);

  {
    // The lock is confined to this block because the calls below work on the same state.
    auto g = st.state()->lock();
    g->firewall_hook = [](DriftSocket, std::uint16_t, IpAddr) { return true; };
    g->firewall_socket = a;
    // One queued packet has no destination yet and the other has a real one. The move fills in the
    // first with the peer's address and must leave the second alone.
    g->send_queue.push_back({PacketBuf(20), SocketAddr::unspecified_v4(), 0});
    g->send_queue.push_back({PacketBuf(20), SocketAddr::v4(10, 0, 0, 1, 9), 1});
  }
  EXPECT_TRUE(stream::handle::registered_elsewhere(st, b));
  EXPECT_FALSE(stream::handle::registered_elsewhere(st, a));
  // Here 99 is the peer's id for the stream and becomes remote_id, while the tables stay keyed by
  // the stream's own id, 11.
  ASSERT_TRUE(stream::upgrade::move_to_socket(st, b, 99, peer, socket::udp_of(b)));
  auto g = st.state()->lock();
  EXPECT_FALSE(g->firewall_hook);
  EXPECT_FALSE(g->firewall_socket);
  EXPECT_TRUE(g->connected);
  EXPECT_EQ(g->remote_id, 99u);
  EXPECT_EQ(g->remote_addr, peer);
  EXPECT_EQ(g->udp_socket, socket::udp_of(b));
  EXPECT_EQ(g->send_queue[0].dest, peer);
  EXPECT_EQ(g->send_queue[1].dest, SocketAddr::v4(10, 0, 0, 1, 9));
  EXPECT_EQ(g->registrations.size(), 1u);
  EXPECT_EQ(socket::table_of(b)->map.count(11), 1u);
  EXPECT_EQ(socket::table_of(a)->map.count(11), 1u);  // until the handle is released
}

TEST_F(SocketTest, TtlProbeRestoresTheTimeToLive) {
  DriftSocket s = bound();
  const int fd = socket::udp_of(s)->raw().native_handle();
  // A value unlike both the usual default of 64 and the probe's 5, so that restoring the old
  // setting cannot be confused with resetting it to a default.
  int ttl = 17;
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl), 0);
  // Starts from 0, so a failed getsockopt cannot pass for the expected 17.
  auto ttl_now = [fd] {
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(fd, IPPROTO_IP, IP_TTL, &v, &len);
    return v;
  };
  Peer peer;
  // The peer reads the time-to-live each datagram arrived with.
  const int pfd = peer.sock.native_handle();
  const int on = 1;
  // Makes the kernel attach the time-to-live to each received datagram as a control message, which
  // a plain recvfrom would not show.
  ASSERT_EQ(::setsockopt(pfd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
  const timeval limit{10, 0};  // a lost datagram fails the test instead of hanging it
  ASSERT_EQ(::setsockopt(pfd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  struct Arrival {
    std::vector<std::uint8_t> bytes;
    // Stays at -1 when no time-to-live comes with the datagram, which fails the comparisons below.
    int ttl = -1;
  };
  auto arrive = [pfd]() -> std::optional<Arrival> {
    std::uint8_t data[16];
    iovec iov{data, sizeof data};
    // The CMSG macros read this buffer as cmsghdr structures, so it needs their alignment, and
    // CMSG_SPACE adds room for the header and padding around the int.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(pfd, &msg, 0);
    if (n < 0) return std::nullopt;
    Arrival a{{data, data + n}};
    // Walks the control messages to find the time-to-live. The value is copied with memcpy because
    // CMSG_DATA need not be aligned for an int.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&a.ttl, CMSG_DATA(c), sizeof a.ttl);
    return a;
  };
  // The time-to-live is a setting of the whole socket, so the probe has to change it, send and put
  // it back. Over loopback no router lowers it, so the peer sees exactly the value sent: 5 for the
  // probe, 17 afterwards.
  EXPECT_TRUE(socket::send_ttl_probe(s, peer.addr()));
  EXPECT_EQ(ttl_now(), 17);
  auto probe = arrive();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->bytes, std::vector<std::uint8_t>{0});
  EXPECT_EQ(probe->ttl, 5);
  // The next datagram leaves with the socket's own time-to-live again.
  const std::uint8_t d[] = {9};
  ASSERT_TRUE(socket::send_datagram(s, d, peer.addr()));
  auto next = arrive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->bytes, std::vector<std::uint8_t>{9});
  EXPECT_EQ(next->ttl, 17);
  // An IPv6 destination on an IPv4 socket: the send fails, the TTL is still restored.
  SocketAddr v6;
  // This is ::1, a valid address, so the send fails because of the address family. The restore
  // must happen on this error path too, or later datagrams would leave with the probe's short
  // reach.
  v6.ip.v6 = true;
  v6.ip.bytes[15] = 1;
  v6.port = 9;
  EXPECT_FALSE(socket::send_ttl_probe(s, v6));
  EXPECT_EQ(ttl_now(), 17);
}

TEST_F(SocketTest, DatagramSendReachesThePeer) {
  DriftSocket s = bound();
  Peer peer;
  const std::uint8_t d[] = {9, 8, 7};
  ASSERT_TRUE(socket::send_datagram(s, d, peer.addr()));
  std::uint8_t got[8];
  asio::ip::udp::endpoint from;
  // The sender's address matters as much as the size: replies can reach the socket only if it
  // sends from its bound port.
  ASSERT_EQ(peer.sock.receive_from(asio::buffer(got), from), 3u);
  EXPECT_EQ(from_endpoint(from), addr_of(s));
}

// Runs of equal datagrams leave in one segmented send where the system offers it and may arrive
// coalesced; whatever their size (the stream's usual one, another, a lone datagram far larger
// than a packet), each arrives whole, separate and in order.
TEST_F(SocketTest, CoalescedRunsArriveAsTheDatagramsSent) {
  DriftSocket a = bound();
  DriftSocket s = bound();
  auto sub = socket::subscribe_datagrams(s);
  ASSERT_TRUE(sub);
  std::mt19937 rng(11);
  // (count, size of each, size of a shorter last one or 0)
  const std::size_t runs[][3] = {{1, 64, 0},    {40, 1472, 0},  {30, 1100, 500}, {1, 3000, 0},
                                 {20, 1472, 1000}, {1, 60000, 0}, {44, 1472, 0},   {3, 2000, 0}};
  std::vector<std::vector<std::uint8_t>> sent;
  for (const auto& r : runs) {
    std::vector<std::vector<std::uint8_t>> run;
    for (std::size_t i = 0; i < r[0] + (r[2] ? 1 : 0); ++i) {
      std::vector<std::uint8_t> d(i < r[0] ? r[1] : r[2]);
      for (auto& b : d) b = static_cast<std::uint8_t>(rng());
      // Breaks the 0xFF marker that a random first byte could form, so that the subscriber gets
      // every datagram.
      d[0] = 0;  // not a transport packet
      run.push_back(std::move(d));
    }
    // The views point into run, so its vectors are moved to sent only after the batch has gone
    // out.
    std::vector<stream::transmit::Datagram> views;
    for (const auto& d : run) views.push_back({d, addr_of(s)});
    ASSERT_EQ(stream::transmit::send_batch(*socket::udp_of(a), views, "test"), views.size());
    for (auto& d : run) sent.push_back(std::move(d));
  }
  // Reading starts after all runs are sent, so the socket buffer and the subscriber's queue
  // together may have to hold all 142 datagrams, about 257 KB. Comparing by index checks the order
  // as well as the bytes.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto m = recv(*sub);
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(to_vec(m->bytes), sent[i]) << i;
    EXPECT_EQ(m->from, addr_of(a));
  }
}

}  // namespace

namespace {

// No real socket is involved: the callback plays the system, returning 0 to accept a size or an
// error number to refuse it, and records what was tried.
TEST(BufferLadder, KeepsTheFirstSizeTheSystemAccepts) {
  struct Case {
    int accept_from;  // sizes at or below this are accepted (0: none)
    int refusal;      // the OS error for refused sizes
    std::optional<int> kept;
  };
  // With a limit of 524288, the ladder tries 1048576, is refused, and keeps the next size. With
  // 212992 it goes down to the last step, and EPERM is passed over just as ENOBUFS is.
  const Case cases[] = {{1 << 30, 0, 1048576}, {524288, ENOBUFS, 524288}, {212992, EPERM, 212992}, {0, ENOBUFS, std::nullopt}};
  for (const Case& c : cases) {
    std::vector<int> tried;
    auto r = driftsock::native::socket::apply_rcvbuf_ladder([&](int size) {
      tried.push_back(size);
      return size <= c.accept_from ? 0 : c.refusal;
    });
    if (c.kept) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.kept);
      // The accepted size must be the last one tried: going on would replace it with a smaller
      // buffer.
      EXPECT_EQ(tried.back(), *c.kept);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(tried, (std::vector<int>{1048576, 524288, 262144, 212992}));
      EXPECT_EQ(r.error().kind(), driftsock::IoKind::Other);
      // The message names the sizes tried and the last error. Its wording and the number 105 are
      // Linux's for ENOBUFS.
      EXPECT_EQ(r.error().message(),
                "SO_RCVBUF: every size of [1048576, 524288, 262144, 212992] refused, last error: "
                "No buffer space available (os error 105)");
    }
  }
}

}  // namespace
