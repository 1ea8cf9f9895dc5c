// The send step under a fake clock: the order of retransmissions and new packets, the windows,
// the zero-window probe, packets waiting for their peer, probes that fail, and the timers a step
// asks for.

#include <gtest/gtest.h>

#include "driftsock/native/stream/outgoing.hpp"
#include "stream_fixture.hpp"

namespace {

using namespace tw_test;
using ds::stream::send_step::SendStepOutput;

std::uint32_t seq_of(std::span<const std::uint8_t> d) { return hdr::load_le32(d.data() + 12); }
std::uint32_t window_of(std::span<const std::uint8_t> d) { return hdr::load_le32(d.data() + 8); }

// Marks packets in flight as lost the way loss detection does.
void mark_lost(ds::stream::StreamState& s, std::initializer_list<std::uint32_t> seqs) {
  for (std::uint32_t q : seqs) {
    ds::stream::SentPacket* p = s.sent_map.find(q);
    p->lost = true;
    s.send_order.erase(p->send_time, q);
    s.retransmit_queue.insert(q);
    s.lost_count += 1;
  }
}

TEST(SendStep, RetransmissionsComeFirstAndStopAtTheCongestionWindow) {
  StreamFixture f;
  f.queue(4);
  ASSERT_EQ(f.step().datagrams.size(), 4u);
  mark_lost(f.st(), {0, 1, 2});
  f.st().cwnd = 2;  // one packet (3) still in flight
  f.queue(1);
  SendStepOutput& o = f.step();
  ASSERT_EQ(o.datagrams.size(), 1u);
  EXPECT_EQ(seq_of(o.datagrams[0].bytes), 0u);
  EXPECT_EQ(o.sent_rtx, 1u);
  EXPECT_EQ(o.sent_new, 0u);
  EXPECT_FALSE(o.pacing_delay);
  EXPECT_EQ(f.st().lost_count, 2u);
  EXPECT_EQ(f.st().sent_map.find(0)->transmissions, 1u);
  EXPECT_EQ(f.st().send_queue.size(), 1u);
}

TEST(SendStep, PeerWindowAllowsAtLeastOnePacket) {
  for (std::uint32_t window : {2000u, 1000u}) {
    StreamFixture f;
    f.st().remote_window = window;
    f.queue(3);
    EXPECT_EQ(f.step().datagrams.size(), 1u) << window;
    EXPECT_EQ(f.step().datagrams.size(), 0u) << window;
  }
}

TEST(SendStep, ZeroWindowSendsOneProbeAndArmsItsTimer) {
  StreamFixture f;
  f.st().remote_window = 0;
  f.st().rto_ms = 1500;
  f.queue(2);
  SendStepOutput& o = f.step();
  EXPECT_TRUE(o.datagrams.empty());
  ASSERT_TRUE(o.window_probe);
  EXPECT_EQ((*o.window_probe)[2], hdr::WINDOW_PROBE);
  EXPECT_EQ(o.probe_dest, f.peer);
  EXPECT_EQ(o.window_probe_timer, std::chrono::milliseconds(1500));
  EXPECT_TRUE(f.st().window_probe_pending);
  SendStepOutput& again = f.step();
  EXPECT_FALSE(again.window_probe);
  EXPECT_FALSE(again.window_probe_timer);
}

TEST(SendStep, PacketsWithoutTheirPeerBlockTheQueueUntilReaddressed) {
  StreamFixture f;
  f.queue(1, 100, ds::SocketAddr::unspecified_v4());
  f.queue(2);
  EXPECT_TRUE(f.step().datagrams.empty());
  ds::stream::outgoing::readdress_queued(f.st().send_queue, ds::SocketAddr::unspecified_v4(), f.peer);
  SendStepOutput& o = f.step();
  ASSERT_EQ(o.datagrams.size(), 3u);
  for (const auto& d : o.datagrams) EXPECT_EQ(d.dest, f.peer);
  // Sent where the peer is now: no fixed destination of their own.
  EXPECT_FALSE(f.st().sent_map.find(0)->destination);
}

TEST(SendStep, AskForTheTimeoutOnlyWhenTheFirstPacketGoesInFlight) {
  StreamFixture f;
  f.queue(2);
  EXPECT_EQ(f.step().rto_arm, std::chrono::milliseconds(1000));
  f.queue(2);
  EXPECT_FALSE(f.step().rto_arm);
  EXPECT_EQ(f.st().sent_map.size(), 4u);
}

TEST(SendStep, TransmissionCarriesTheCurrentWindowExceptOnDestroy) {
  StreamFixture f;
  f.st().unread_bytes = 1000;
  f.queue(1);
  ds::PacketBuf destroy = packet(hdr::DESTROY, f.st().next_seq, 0, {}, 0, 9);
  f.st().queued_bytes += destroy.size();
  f.st().send_queue.push_back({std::move(destroy), f.peer, f.st().next_seq});
  SendStepOutput& o = f.step();
  ASSERT_EQ(o.datagrams.size(), 2u);
  EXPECT_EQ(window_of(o.datagrams[0].bytes), 4194304u - 1000u);
  EXPECT_EQ(window_of(o.datagrams[1].bytes), 0u);
  EXPECT_EQ(f.st().advertised_window, 4194304u - 1000u);
}

TEST(SendStep, AFailedProbeGoesOutAgainWithoutItsPadding) {
  StreamFixture f;
  f.queue(1, 1152);  // a full-size packet at the base MTU: 1172 bytes
  SendStepOutput& o = f.step();
  ASSERT_EQ(o.datagrams.size(), 1u);
  EXPECT_EQ(o.datagrams[0].bytes.size(), 1204u);  // 1232 on the wire with IP and UDP
  EXPECT_EQ(o.datagrams[0].bytes[3], 32);
  EXPECT_EQ(f.st().inflight_bytes, 1204u);
  mark_lost(f.st(), {0});
  SendStepOutput& again = f.step();
  ASSERT_EQ(again.datagrams.size(), 1u);
  EXPECT_EQ(again.datagrams[0].bytes.size(), 1172u);
  EXPECT_EQ(again.datagrams[0].bytes[3], 0);
  EXPECT_EQ(f.st().inflight_bytes, 1172u);
  EXPECT_FALSE(f.st().sent_map.find(0)->mtu_probe);
  EXPECT_EQ(f.st().mtu_probe_failures, 1u);
}

TEST(SendStep, PacerDelayStopsTheStep) {
  StreamFixture f;
  f.st().pacer.rate = 100;  // bytes per ms, debt mode
  f.st().pacer.debt_budget = 1;
  f.st().pacer.last_refill = f.now;
  f.queue(3, 100);  // 120-byte datagrams
  SendStepOutput& o = f.step();
  EXPECT_EQ(o.datagrams.size(), 1u);
  ASSERT_TRUE(o.pacing_delay);
  EXPECT_EQ(*o.pacing_delay, std::chrono::milliseconds(2));  // a debt of 119 bytes at 100 per ms
}

}  // namespace
