// The packet intake under a fake clock: in-order delivery through the reorder buffer and its
// bounds, END and DESTROY (from the peer only), the first packet of a listening stream, window
// probes, and the timers the acknowledgements move.

#include <gtest/gtest.h>

#include "driftsock/native/socket.hpp"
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

TEST(Intake, OnlyThePeerCanEndOrDestroyTheStream) {
  StreamFixture f;
  int hooked = 0;
  f.st().path_hook = std::make_shared<ds::stream::PathHook>([&](const ds::SocketAddr& a) {
    EXPECT_EQ(a, f.stranger);
    ++hooked;
    return true;
  });
  // Data from another source goes through the path hook and is delivered; its END and DESTROY
  // bits are not honoured.
  EXPECT_EQ(f.feed(packet(hdr::DESTROY, 0, 0), f.stranger).next, Next::Continue);
  f.feed(packet(hdr::DATA | hdr::END, 0, 0, "hi"), f.stranger);
  EXPECT_EQ(hooked, 2);
  EXPECT_TRUE(f.st().connected);
  EXPECT_FALSE(f.st().remote_ended);
  EXPECT_EQ(f.reads(), (std::vector<std::string>{"hi"}));
  // The peer's DESTROY ends the stream; the reader gets an end marker on a disconnected stream.
  EXPECT_EQ(f.feed(packet(hdr::DESTROY, 1, 0)).next, Next::End);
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
      return accept;
    };
    auto [tx, rx] = rt::unbounded_channel<ds::stream::StreamCommand>();
    s.command_sender.emplace(std::move(tx));
    commands = std::move(rx);
  }
  int calls = 0;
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
  while (ds::stream::intake::in_order_room(f.st(), chunk.size())) f.feed(packet(hdr::DATA, seq++, 0, chunk));
  EXPECT_LE(f.st().unread_bytes, 2u * 65536u + ds::stream::intake::kInOrderSlack);
  EXPECT_TRUE(f.feed(packet(hdr::DATA, seq, 0, chunk)).ack);  // still answered...
  EXPECT_EQ(f.st().recv_next, seq);                           // ...but not taken
}

}  // namespace
