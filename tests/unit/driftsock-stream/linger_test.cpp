// Tombstones: their lifetime, their answers to late packets under a fake clock, and a real one
// on a socket, answering a raw peer until it goes; the retransmission time-out of a real stream
// whose peer never answers; a stream dropped while its data is still on its way, given up after
// its close time or closed by its processor once the peer has everything. The streams on sockets
// run on a test clock that the tests move.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>
#include <asio/use_awaitable.hpp>

#include "driftsock/native/runtime.hpp"
#include "driftsock/native/socket.hpp"
#include "rt/runtime.hpp"
#include "driftsock/native/stream/attach.hpp"
#include "driftsock/native/stream/linger.hpp"
#include "stream_fixture.hpp"
#include "support/drift_pair.hpp"
#include "support/run_until.hpp"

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
  int fd() const { return fd_; }
  // The packets that arrived so far, without waiting.
  std::vector<hdr::PacketHeader> arrived() {
    std::vector<hdr::PacketHeader> r;
    std::array<std::uint8_t, 2048> buf;
    for (ssize_t n; (n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT)) >= 0;) {
      if (auto h = hdr::PacketHeader::parse({buf.data(), static_cast<std::size_t>(n)})) r.push_back(*h);
    }
    return r;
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

// Until the runtime's tasks have armed a timer on the test clock again (bounded by 5 s).
bool until_armed(const rt::TestClock& clock) {
  const auto until = rt::SteadyClock::now() + seconds(5);
  while (clock.waiting() == 0) {
    if (rt::SteadyClock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

bool has_entry(const ds::DriftSocket& s, std::uint32_t id) {
  auto table = ds::socket::table_of(s);
  std::lock_guard lk(table->mu);
  return table->map.contains(id);
}

// A stream on a test clock whose time the test moves by hand: its socket is real, so the clock
// only moves when told.
struct ClockedStream {
  explicit ClockedStream(rt::TestClock::Mode mode = rt::TestClock::Mode::Manual, std::size_t workers = 2)
      : clock(std::make_shared<rt::TestClock>(mode)), rt(rt::RuntimeOptions{.workers = workers, .clock = clock}) {
    ds::stream::DriftStream a = ds::runtime::create_stream(7);
    EXPECT_TRUE(ds::stream::handle::connect(a, sock, 9, ds::SocketAddr::v4(127, 0, 0, 1, peer.port())));
    as.emplace(ds::async_stream::into_async(std::move(a)));
  }

  std::shared_ptr<rt::TestClock> clock;
  rt::Runtime rt;
  std::uint16_t port = 0;
  ds::DriftSocket sock = bind_loopback(rt, &port);
  RawPeer peer;
  std::optional<ds::async_stream::DriftAsyncStream> as;
};

TEST(Tombstone, ClosedStreamAnswersUntilItsLifetimeEnds) {
  ClockedStream c;
  auto unknown = ds::socket::subscribe_datagrams(c.sock);
  ASSERT_TRUE(unknown);
  c.peer.send(packet(hdr::DATA, 0, 0, "hi"), c.port);
  std::array<std::uint8_t, 2> got{};
  c.rt.block_on(asio::async_read(*c.as, asio::buffer(got), asio::use_awaitable));
  std::optional<hdr::PacketHeader> ack = c.peer.recv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->flags, 0);
  EXPECT_EQ(ack->ack, 1u);

  // Dropped while connected and idle: a DESTROY at once, then the tombstone.
  auto state = c.as->state();
  c.as.reset();
  std::optional<hdr::PacketHeader> destroy = c.peer.recv();
  ASSERT_TRUE(destroy);
  EXPECT_EQ(destroy->flags, hdr::DESTROY);
  EXPECT_EQ(destroy->stream_id, 9u);
  EXPECT_EQ(destroy->window, 0u);
  ASSERT_TRUE(settle({state}));

  // A late packet gets the tombstone's DESTROY, for as long as the tombstone lives (20 s at the
  // initial time-out of one second).
  c.peer.send(packet(hdr::DATA, 1, 0, "late"), c.port);
  std::optional<hdr::PacketHeader> reply = c.peer.recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->flags, hdr::DESTROY);
  EXPECT_EQ(reply->ack, 1u);
  ASSERT_TRUE(until_armed(*c.clock));
  c.clock->advance(seconds(19));
  ASSERT_TRUE(until_armed(*c.clock));
  EXPECT_TRUE(has_entry(c.sock, 7));

  // Once the tombstone is gone the id is unknown: late packets go to the socket's subscriber.
  c.clock->advance(seconds(1));
  const auto until = rt::SteadyClock::now() + seconds(5);
  while (has_entry(c.sock, 7) && rt::SteadyClock::now() < until) std::this_thread::yield();
  ASSERT_FALSE(has_entry(c.sock, 7));
  c.peer.send(packet(hdr::DATA, 2, 0, "later"), c.port);
  auto later = c.rt.block_on(unknown->recv());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->bytes.size(), hdr::kHeaderLen + 5);
}

TEST(Retransmission, EachTimeoutResendsAndTheSeventhInARowFailsTheStream) {
  // Nothing ever arrives here, so the clock may jump to the next deadline whenever the stream
  // waits.
  ClockedStream c(rt::TestClock::Mode::Auto);
  const rt::TimePoint t0 = c.clock->now();
  const std::array<std::uint8_t, 3> bytes{'a', 'b', 'c'};
  c.rt.block_on(asio::async_write(*c.as, asio::buffer(bytes), asio::use_awaitable));
  // The peer never acknowledges: the flush fails once the stream gives up.
  auto [ec] = c.rt.block_on(c.as->async_flush(asio::experimental::as_tuple(asio::use_awaitable)));
  EXPECT_TRUE(ec);
  const rt::Duration took = c.clock->now() - t0;

  // The packet went out once and again on each of the six time-outs before the seventh.
  int sent = 0;
  std::array<std::uint8_t, 2048> buf;
  for (ssize_t n; (n = ::recv(c.peer.fd(), buf.data(), buf.size(), MSG_DONTWAIT)) >= 0;) {
    auto h = hdr::PacketHeader::parse({buf.data(), static_cast<std::size_t>(n)});
    if (h && h->flags == hdr::DATA && h->seq == 0) ++sent;
  }
  EXPECT_EQ(sent, 7);
  // Backed off from a one-second time-out: far longer than seven seconds in all.
  EXPECT_GT(took, seconds(7));
  ASSERT_TRUE(settle({c.as->state()}));
}

// Dropping the adapter while data is still on its way: the DESTROY waits behind the data, and
// the processor gets clamp(4 x RTO, 2 s, 10 s) to deliver it, 4 s at the initial RTO of 1 s.
// These streams run on one worker, so a stretch of a task without a wait (a write and the drop
// right after it) is one step that no processor turn comes between.

TEST(DropWithDataOnItsWay, APeerThatNeverAcknowledgesGetsTheDestroyWhenTheCloseTimeEnds) {
  ClockedStream c(rt::TestClock::Mode::Manual, 1);
  const ds::stream::SharedState state = c.as->state();
  // The flush's completion: set and read on the runtime's one worker.
  auto flushed = std::make_shared<std::optional<std::error_code>>();
  std::uint32_t next_seq = 0;
  // 57 packets: ten fill the congestion window, the rest and the DESTROY stay queued.
  const std::vector<std::uint8_t> data(64 * 1024, 'd');
  c.rt.block_on([&]() -> asio::awaitable<void> {
    c.as->async_write_some(asio::buffer(data), [](std::error_code, std::size_t) {});
    c.as->async_flush([flushed](std::error_code ec) { *flushed = ec; });
    next_seq = state->lock()->next_seq;
    c.as.reset();
    co_return;
  }());
  EXPECT_EQ(next_seq, 57u) << "the write did not take all 64 KiB at once";
  std::optional<hdr::PacketHeader> destroy;
  int data_packets = 0;
  auto look = [&] {
    for (const hdr::PacketHeader& h : c.peer.arrived()) {
      if (h.flags & hdr::DESTROY) destroy = destroy.value_or(h);
      if (h.flags & hdr::DATA) ++data_packets;
    }
    return destroy.has_value();
  };
  // The first window goes out; a few more turns let the close task start its wait.
  ASSERT_TRUE(c.rt.block_on(run_until([&] { return look() || data_packets >= 10; })))
      << "the peer got " << data_packets << " DATA packets of the first window";
  c.rt.block_on(run_until([&] { return look(); }, 1000));
  EXPECT_FALSE(destroy) << "the DESTROY left at once instead of waiting behind the data";

  // One millisecond before the close time: the processor still has its chance (its time-out
  // resends meanwhile), nothing is given up.
  c.clock->advance(milliseconds(3999));
  EXPECT_FALSE(c.rt.block_on(run_until([&] { return look(); }, 5000)))
      << "the DESTROY reached the peer before the close time of 4 s";
  EXPECT_FALSE(c.rt.block_on(run_until([&] { return flushed->has_value(); }, 100)))
      << "the waiting flush completed before the close time: " << flushed->value_or(std::error_code()).message();
  EXPECT_TRUE(processor_running(state)) << "the processor ended before the close time";

  // At the close time: the waiting write fails with "stream closed", the DESTROY goes out at once
  // and the processor ends.
  c.clock->advance(milliseconds(1));
  ASSERT_TRUE(c.rt.block_on(run_until([&] { return look(); })))
      << "no DESTROY reached the peer when the close time of 4 s ended";
  EXPECT_EQ(destroy->stream_id, 9u);
  EXPECT_EQ(destroy->window, 0u);
  EXPECT_EQ(destroy->seq, next_seq);
  EXPECT_EQ(destroy->ack, 0u);
  ASSERT_TRUE(c.rt.block_on(run_until([&] { return flushed->has_value(); })))
      << "the flush still waits after the close time";
  EXPECT_EQ(**flushed, ds::async_stream::StreamErrc::stream_closed) << (*flushed)->message();
  EXPECT_EQ((*flushed)->message(), "stream closed");
  ASSERT_TRUE(c.rt.block_on(run_until([&] { return !processor_running(state); })))
      << "the processor still runs after the close time";
  auto g = state->lock();
  EXPECT_TRUE(g->sent_map.empty() && g->send_queue.empty()) << "the undelivered data was kept";
}

// What a reader got until its stream ended (set and read on the runtime's one worker).
struct ReadToEnd {
  std::vector<std::uint8_t> bytes;
  std::optional<std::error_code> end;
};

asio::awaitable<void> read_to_end(ds::async_stream::DriftAsyncStream& s, std::shared_ptr<ReadToEnd> got) {
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    std::error_code ec;
    const std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    got->bytes.insert(got->bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) {
      got->end = ec;
      co_return;
    }
  }
}

TEST(DropWithDataOnItsWay, APeerThatAcknowledgesReadsAllTheDataThenTheDestroy) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime rt(rt::RuntimeOptions{.workers = 1, .clock = clock});
  DriftPair p = make_pair(rt);
  const ds::stream::SharedState state = p.a->state();
  const rt::TimePoint t0 = clock->now();
  std::vector<std::uint8_t> data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  bool on_its_way = false;
  rt.block_on([&]() -> asio::awaitable<void> {
    p.a->async_write_some(asio::buffer(data), [](std::error_code, std::size_t) {});
    {
      auto g = state->lock();
      on_its_way = !g->send_queue.empty() || !g->sent_map.empty();
    }
    p.a.reset();
    co_return;
  }());
  ASSERT_TRUE(on_its_way) << "the data was acknowledged before the drop";

  // The peer reads until its stream ends.
  auto got = std::make_shared<ReadToEnd>();
  rt::TaskHandle<void> reader = rt::spawn(rt, read_to_end(*p.b, got));
  ASSERT_TRUE(rt.block_on(run_until([&] { return got->end.has_value(); })))
      << "the peer's stream never ended; it read " << got->bytes.size() << " bytes";
  EXPECT_EQ(got->bytes.size(), data.size()) << "bytes the peer read before its stream ended";
  EXPECT_TRUE(got->bytes == data) << "the peer read other bytes than were written";
  EXPECT_EQ(*got->end, ds::async_stream::StreamErrc::destroyed_by_peer) << got->end->message();

  // The processor closed the stream by itself: the clock never moved towards the close time.
  ASSERT_TRUE(rt.block_on(run_until([&] { return !processor_running(state); })))
      << "the processor still runs with everything acknowledged";
  EXPECT_EQ(clock->now(), t0);
  EXPECT_TRUE(state->lock()->destroy_sent);
  ASSERT_TRUE(settle({state, p.b->state()}));
}

}  // namespace
