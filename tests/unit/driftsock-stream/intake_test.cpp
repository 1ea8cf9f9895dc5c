// The packet intake under a fake clock: in-order delivery through the reorder buffer and its
// bounds, END and DESTROY, packets forged from other addresses, the first packet of a listening stream, window
// probes, and the timers the acknowledgements move.

#include <gtest/gtest.h>

#include "driftsock/native/socket.hpp"
#include "driftsock/native/stream/recv_window.hpp"
#include "stream_fixture.hpp"

namespace {

using namespace tw_test;
using Next = ds::stream::intake::IntakeResult::Next;
using ds::stream::Timer;

TEST(Intake, OutOfOrderPacketsWaitForTheGap) {
  StreamFixture f;
  f.st().recv_next = 5;
  EXPECT_TRUE(f.feed(packet(hdr::DATA, 5, 0, "five")).ack);
  EXPECT_EQ(f.reads(), (std::vector<std::string>{"five"}));
  EXPECT_TRUE(f.feed(packet(hdr::DATA, 7, 0, "seven")).ack);
  EXPECT_TRUE(f.reads().empty());
  EXPECT_EQ(f.st().reorder_bytes, 5u);
  EXPECT_TRUE(f.feed(packet(hdr::DATA, 6, 0, "six")).ack);
  EXPECT_EQ(f.reads(), (std::vector<std::string>{"six", "seven"}));
  EXPECT_EQ(f.st().recv_next, 8u);
  EXPECT_EQ(f.st().reorder_bytes, 0u);
  EXPECT_EQ(f.st().unread_bytes, 12u);
}

TEST(Intake, EndBeyondAGapIsHeldLikeData) {
  StreamFixture f;
  f.feed(packet(hdr::END, 1, 0));
  EXPECT_TRUE(f.reads().empty());
  EXPECT_FALSE(f.st().remote_ended);
  f.feed(packet(hdr::DATA, 0, 0, "last"));
  EXPECT_EQ(f.reads(), (std::vector<std::string>{"last", "<END>"}));
  EXPECT_TRUE(f.st().remote_ended);
  EXPECT_EQ(f.st().recv_next, 2u);
}

TEST(Intake, DuplicatesAndOldPacketsAreAcknowledgedAndDiscarded) {
  StreamFixture f;
  f.feed(packet(hdr::DATA, 2, 0, "x"));
  EXPECT_TRUE(f.feed(packet(hdr::DATA, 2, 0, "x")).ack);
  EXPECT_EQ(f.st().reorder_buffer.size(), 1u);
  EXPECT_EQ(f.st().reorder_bytes, 1u);
  f.feed(packet(hdr::DATA, 0, 0, "a"));
  EXPECT_TRUE(f.feed(packet(hdr::DATA, 0, 0, "a")).ack);
  EXPECT_EQ(f.reads(), (std::vector<std::string>{"a"}));
}

TEST(Intake, ReorderBufferIsBoundedByTheWindowInCountAndDistance) {
  StreamFixture f;
  f.st().recv_window = 65536;  // room for 64 held packets
  const std::uint32_t limit = ds::stream::intake::reorder_limit(f.st());
  ASSERT_EQ(limit, 64u);
  // Empty packets cost no window bytes, yet cannot grow the buffer past the limit.
  for (std::uint32_t q = 1; q <= 500; ++q) f.feed(packet(hdr::DATA, q, 0));
  EXPECT_EQ(f.st().reorder_buffer.size(), limit);
  // Nothing is held further ahead than the limit, however far the peer jumps.
  StreamFixture g;
  g.st().recv_window = 65536;
  g.feed(packet(hdr::DATA, 65, 0, "far"));
  g.feed(packet(hdr::DATA, 0x7fffffff, 0, "very far"));
  EXPECT_TRUE(g.st().reorder_buffer.empty());
  g.feed(packet(hdr::DATA, 64, 0, "near"));
  EXPECT_EQ(g.st().reorder_buffer.size(), 1u);
}

// Whoever learns a stream id can forge packets for it: from any address but the peer's they touch
// nothing, without a path hook or with one that does not vouch for the source (it hears of every
// one of them).
TEST(Intake, PacketsFromAnotherAddressChangeNothing) {
  struct Forged {
    const char* what;
    std::uint8_t flags;
    std::uint32_t seq, ack;
    std::string payload;
    std::uint32_t window;
  };
  const std::vector<Forged> cases{
      {"data ahead", hdr::DATA, 1, 0, std::string(1000, 'f'), 0x400000},
      {"empty data in order", hdr::DATA, 0, 0, "", 0x400000},
      {"data and end", hdr::DATA | hdr::END, 0, 0, "hi", 0x400000},
      {"destroy", hdr::DESTROY, 0, 0, "", 0x400000},
      {"cumulative ack", 0, 0, 2, "", 0x400000},
      {"window shut", 0, 0, 0, "", 0},
      {"message", hdr::MESSAGE, 0, 0, "m", 0x400000},
  };
  for (bool hooked : {false, true}) {
    for (const Forged& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (hooked ? " (hook)" : ""));
      StreamFixture f;
      f.queue(2);
      f.step();
      int heard = 0;
      if (hooked) {
        f.st().path_hook = std::make_shared<ds::stream::PathHook>([&](const ds::SocketAddr& a) {
          EXPECT_EQ(a, f.stranger);
          ++heard;
          return false;
        });
      }
      const std::uint32_t window_before = f.st().remote_window;
      auto waiter = rt::oneshot<ds::Unit>();
      f.st().peer_waiters.push_back(std::move(waiter.tx));
      const ds::stream::intake::IntakeResult r = f.feed(packet(c.flags, c.seq, c.ack, c.payload, c.window), f.stranger);
      EXPECT_EQ(heard, hooked ? 1 : 0);
      EXPECT_EQ(r.next, Next::Continue);
      EXPECT_FALSE(r.ack);
      const ds::stream::StreamState& s = f.st();
      EXPECT_TRUE(s.connected);
      EXPECT_FALSE(s.remote_ended);
      EXPECT_EQ(s.recv_next, 0u);
      EXPECT_TRUE(s.reorder_buffer.empty());
      EXPECT_EQ(s.remote_acked, 0u);
      EXPECT_EQ(s.sent_map.size(), 2u);
      EXPECT_EQ(s.remote_window, window_before);
      EXPECT_EQ(s.peer_waiters.size(), 1u);
      EXPECT_TRUE(f.reads().empty());
    }
  }
}

// A source the path hook vouches for (the relay a stream has just moved away from) is heard as the
// peer's own for data and acknowledgements, but it does not prove the peer on the current path.
TEST(Intake, ASourceThePathHookVouchesForIsTakenInWithoutWakingPeerWaiters) {
  StreamFixture f;
  f.queue(2);
  f.step();
  f.st().path_hook = std::make_shared<ds::stream::PathHook>([&](const ds::SocketAddr& a) { return a == f.stranger; });
  auto waiter = rt::oneshot<ds::Unit>();
  f.st().peer_waiters.push_back(std::move(waiter.tx));
  const ds::stream::intake::IntakeResult r = f.feed(packet(hdr::DATA, 0, 2, "hi", 0x400000), f.stranger);
  EXPECT_EQ(r.next, Next::Continue);
  EXPECT_TRUE(r.ack);
  const ds::stream::StreamState& s = f.st();
  EXPECT_EQ(s.recv_next, 1u);
  EXPECT_EQ(s.remote_acked, 2u);
  EXPECT_EQ(s.peer_waiters.size(), 1u);
}

// A path hook that moves the stream to the new address makes the packet the peer's own.
TEST(Intake, PathHookThatAdoptsTheAddressLetsThePacketIn) {
  StreamFixture f;
  f.st().path_hook = std::make_shared<ds::stream::PathHook>([&](const ds::SocketAddr& a) {
    f.cell->lock()->remote_addr = a;
    return true;
  });
  EXPECT_TRUE(f.feed(packet(hdr::DATA, 0, 0, "moved"), f.stranger).ack);
  EXPECT_EQ(f.reads(), (std::vector<std::string>{"moved"}));
  // Now the old address is the stranger.
  f.st().path_hook.reset();
  f.feed(packet(hdr::DATA | hdr::END, 1, 0, "old"), f.peer);
  EXPECT_TRUE(f.reads().empty());
  EXPECT_EQ(f.st().recv_next, 1u);
  // The peer's DESTROY ends the stream; the reader gets an end marker on a disconnected stream.
  EXPECT_EQ(f.feed(packet(hdr::DESTROY, 1, 0), f.stranger).next, Next::End);
  EXPECT_FALSE(f.st().connected);
  EXPECT_EQ(f.reads(), (std::vector<std::string>{"<END>"}));
}

TEST(Intake, WindowProbeIsAnsweredAndOtherwiseIgnored) {
  StreamFixture f;
  f.queue(2);
  f.step();
  ds::stream::intake::IntakeResult r = f.feed(packet(hdr::WINDOW_PROBE, 0, 2, {}, 0));
  EXPECT_TRUE(r.ack);
  EXPECT_EQ(f.st().remote_acked, 0u);
  EXPECT_EQ(f.st().sent_map.size(), 2u);
  EXPECT_EQ(f.st().remote_window, 4194304u);
}

TEST(Intake, AcknowledgementsMoveTheTimers) {
  StreamFixture f;
  f.queue(3);
  f.step();
  // An acknowledgement that leaves packets in flight restarts the time-out (with the RTO its
  // round-trip sample gave)...
  f.feed(packet(0, 0, 2));
  EXPECT_EQ(f.timers.due(Timer::Rto), f.now + std::chrono::milliseconds(f.st().rto_ms));
  // ...one that retires everything switches it off.
  f.now += std::chrono::milliseconds(5);
  f.feed(packet(0, 0, 3));
  EXPECT_TRUE(f.st().sent_map.empty());
  EXPECT_GT(f.timers.due(Timer::Rto), f.now + std::chrono::hours(1));
  // An acknowledgement of 0 from a peer below the wrap carries no acknowledgement information.
  f.queue(1);
  f.step();
  f.feed(packet(0, 0, 0));
  EXPECT_EQ(f.st().remote_acked, 3u);
}

TEST(Intake, ZeroWindowAfterTheLastAcknowledgementStartsProbing) {
  StreamFixture f;
  f.queue(1);
  f.step();
  f.st().remote_window = 0;
  f.queue(1);
  f.feed(packet(0, 0, 1, {}, 0));  // retires the packet and shuts the window
  EXPECT_TRUE(f.st().window_probe_pending);
  EXPECT_EQ(f.timers.due(Timer::WindowProbe), f.now + std::chrono::milliseconds(1000));
  f.feed(packet(0, 0, 1, {}, 8000));  // the window opens again
  EXPECT_FALSE(f.st().window_probe_pending);
  EXPECT_GT(f.timers.due(Timer::WindowProbe), f.now + std::chrono::hours(1));
}

TEST(Intake, DataAfterTheApplicationDroppedTheStreamEndsIt) {
  StreamFixture f;
  f.st().app_dropped = true;
  EXPECT_EQ(f.feed(packet(hdr::DATA, 0, 0, "late")).next, Next::End);
  EXPECT_TRUE(f.reads().empty());
}

struct ListeningFixture : StreamFixture {
  explicit ListeningFixture(bool accept) {
    ds::stream::StreamState& s = st();
    s.connected = false;
    s.remote_addr.reset();
    s.firewall_socket = ds::socket::create();
    s.firewall_hook = [this, accept](ds::DriftSocket, std::uint16_t port, ds::IpAddr ip) {
      ++calls;
      seen_port = port;
      seen_ip = ip;
      // The hook has left the state, but the stream is not connected yet: a writer on another
      // thread must still be able to queue (a refusal here lost fresh connections).
      deciding_seen = st().hook_deciding && !st().connected;
      return accept;
    };
    auto [tx, rx] = rt::unbounded_channel<ds::stream::StreamCommand>();
    s.command_sender.emplace(std::move(tx));
    commands = std::move(rx);
  }
  int calls = 0;
  bool deciding_seen = false;
  std::uint16_t seen_port = 0;
  ds::IpAddr seen_ip;
  rt::UnboundedReceiver<ds::stream::StreamCommand> commands;
};

TEST(Intake, ListeningStreamShowsItsFirstPlausiblePacketToTheHook) {
  ListeningFixture f(true);
  f.queue(2, 100, ds::SocketAddr::unspecified_v4());  // written before the peer was known
  // A bare ACK, a bare SACK and a DESTROY prove nothing: dropped, the hook stays armed.
  for (std::uint8_t flags : {std::uint8_t{0}, hdr::SACK, hdr::DESTROY, std::uint8_t(hdr::DESTROY | hdr::DATA)}) {
    EXPECT_EQ(f.feed(packet(flags, 0, 0), f.stranger).next, Next::Continue);
  }
  EXPECT_EQ(f.calls, 0);
  f.feed(packet(hdr::DATA, 0, 0, "first"), f.stranger);
  EXPECT_EQ(f.calls, 1);
  EXPECT_EQ(f.seen_port, 4001);
  EXPECT_EQ(f.seen_ip, ds::IpAddr::v4_from(127, 0, 0, 1));
  EXPECT_TRUE(f.deciding_seen);
  EXPECT_FALSE(f.st().hook_deciding);
  EXPECT_TRUE(f.st().connected);
  EXPECT_EQ(f.st().remote_addr, f.stranger);
  EXPECT_EQ(f.st().send_queue[0].dest, f.stranger);
  EXPECT_EQ(f.st().send_queue[1].dest, f.stranger);
  EXPECT_EQ(f.commands.try_recv(), ds::stream::StreamCommand::Kick);
  EXPECT_EQ(f.reads(), (std::vector<std::string>{"first"}));
}

TEST(Intake, RefusedFirstPacketEndsTheListeningStream) {
  ListeningFixture f(false);
  EXPECT_EQ(f.feed(packet(hdr::DATA, 0, 0, "hello"), f.stranger).next, Next::End);
  EXPECT_EQ(f.calls, 1);
  EXPECT_FALSE(f.st().hook_deciding);
  EXPECT_FALSE(f.st().connected);
  EXPECT_FALSE(f.st().remote_addr);
  EXPECT_TRUE(f.reads().empty());
}

}  // namespace

namespace {

TEST(Intake, InOrderDataOfAPeerThatIgnoresTheWindowIsDroppedPastTwiceTheCap) {
  StreamFixture f;
  f.st().recv_window = f.st().recv_window_cap = 65536;
  const std::string chunk(1000, 'z');
  std::uint32_t seq = 0;
  // Unread data piles up while nobody reads; the window is long shut.
  while (ds::stream::intake::in_order_room(f.st(), chunk.size(), ds::PacketBuf::kBlockSize))
    f.feed(packet(hdr::DATA, seq++, 0, chunk));
  EXPECT_LE(f.st().unread_bytes, 2u * 65536u + ds::stream::intake::kInOrderSlack);
  EXPECT_TRUE(f.feed(packet(hdr::DATA, seq, 0, chunk)).ack);  // still answered...
  EXPECT_EQ(f.st().recv_next, seq);                           // ...but not taken
}

// One payload byte per packet keeps a whole buffer block: the bound counts the blocks, so that
// a reader that never reads cannot be made to hold two thousand times the cap.
TEST(Intake, TinyUnreadPacketsAreBoundedByTheMemoryTheyHold) {
  StreamFixture f;
  f.st().recv_window = f.st().recv_window_cap = 65536;
  const std::uint64_t limit = 2u * 65536u + ds::stream::intake::kInOrderSlack;
  const std::uint32_t sent = static_cast<std::uint32_t>(limit / ds::PacketBuf::kBlockSize) + 20;
  for (std::uint32_t seq = 0; seq < sent; ++seq) f.feed(packet(hdr::DATA, seq, 0, "x"));
  EXPECT_LT(f.st().recv_next, sent);
  EXPECT_LE(f.st().unread_held, limit);
  EXPECT_EQ(f.st().unread_held, f.st().recv_next * ds::PacketBuf::kBlockSize);
  // What the reader takes makes room again.
  const std::size_t taken = f.reads().size();
  EXPECT_EQ(taken, f.st().recv_next);
  ds::stream::recv_window::on_taken(f.st(), taken * ds::PacketBuf::kBlockSize);
  // (The packets after the refused one wait in the reorder buffer, bounded on its own.)
  EXPECT_TRUE(f.feed(packet(hdr::DATA, f.st().recv_next, 0, "x")).ack);
  EXPECT_EQ(f.st().recv_next, sent);
}

}  // namespace
