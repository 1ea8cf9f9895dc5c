#include <gtest/gtest.h>

#include <vector>

#include "driftsock/native/stream/incoming.hpp"
#include "rt/oneshot.hpp"
#include "test_sender.hpp"

namespace {

using namespace std::chrono_literals;
using driftsock::native::SocketAddr;
using driftsock::native::stream::MtuState;
using driftsock::native::stream::StreamState;
using driftsock::native::stream::WriteResult;
using driftsock::native::stream::WriteWaiter;
namespace incoming = driftsock::native::stream::incoming;
using incoming::SackRange;
using tw_test::data_packet;
using tw_test::Instant;
using tw_test::record_sent;

const Instant T0{std::chrono::seconds(1000)};
constexpr std::size_t kFull = 1152;  // a full payload at the base MTU: 1172-byte datagrams

struct AckFixture : ::testing::Test {
  StreamState s;
  void SetUp() override {
    s.remote_addr = SocketAddr::v4(10, 0, 0, 2, 4000);
    s.bbr.min_rtt_stamp = T0;
  }
  // Packets first..last-1 sent at `at`, each with a rate snapshot.
  void send(std::uint32_t first, std::uint32_t last, Instant at) {
    for (std::uint32_t q = first; q != last; ++q) {
      auto snap = tw_test::snapshot(s, at, false);
      record_sent(s, q, data_packet(q, kFull), at, false, snap);
      s.next_seq = q + 1;
    }
  }
  incoming::AckOutcome ack(std::uint32_t a, std::vector<SackRange> ranges, Instant now) {
    return incoming::on_packet(s, a, ranges, now);
  }
};

TEST_F(AckFixture, CumulativeAcknowledgementRetiresAndSamples) {
  send(0, 5, T0);
  s.rto_timeouts = 3;
  const auto out = ack(2, {}, T0 + 100ms);
  EXPECT_EQ(s.remote_acked, 2u);
  EXPECT_EQ(s.sent_map.size(), 3u);
  EXPECT_EQ(s.send_order.size(), 3u);
  EXPECT_EQ(s.unsacked.size(), 3u);
  EXPECT_EQ(s.inflight_bytes, 3u * 1172);
  EXPECT_EQ(s.rto_timeouts, 0u);
  // Two samples of 100 ms: the first sets the estimate, the second smooths it.
  EXPECT_EQ(s.srtt_us, 100'000u);
  EXPECT_EQ(s.rttvar_us, (3 * 50'000 + 0) / 4u);
  EXPECT_EQ(s.rto_ms, 1000u);
  EXPECT_EQ(s.min_rtt_us, 100'000u);
  EXPECT_EQ(s.rack_end, 2u);
  EXPECT_TRUE(out.progress);
  EXPECT_EQ(s.delivered, 2u);  // both reached the congestion controller
}

TEST_F(AckFixture, AnAcknowledgementThatDoesNotAdvanceStillCarriesSacks) {
  send(0, 5, T0);
  ack(2, {}, T0 + 100ms);
  s.rto_timeouts = 2;
  auto [tx, rx] = rt::oneshot<WriteResult>();
  s.write_waiters.push_back(WriteWaiter{std::move(tx), 2});  // would complete at 2, already passed
  const auto out = ack(2, {{3, 4}}, T0 + 110ms);
  EXPECT_EQ(s.sent_map.size(), 3u);
  EXPECT_TRUE(out.completed.empty());
  EXPECT_EQ(s.write_waiters.size(), 1u);
  EXPECT_EQ(s.rto_timeouts, 2u);
  EXPECT_TRUE(s.sent_map.find(3)->sacked);
  EXPECT_EQ(s.sacked_count, 1u);
  EXPECT_EQ(s.highest_sacked, 3u);
  EXPECT_EQ(s.inflight_bytes, 2u * 1172);
  EXPECT_FALSE(s.unsacked.contains(3));
}

TEST_F(AckFixture, AnAcknowledgementOfUnsentNumbersIsNotBelieved) {
  send(0, 3, T0);
  // Packets 3 and 4 are written but still queued.
  for (std::uint32_t q = 3; q < 5; ++q) {
    s.send_queue.push_back({data_packet(q, 10), *s.remote_addr, q});
    s.next_seq = q + 1;
  }
  auto [tx, rx] = rt::oneshot<WriteResult>();
  s.write_waiters.push_back(WriteWaiter{std::move(tx), 5});
  for (std::uint32_t a : {4u, 5u, 0x80000000u}) {
    const auto out = ack(a, {}, T0 + 10ms);
    EXPECT_TRUE(out.completed.empty()) << a;
    EXPECT_EQ(s.remote_acked, 0u) << a;
    EXPECT_EQ(s.sent_map.size(), 3u) << a;
  }
  // Up to the first queued packet is fine.
  ack(3, {}, T0 + 10ms);
  EXPECT_EQ(s.remote_acked, 3u);
  EXPECT_TRUE(s.sent_map.empty());
  EXPECT_EQ(s.write_waiters.size(), 1u);
}

TEST_F(AckFixture, MalformedOrOutOfReachRangesAreSkippedWhole) {
  send(10, 20, T0);
  ack(12, {}, T0 + 50ms);
  const std::vector<SackRange> skipped[] = {
      {{15, 15}},  // empty
      {{19, 14}},  // inverted
      {{11, 16}},  // starts before the cumulative acknowledgement: not trimmed
      {{15, 21}},  // ends beyond what was sent
  };
  for (const auto& r : skipped) {
    ack(12, r, T0 + 60ms);
    EXPECT_EQ(s.sacked_count, 0u);
  }
  ack(12, {{15, 20}}, T0 + 60ms);  // up to the send frontier is fine
  EXPECT_EQ(s.sacked_count, 5u);
}

TEST_F(AckFixture, SelectiveThenCumulativeCountsOnce) {
  send(0, 4, T0);
  ack(0, {{2, 3}}, T0 + 80ms);
  EXPECT_EQ(s.diag.rtt_n, 1u);
  EXPECT_EQ(s.inflight_bytes, 3u * 1172);
  EXPECT_EQ(s.delivered, 1u);
  ack(4, {}, T0 + 90ms);
  EXPECT_EQ(s.diag.rtt_n, 4u);  // 0, 1 and 3 now; 2 not again
  EXPECT_EQ(s.inflight_bytes, 0u);
  EXPECT_EQ(s.delivered, 4u);
  EXPECT_EQ(s.sacked_count, 0u);
  EXPECT_FALSE(s.highest_sacked);
  EXPECT_TRUE(s.sent_map.empty() && s.send_order.empty() && s.unsacked.empty());
}

TEST_F(AckFixture, ARetransmittedPacketGivesNoRoundTripSample) {
  send(0, 1, T0);
  auto* p = s.sent_map.find(0);
  p->transmissions = 1;
  ack(1, {}, T0 + 300ms);
  EXPECT_EQ(s.diag.rtt_n, 0u);
  EXPECT_EQ(s.srtt_us, 0u);
  EXPECT_EQ(s.rto_ms, 1000u);
}

TEST_F(AckFixture, WritesCompleteWhenTheAcknowledgementReachesTheirEnd) {
  send(0, 6, T0);
  std::vector<rt::OneshotReceiver<WriteResult>> rxs;
  for (std::uint32_t end : {2u, 3u, 5u}) {
    auto [tx, rx] = rt::oneshot<WriteResult>();
    s.write_waiters.push_back(WriteWaiter{std::move(tx), end});
    rxs.push_back(std::move(rx));
  }
  s.write_waiters.push_back(WriteWaiter{std::nullopt, 3});  // a write nobody waits for
  auto out = ack(3, {}, T0 + 10ms);
  ASSERT_EQ(out.completed.size(), 2u);
  EXPECT_EQ(s.write_waiters.size(), 2u);
  for (auto& tx : out.completed) tx.send(WriteResult{});
  EXPECT_TRUE(rxs[0].try_recv().has_value());
  EXPECT_TRUE(rxs[1].try_recv().has_value());
  EXPECT_FALSE(rxs[2].try_recv().has_value());
}

TEST_F(AckFixture, AcknowledgedProbeRaisesTheMtuAndScalesTheWindow) {
  struct Case {
    std::uint32_t cwnd;
    std::uint32_t expect;
  };
  for (const Case c : {Case{10, 10}, Case{100, 102}}) {
    StreamState t;
    t.remote_addr = SocketAddr::v4(10, 0, 0, 2, 4000);
    t.mtu_state = MtuState::Search;
    t.cwnd = c.cwnd;
    record_sent(t, 0, data_packet(0, 1172), T0, /*probe=*/true);
    t.next_seq = 1;
    incoming::on_packet(t, 1, {}, T0 + 20ms);
    EXPECT_EQ(t.mtu, 1232u);
    EXPECT_EQ(t.mtu_probe_size, 1264u);
    EXPECT_TRUE(t.mtu_probe_due);
    EXPECT_EQ(t.mtu_probe_failures, 0u);
    EXPECT_EQ(t.cwnd, c.expect);
    EXPECT_EQ(t.max_payload, 1184u);
  }
  // A probe that was resent lost its mark: its acknowledgement proves nothing.
  s.mtu_state = MtuState::Search;
  record_sent(s, 0, data_packet(0, 1172), T0);
  s.next_seq = 1;
  ack(1, {}, T0 + 20ms);
  ASSERT_TRUE(s.sent_map.empty());
  EXPECT_EQ(s.mtu, 1200u);
  EXPECT_EQ(s.max_payload, 1152u);
}

TEST_F(AckFixture, LossEpisodeEndsOnlyPastTheRecoveryPoint) {
  for (std::uint8_t state : {2, 3}) {
    StreamState t;
    for (std::uint32_t q = 0; q < 8; ++q) record_sent(t, q, data_packet(q, 10), T0);
    t.next_seq = 8;
    t.ca_state = state;
    t.recovery_point = 5;
    incoming::on_packet(t, 5, {}, T0 + 5ms);
    EXPECT_EQ(t.ca_state, state);
    incoming::on_packet(t, 5, {}, T0 + 6ms);  // the same acknowledgement again changes nothing
    EXPECT_EQ(t.ca_state, state);
    incoming::on_packet(t, 6, {}, T0 + 7ms);
    EXPECT_EQ(t.ca_state, 1);
  }
}

TEST_F(AckFixture, LossDetectionRunsAfterTheAcknowledgements) {
  send(0, 1, T0);
  send(1, 4, T0 + 5ms);
  // Packet 3 is acknowledged selectively 40 ms after it left. Packet 0 left 5 ms before it and
  // the reordering window is 40 / 4 = 10 ms: it is due 50 ms after it left, 5 ms from now.
  auto out = ack(0, {{3, 4}}, T0 + 45ms);
  EXPECT_TRUE(out.progress);
  ASSERT_TRUE(out.loss_timer);
  EXPECT_EQ(*out.loss_timer, 5ms);
  EXPECT_EQ(s.lost_count, 0u);
  // Packets 1 and 2 arrive after 3: reordering. The window stays open although three packets
  // are now acknowledged selectively; packet 0 is due 41 + 10 ms after it left.
  out = ack(0, {{1, 3}}, T0 + 46ms);
  EXPECT_TRUE(s.reordering_seen);
  ASSERT_TRUE(out.loss_timer);
  EXPECT_EQ(*out.loss_timer, 5ms);
  EXPECT_EQ(s.lost_count, 0u);
  // The next packet, even one without acknowledgements of its own, finds it lost.
  out = ack(0, {}, T0 + 51ms);
  EXPECT_FALSE(out.progress);
  EXPECT_FALSE(out.loss_timer);
  EXPECT_EQ(s.lost_count, 1u);
  EXPECT_TRUE(s.sent_map.find(0)->lost);
  EXPECT_EQ(s.retransmit_queue.first(), 0u);
  EXPECT_EQ(s.ca_state, 2);
  EXPECT_EQ(s.recovery_point, 4u);
  // A selective acknowledgement of the lost packet takes it back out of the resend queue.
  ack(0, {{0, 1}}, T0 + 47ms);
  EXPECT_EQ(s.lost_count, 0u);
  EXPECT_TRUE(s.retransmit_queue.empty());
  EXPECT_EQ(s.sacked_count, 4u);
  EXPECT_EQ(s.inflight_bytes, 0u);
}

TEST_F(AckFixture, WriteRoom) {
  bool woken = false;
  EXPECT_FALSE(incoming::write_room(s));  // nobody parked
  s.writer_waker = [&] { woken = true; };
  s.cwnd = 10;
  s.send_buffer = 0;
  // cwnd bytes = 10 x 1152; nine full packets in flight leave room.
  send(0, 9, T0);
  EXPECT_EQ(s.inflight_bytes - 20 * 9, 9u * kFull);
  auto w = incoming::write_room(s);
  ASSERT_TRUE(w);
  (*w)();
  EXPECT_TRUE(woken);
  EXPECT_FALSE(s.writer_waker);
  // The tenth fills the window exactly: no room.
  send(9, 10, T0);
  s.writer_waker = [] {};
  EXPECT_FALSE(incoming::write_room(s));
  EXPECT_TRUE(s.writer_waker);
  // A small peer window is the limit, and the send buffer adds to it.
  s.cwnd = 1000;
  s.remote_window = 5000;
  s.send_buffer = 6520;
  EXPECT_FALSE(incoming::write_room(s));
  s.send_buffer = 6521;
  EXPECT_TRUE(incoming::write_room(s));
}

}  // namespace
