// Tombstones: their lifetime, their answers to late packets under a fake clock, and a real one
// on a socket with a shortened lifetime, answering a raw peer until it goes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include "driftsock/native/runtime.hpp"
#include "driftsock/native/stream/attach.hpp"
#include "driftsock/native/stream/linger.hpp"
#include "stream_fixture.hpp"
#include "support/drift_pair.hpp"

namespace {

using namespace tw_test;
using ds::stream::linger::Tombstone;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Linger, LifetimeIsFourteenTimeoutsBetween20And60Seconds) {
  using ds::stream::linger::duration;
  EXPECT_EQ(duration(milliseconds(1000)), seconds(20));
  EXPECT_EQ(duration(milliseconds(1500)), seconds(21));
  EXPECT_EQ(duration(milliseconds(4286)), seconds(60));
  EXPECT_EQ(duration(milliseconds(30000)), seconds(60));
  EXPECT_EQ(duration(ds::stream::Duration::max()), seconds(60));
}

const Instant kT0 = Instant{} + std::chrono::hours(2);
const ds::SocketAddr kPeer = ds::SocketAddr::v4(127, 0, 0, 1, 4000);

Tombstone tombstone(bool end_acked, bool peer_ended) {
  Tombstone t;
  t.rto = milliseconds(1000);
  t.remote_addr = kPeer;
  t.remote_id = 9;
  t.seq = 100;
  t.ack = 50;
  t.end_acked = end_acked;
  t.peer_ended = peer_ended;
  t.start = kT0;
  t.deadline = kT0 + seconds(20);
  return t;
}

struct ReplyCase {
  bool end_acked, peer_ended;
  std::uint8_t flags;
  std::uint32_t seq;
  int reply;  // -1 none, else the reply's flags
  std::uint32_t ack;
};

TEST(Tombstone, AnswersLatePacketsByItsKind) {
  const ReplyCase cases[] = {
      {true, true, hdr::DATA, 70, 0x00, 71},        // ended both ways: ACK past the late packet
      {true, true, hdr::DATA, 10, 0x00, 50},        // never behind what was acknowledged
      {true, false, hdr::END, 50, 0x00, 51},        // the peer's END that was still missing
      {true, false, hdr::END, 49, hdr::DESTROY, 50},
      {true, false, hdr::DATA, 50, hdr::DESTROY, 50},
      {false, true, hdr::DATA, 70, hdr::DESTROY, 50},  // destroyed: always DESTROY
      {false, false, hdr::END, 50, hdr::DESTROY, 50},
      {true, true, 0x00, 70, -1, 0},                 // bare ACK, MESSAGE, WINDOW_PROBE, DESTROY: silence
      {true, true, hdr::MESSAGE, 70, -1, 0},
      {true, true, hdr::WINDOW_PROBE, 70, -1, 0},
      {false, false, hdr::DESTROY, 70, -1, 0},
      {false, false, hdr::DATA | hdr::DESTROY, 70, -1, 0},
  };
  for (const ReplyCase& c : cases) {
    Tombstone t = tombstone(c.end_acked, c.peer_ended);
    ds::PacketBuf late = packet(c.flags, c.seq, 0);
    std::optional<ds::PacketBuf> r = t.reply_to(late.bytes(), kPeer, kT0);
    SCOPED_TRACE(::testing::Message() << "flags " << int(c.flags) << " seq " << c.seq);
    if (c.reply < 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 20u);
    std::optional<hdr::PacketHeader> h = hdr::PacketHeader::parse(r->bytes());
    EXPECT_EQ(h->flags, c.reply);
    EXPECT_EQ(h->stream_id, 9u);
    EXPECT_EQ(h->window, c.reply == 0 ? 0x400000u : 0u);
    EXPECT_EQ(h->seq, 100u);
    EXPECT_EQ(h->ack, c.ack);
    EXPECT_EQ(t.replies, 1u);
  }
}

TEST(Tombstone, IgnoresOtherSourcesAndMalformedPackets) {
  Tombstone t = tombstone(false, false);
  ds::PacketBuf late = packet(hdr::DATA, 1, 0);
  EXPECT_FALSE(t.reply_to(late.bytes(), ds::SocketAddr::v4(127, 0, 0, 1, 4001), kT0));
  EXPECT_FALSE(t.reply_to(late.bytes(), ds::SocketAddr::v4(127, 0, 0, 2, 4000), kT0));
  EXPECT_FALSE(t.reply_to(late.bytes().first(19), kPeer, kT0));
  EXPECT_EQ(t.replies, 0u);
}

TEST(Tombstone, RepliesAtMostOncePerTimeoutAndRepeatsItsDestroy) {
  Tombstone t = tombstone(false, false);
  t.rto = milliseconds(500);
  t.repeats_left = 2;
  ds::PacketBuf late = packet(hdr::DATA, 1, 0);
  // The first repeat comes a second after the start (the RTO, but at least a second).
  EXPECT_EQ(t.repeat_at(), kT0 + seconds(1));
  EXPECT_TRUE(t.reply_to(late.bytes(), kPeer, kT0 + milliseconds(400)));
  EXPECT_FALSE(t.reply_to(late.bytes(), kPeer, kT0 + milliseconds(899)));
  EXPECT_TRUE(t.reply_to(late.bytes(), kPeer, kT0 + milliseconds(900)));
  // A reply moves the next repeat.
  EXPECT_EQ(t.repeat_at(), kT0 + milliseconds(1900));
  ds::PacketBuf d = t.take_repeat(kT0 + milliseconds(1900));
  EXPECT_EQ(d[2], hdr::DESTROY);
  EXPECT_EQ(t.repeats_left, 1);
  EXPECT_EQ(t.repeat_at(), kT0 + milliseconds(2900));
  EXPECT_STREQ(t.kind(), "Destroyed");
  t.end_acked = true;
  EXPECT_STREQ(t.kind(), "Ended");
}

// A plain UDP socket on 127.0.0.1 that plays the peer by hand.
class RawPeer {
 public:
  RawPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawPeer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  void send(const ds::PacketBuf& b, std::uint16_t to) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next packet (within 2 s).
  std::optional<hdr::PacketHeader> recv() {
    std::array<std::uint8_t, 2048> buf;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    return hdr::PacketHeader::parse({buf.data(), static_cast<std::size_t>(n)});
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(Tombstone, ClosedStreamAnswersUntilItsLifetimeEnds) {
  ds::stream::linger::set_lifetime_for_testing(milliseconds(300));
  rt::Runtime rt(rt::RuntimeOptions{2});
  std::uint16_t pa = 0;
  ds::DriftSocket sa = bind_loopback(rt, &pa);
  auto unknown = ds::socket::subscribe_datagrams(sa);
  ASSERT_TRUE(unknown);
  RawPeer peer;
  ds::stream::DriftStream a = ds::runtime::create_stream(7);
  ASSERT_TRUE(ds::stream::handle::connect(a, sa, 9, ds::SocketAddr::v4(127, 0, 0, 1, peer.port())));
  std::optional<ds::async_stream::DriftAsyncStream> as = ds::async_stream::into_async(std::move(a));

  peer.send(packet(hdr::DATA, 0, 0, "hi"), pa);
  std::array<std::uint8_t, 2> got{};
  rt.block_on(asio::async_read(*as, asio::buffer(got), asio::use_awaitable));
  std::optional<hdr::PacketHeader> ack = peer.recv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->flags, 0);
  EXPECT_EQ(ack->ack, 1u);

  // Dropped while connected and idle: a DESTROY at once, then the tombstone.
  auto state = as->state();
  as.reset();
  std::optional<hdr::PacketHeader> destroy = peer.recv();
  ASSERT_TRUE(destroy);
  EXPECT_EQ(destroy->flags, hdr::DESTROY);
  EXPECT_EQ(destroy->stream_id, 9u);
  EXPECT_EQ(destroy->window, 0u);
  ASSERT_TRUE(settle({state}));

  // A late packet gets the tombstone's DESTROY.
  peer.send(packet(hdr::DATA, 1, 0, "late"), pa);
  std::optional<hdr::PacketHeader> reply = peer.recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->flags, hdr::DESTROY);
  EXPECT_EQ(reply->ack, 1u);

  // Once the tombstone is gone the id is unknown: late packets go to the socket's subscriber.
  bool unknown_seen = false;
  for (int i = 0; i < 100 && !unknown_seen; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    peer.send(packet(hdr::DATA, 2, 0, "later"), pa);
    std::this_thread::sleep_for(milliseconds(10));
    unknown_seen = unknown->try_recv().has_value();
  }
  EXPECT_TRUE(unknown_seen);
  ds::stream::linger::set_lifetime_for_testing(std::nullopt);
}

}  // namespace
