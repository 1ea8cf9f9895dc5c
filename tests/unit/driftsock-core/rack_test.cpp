#include <gtest/gtest.h>

#include <vector>

#include "driftsock/native/stream/sent_map_rack.hpp"
#include "driftsock/native/stream/sent_map_resend.hpp"
#include "test_sender.hpp"

namespace {

using namespace std::chrono_literals;
using driftsock::native::congestion::BbrMode;
using driftsock::native::stream::StreamState;
namespace rack = driftsock::native::stream::sent_map_rack;
namespace resend = driftsock::native::stream::sent_map_resend;
using tw_test::data_packet;
using tw_test::Instant;
using tw_test::record_sent;

const Instant T0{std::chrono::seconds(1000)};

std::vector<std::uint32_t> queued(const StreamState& s) { return tw_test::to_vector(s.retransmit_queue); }

TEST(ReorderWindow, Table) {
  struct Case {
    std::optional<std::uint32_t> min_rtt;
    std::uint32_t srtt;
    bool reordering;
    std::uint8_t ca_state;
    std::uint32_t sacked;
    std::uint32_t expect;
  };
  // Microseconds.
  const Case cases[] = {
      {40'000, 100'000, false, 1, 1, 10'000},
      {40'000, 100'000, false, 1, 3, 0},
      {40'000, 100'000, true, 1, 3, 10'000},
      {40'000, 100'000, false, 2, 0, 0},
      {40'000, 100'000, true, 3, 5, 10'000},
      {40'000, 6'000, false, 1, 0, 6'000},  // never beyond the smoothed round trip
      {std::nullopt, 100'000, true, 1, 0, 0},
      {42, 60, false, 1, 0, 10},  // a loopback round trip still leaves a window
  };
  for (const Case& c : cases) {
    StreamState s;
    s.min_rtt_us = c.min_rtt;
    s.srtt_us = c.srtt;
    s.reordering_seen = c.reordering;
    s.ca_state = c.ca_state;
    s.sacked_count = c.sacked;
    EXPECT_EQ(rack::reo_wnd_us(s), c.expect);
  }
}

// Packet 0 sent at T0, packet 1 a millisecond later and delivered: the delivery's round trip is
// 50 ms and the reordering window 10 ms (min_rtt 40, srtt 100).
struct RackFixture : ::testing::Test {
  StreamState s;
  void SetUp() override {
    s.min_rtt_us = 40'000;
    s.srtt_us = 100'000;
    record_sent(s, 0, data_packet(0, 100), T0);
    record_sent(s, 1, data_packet(1, 100), T0 + 1ms);
    record_sent(s, 2, data_packet(2, 100), T0 + 1ms);
    s.rack_rtt = 50ms;
    s.rack_xmit_time = T0 + 1ms;
  }
};

TEST_F(RackFixture, NothingIsExaminedBeforeTheFirstDelivery) {
  s.rack_xmit_time.reset();
  const auto out = rack::mark_lost(s, T0 + 10s);
  EXPECT_EQ(out.lost, 0u);
  EXPECT_FALSE(out.timer);
  EXPECT_EQ(s.lost_count, 0u);
  EXPECT_EQ(s.ca_state, 1);
}

TEST_F(RackFixture, LostExactlyAtRoundTripPlusReorderWindow) {
  auto out = rack::mark_lost(s, T0 + 59ms);
  EXPECT_EQ(out.lost, 0u);
  ASSERT_TRUE(out.timer);
  EXPECT_EQ(*out.timer, 1ms);
  EXPECT_EQ(s.rack_examined, 1u);  // packets 1 and 2 were sent with the newest delivery

  s.cwnd = 33;
  out = rack::mark_lost(s, T0 + 60ms);
  EXPECT_EQ(out.lost, 1u);
  EXPECT_FALSE(out.timer);
  EXPECT_EQ(queued(s), std::vector<std::uint32_t>{0});
  EXPECT_TRUE(s.sent_map.find(0)->lost);
  EXPECT_EQ(s.lost_count, 1u);
  EXPECT_EQ(s.send_order.size(), 2u);
  // The first loss starts recovery.
  EXPECT_EQ(s.ca_state, 2);
  EXPECT_EQ(s.ssthresh, 33u);
  EXPECT_EQ(s.bbr.prior_cwnd, 33u);
  EXPECT_EQ(s.recovery_point, 3u);
  EXPECT_EQ(s.lost_total, 1u);
}

TEST_F(RackFixture, APacketSentAfterTheNewestDeliveryIsNeverMarked) {
  const auto out = rack::mark_lost(s, T0 + 1h);
  EXPECT_EQ(out.lost, 1u);
  EXPECT_EQ(queued(s), std::vector<std::uint32_t>{0});
  EXPECT_FALSE(s.sent_map.find(1)->lost);
  EXPECT_FALSE(s.sent_map.find(2)->lost);
}

TEST_F(RackFixture, LostListIsSortedAcrossTheWrap) {
  StreamState w;
  w.min_rtt_us = 40'000;
  w.srtt_us = 100'000;
  // Sent out of sequence order (resends), and across the 32-bit wrap.
  record_sent(w, 2, data_packet(2, 10), T0);
  record_sent(w, 0xFFFFFFFE, data_packet(0xFFFFFFFE, 10), T0 + 1ms);
  record_sent(w, 0, data_packet(0, 10), T0 + 2ms);
  w.rack_rtt = 10ms;
  w.rack_xmit_time = T0 + 5ms;
  EXPECT_EQ(rack::mark_lost(w, T0 + 1s).lost, 3u);
  EXPECT_EQ(queued(w), (std::vector<std::uint32_t>{0xFFFFFFFE, 0, 2}));
}

TEST_F(RackFixture, LossOfAnMtuProbeAloneStartsNoRecovery) {
  s.sent_map.find(0)->mtu_probe = true;
  const auto out = rack::mark_lost(s, T0 + 1s);
  EXPECT_EQ(out.lost, 1u);
  EXPECT_EQ(queued(s), std::vector<std::uint32_t>{0});  // it is still resent
  EXPECT_EQ(s.ca_state, 1);
  EXPECT_EQ(s.lost_total, 0u);
}

TEST(Delivery, ReorderingAndRetransmittedSamples) {
  StreamState s;
  rack::on_delivered(s, 9, 0, T0 + 5ms, 40ms, 40'000);
  EXPECT_EQ(s.rack_end, 10u);
  EXPECT_EQ(s.min_rtt_us, 40'000u);
  EXPECT_EQ(s.rack_rtt, 40ms);
  EXPECT_EQ(s.rack_xmit_time, T0 + 5ms);

  // A retransmitted packet below rack_end is no evidence of reordering.
  rack::on_delivered(s, 3, 2, T0 + 1ms, 60ms, 60'000);
  EXPECT_FALSE(s.reordering_seen);
  EXPECT_EQ(s.rack_rtt, 60ms);
  EXPECT_EQ(s.rack_xmit_time, T0 + 5ms);  // the later send instant stays

  // A retransmission acknowledged faster than the minimum round trip answers an earlier send.
  rack::on_delivered(s, 12, 1, T0 + 9ms, 30ms, 30'000);
  EXPECT_EQ(s.rack_end, 13u);
  EXPECT_EQ(s.rack_rtt, 60ms);
  EXPECT_EQ(s.rack_xmit_time, T0 + 5ms);
  EXPECT_EQ(s.min_rtt_us, 40'000u);

  // A packet sent once and delivered below rack_end was reordered.
  rack::on_delivered(s, 4, 0, T0 + 2ms, 0ms, 0);
  EXPECT_TRUE(s.reordering_seen);
  EXPECT_EQ(s.min_rtt_us, 1u);  // a zero sample counts as 1 us
  EXPECT_EQ(s.rack_end, 13u);
}

TEST(LossReaction, PriorWindowRule) {
  struct Case {
    bool restore;
    std::uint8_t prev_loss;
    BbrMode mode;
    std::uint32_t prior_before;
    std::uint32_t expect;
  };
  const Case cases[] = {
      {false, 1, BbrMode::ProbeBw, 50, 20},  // plain: the current window
      {true, 1, BbrMode::ProbeBw, 50, 50},   // a pending restore keeps the larger
      {false, 3, BbrMode::Startup, 50, 50},  // right after a time-out episode
      {false, 1, BbrMode::ProbeRtt, 50, 50},
      {false, 2, BbrMode::ProbeBw, 5, 20},
  };
  for (const Case& c : cases) {
    StreamState s;
    s.cwnd = 20;
    s.bbr.restore_cwnd = c.restore;
    s.bbr.prev_loss_state = c.prev_loss;
    s.bbr.mode = c.mode;
    s.bbr.prior_cwnd = c.prior_before;
    const std::uint32_t lost[] = {7, 8};
    rack::on_lost(s, lost);
    EXPECT_EQ(s.bbr.prior_cwnd, c.expect);
    EXPECT_EQ(s.ca_state, 2);
    EXPECT_EQ(s.ssthresh, 20u);
    EXPECT_EQ(s.lost_total, 2u);
  }
  // Already in an episode: only counted.
  StreamState s;
  s.ca_state = 3;
  s.cwnd = 9;
  const std::uint32_t lost[] = {1};
  rack::on_lost(s, lost);
  EXPECT_EQ(s.ca_state, 3);
  EXPECT_EQ(s.ssthresh, 65535u);
  EXPECT_EQ(s.lost_total, 1u);
}

TEST(TimeoutSelection, ForcedLowestAndStrictDeadline) {
  StreamState s;
  record_sent(s, 10, data_packet(10, 10), T0 + 100ms);  // lowest, recent
  record_sent(s, 11, data_packet(11, 10), T0);          // deadline exactly now
  record_sent(s, 12, data_packet(12, 10), T0);
  record_sent(s, 13, data_packet(13, 10), T0 - 1ms);    // overdue
  record_sent(s, 14, data_packet(14, 10), T0 - 5ms);    // overdue but selectively acknowledged
  s.sent_map.find(12)->lost = true;  // already lost
  rack::unindex(s, T0, 12);
  s.retransmit_queue.insert(12);
  s.lost_count = 1;
  s.sent_map.find(14)->sacked = true;
  rack::unindex(s, T0 - 5ms, 14);
  s.unsacked.erase(14);
  s.sacked_count = 1;
  const Instant now = T0 + 50ms;
  auto walk = resend::next_deadline(s, 50ms, 10u, now);
  std::vector<std::uint32_t> due;
  while (auto seq = walk.next()) due.push_back(*seq);
  EXPECT_EQ(due, (std::vector<std::uint32_t>{10, 13}));
  EXPECT_FALSE(walk.next());
  EXPECT_TRUE(s.sent_map.find(10)->lost);
  EXPECT_TRUE(s.sent_map.find(13)->lost);
  EXPECT_FALSE(s.send_order.contains(T0 + 100ms, 10));
  EXPECT_FALSE(s.send_order.contains(T0 - 1ms, 13));
  EXPECT_TRUE(s.send_order.contains(T0, 11));

  // The detection pass treats the packet whose deadline is now as lost.
  s.rack_xmit_time = T0 + 100ms;
  s.rack_rtt = 50ms;
  s.ca_state = 2;  // no reordering window
  EXPECT_EQ(rack::mark_lost(s, now).lost, 1u);
  EXPECT_TRUE(s.sent_map.find(11)->lost);
}

}  // namespace
