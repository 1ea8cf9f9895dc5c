#include <gtest/gtest.h>

#include <vector>

#include "driftsock/native/congestion/bbr.hpp"
#include "driftsock/native/stream/state.hpp"

namespace {

using namespace std::chrono_literals;
using driftsock::native::congestion::BbrMode;
using driftsock::native::congestion::RateRecord;
using driftsock::native::congestion::RateSnapshot;
using driftsock::native::stream::Instant;
using driftsock::native::stream::StreamState;
namespace bbr = driftsock::native::congestion::bbr;

const Instant T0{std::chrono::seconds(1000)};

// `acked` packets delivered at `now`, all sent `rtt` ago in one flight that started (and whose
// previous delivery happened) `interval` ago: a delivery rate of acked / interval packets per ms.
std::vector<RateRecord> flight(const StreamState& s, Instant now, std::uint32_t acked,
                               std::chrono::microseconds interval, std::chrono::microseconds rtt,
                               bool app_limited = false, std::optional<std::uint32_t> sent_at = std::nullopt) {
  // `sent_at`: the delivered count when they were sent (default: now, a flight of this round).
  RateSnapshot snap{now - rtt, now - interval, now - interval, sent_at.value_or(s.delivered), app_limited, false};
  return std::vector<RateRecord>(acked, RateRecord{0, snap});
}

void ack(StreamState& s, Instant now, const std::vector<RateRecord>& recs, std::uint32_t inflight) {
  bbr::on_ack(s, recs, static_cast<std::uint32_t>(recs.size()), inflight, now);
}

TEST(Bbr, SaturatingConversionAndBdp) {
  EXPECT_EQ(bbr::sat32(-3.5), 0u);
  EXPECT_EQ(bbr::sat32(0.0 / 0.0), 0u);
  EXPECT_EQ(bbr::sat32(7.99), 7u);
  EXPECT_EQ(bbr::sat32(1e12), 4294967295u);
  driftsock::native::congestion::BbrState b;
  EXPECT_EQ(bbr::bdp(b, 2.0), 4u);  // nothing known yet: the smallest window
  b.min_rtt = 50'000;  // us
  b.max_bw = 2.5;
  EXPECT_EQ(bbr::bdp(b, 1.0), 125u);
  EXPECT_EQ(bbr::bdp(b, 2.88539), 360u);
  // A loopback round trip of a quarter millisecond at 400 packets per millisecond.
  b.min_rtt = 250;
  b.max_bw = 400.0;
  EXPECT_EQ(bbr::bdp(b, 1.0), 100u);
}

TEST(Bbr, InitialPacingRateFromTheFirstRoundTrip) {
  StreamState s;
  s.bbr.min_rtt_stamp = T0;  // created at T0
  s.srtt_us = 100'000;
  ack(s, T0, {}, 0);
  // max(1, sat32(10 / 100 x 1152 x 2.88539 x 0.99))
  EXPECT_EQ(s.bbr.pacing_rate, 329u);
  EXPECT_EQ(s.pacing_bytes_per_ms, 329u);
  EXPECT_EQ(s.pacer.rate, 329u);
  EXPECT_TRUE(s.bbr.has_seen_rtt);
  EXPECT_EQ(s.cwnd, 10u);
  // Without a round trip there is nothing to start from.
  StreamState t;
  t.bbr.min_rtt_stamp = T0;  // created at T0
  ack(t, T0, {}, 0);
  EXPECT_EQ(t.pacing_bytes_per_ms, 1u);
  EXPECT_FALSE(t.bbr.has_seen_rtt);
}

TEST(Bbr, StartupEndsAfterThreeRoundsWithoutGrowth) {
  StreamState s;
  s.bbr.min_rtt_stamp = T0;  // created at T0
  Instant now = T0;
  for (int round = 1; round <= 4; ++round) {
    now += 100ms;
    ack(s, now, flight(s, now, 100, 100ms, 50ms), 200);
    EXPECT_EQ(s.bbr.round_count, static_cast<std::uint32_t>(round));
    EXPECT_DOUBLE_EQ(s.bbr.max_bw, 1.0);
    EXPECT_EQ(s.bbr.full_bw_count, static_cast<std::uint32_t>(round - 1));
    EXPECT_EQ(s.bbr.mode, round < 4 ? BbrMode::Startup : BbrMode::Drain);
  }
  EXPECT_TRUE(s.bbr.full_bw_reached);
  EXPECT_EQ(s.bbr.min_rtt, 50'000u);
  EXPECT_EQ(s.ssthresh, 50u);  // the BDP: 50 ms x 1 packet/ms
  EXPECT_DOUBLE_EQ(s.bbr.pacing_gain, bbr::kDrainGain);
  // Drain ends once the flight is down to the BDP; ProbeBw starts at phase 4 (gain 1).
  now += 1ms;
  ack(s, now, {}, 50);
  EXPECT_EQ(s.bbr.mode, BbrMode::ProbeBw);
  EXPECT_EQ(s.bbr.cycle_index, 4);
  EXPECT_DOUBLE_EQ(s.bbr.pacing_gain, 1.0);
  EXPECT_DOUBLE_EQ(s.bbr.cwnd_gain, 2.0);
}

// A loopback flight: the round trip is a fraction of a millisecond and the model keeps it as it
// is; the delivery interval counts in whole milliseconds, at least 1.
TEST(Bbr, SubMillisecondRoundTrips) {
  StreamState s;
  s.bbr.min_rtt_stamp = T0;
  const Instant now = T0 + 1s;
  ack(s, now, flight(s, now, 100, 400us, 300us), 100);
  EXPECT_EQ(s.bbr.min_rtt, 300u);
  EXPECT_EQ(s.bbr.rs.interval_ms, 1u);
  EXPECT_DOUBLE_EQ(s.bbr.max_bw, 100.0);
  EXPECT_EQ(bbr::bdp(s.bbr, 1.0), 30u);  // 0.3 ms x 100 packets/ms
  // Intervals shorter than the minimum round trip are still refused: 1 ms against 1.5 ms.
  StreamState t;
  t.bbr.min_rtt_stamp = T0;
  t.bbr.min_rtt = 2'500;
  t.bbr.min_rtt_stamp = now;
  ack(t, now, flight(t, now, 100, 1500us, 3ms), 100);
  EXPECT_EQ(t.bbr.rs.interval_ms, 0u);
  EXPECT_DOUBLE_EQ(t.bbr.max_bw, 0.0);
}

TEST(Bbr, GrowthBy25PercentKeepsStartupGoing) {
  StreamState s;
  s.bbr.min_rtt_stamp = T0;  // created at T0
  Instant now = T0;
  std::uint32_t acked = 100;
  for (int round = 1; round <= 8; ++round) {
    now += 100ms;
    ack(s, now, flight(s, now, acked, 100ms, 50ms), 500);
    acked = acked * 5 / 4;
  }
  EXPECT_EQ(s.bbr.mode, BbrMode::Startup);
  EXPECT_FALSE(s.bbr.full_bw_reached);
  // Before the pipe is full the window grows by what was delivered.
  EXPECT_GT(s.cwnd, 1000u);
}

TEST(Bbr, StartupGrowsTheWindowOnlyUpToItsTarget) {
  for (std::uint32_t cwnd : {100u, 500u}) {
    StreamState s;
    s.bbr.min_rtt_stamp = T0;
    s.delivered = 1000;
    s.cwnd = cwnd;
    Instant now = T0 + 100ms;
    // 1 packet/ms over 50 ms: target = 2.88539 x 50 + 100 packets that arrived early = 244.
    ack(s, now, flight(s, now, 100, 100ms, 50ms), 200);
    ASSERT_EQ(s.bbr.mode, BbrMode::Startup);
    EXPECT_EQ(s.cwnd, cwnd < 244 ? cwnd + 100 : cwnd) << cwnd;  // above it: kept, not cut
  }
}

TEST(Bbr, ProbeBwCyclesOnePhasePerMinimumRoundTrip) {
  StreamState s;
  s.bbr.min_rtt_stamp = T0;  // created at T0
  Instant now = T0;
  s.bbr.min_rtt = 20'000;  // us
  s.bbr.min_rtt_stamp = now;
  bbr::enter_probe_bw(s.bbr, now);
  ack(s, now, {}, 0);  // the gains follow the mode at the end of a step
  ASSERT_DOUBLE_EQ(s.bbr.pacing_gain, 1.0);
  std::vector<std::uint8_t> phases;
  for (int i = 0; i < 4; ++i) {
    // A phase lasts more than one minimum round trip.
    ack(s, now + 20ms, {}, 0);
    ASSERT_EQ(s.bbr.cycle_index, i == 0 ? 4 : phases.back());
    now += 21ms;
    ack(s, now, {}, 0);
    phases.push_back(s.bbr.cycle_index);
  }
  // Four phases after the start comes the probing phase.
  EXPECT_EQ(phases, (std::vector<std::uint8_t>{5, 6, 7, 0}));
  EXPECT_DOUBLE_EQ(s.bbr.pacing_gain, 1.25);
  EXPECT_DOUBLE_EQ(s.bbr.cwnd_gain, 2.0);
}

TEST(Bbr, ProbeBwGainPhases) {
  StreamState s;
  s.bbr.min_rtt_stamp = T0;  // created at T0
  Instant now = T0;
  s.bbr.min_rtt = 20'000;  // us
  s.bbr.min_rtt_stamp = now;
  s.bbr.max_bw = 1.0;  // BDP 20 packets
  s.bbr.bw = {{{1.0, 0}, {1.0, 0}, {1.0, 0}}};
  bbr::enter_probe_bw(s.bbr, now);
  s.bbr.cycle_index = 0;
  s.bbr.pacing_gain = 1.25;
  // The probing phase lasts until the flight exceeds 1.25 BDP (25 packets).
  ack(s, now + 30ms, {}, 25);
  EXPECT_EQ(s.bbr.cycle_index, 0);
  ack(s, now + 31ms, {}, 26);
  EXPECT_EQ(s.bbr.cycle_index, 1);
  EXPECT_DOUBLE_EQ(s.bbr.pacing_gain, 0.75);
  // The draining phase ends early once the flight is down to the BDP.
  ack(s, now + 32ms, {}, 20);
  EXPECT_EQ(s.bbr.cycle_index, 2);
}

TEST(Bbr, SamplesShorterThanTheMinimumRoundTripAreIgnored) {
  StreamState s;
  s.bbr.min_rtt_stamp = T0;  // created at T0
  Instant now = T0 + 1s;
  s.bbr.min_rtt = 100'000;  // us
  s.bbr.min_rtt_stamp = now;
  ack(s, now, flight(s, now, 100, 50ms, 50ms), 10);
  EXPECT_EQ(s.bbr.round_count, 0u);
  EXPECT_DOUBLE_EQ(s.bbr.max_bw, 0.0);
  EXPECT_EQ(s.bbr.rs.delivered, 0u);
  EXPECT_EQ(s.bbr.rs.interval_ms, 0u);
  EXPECT_EQ(s.cwnd, 10u);  // no delivery, no growth
}

TEST(Bbr, ApplicationLimitedSamplesOnlyRaiseTheEstimate) {
  StreamState s;
  s.bbr.min_rtt_stamp = T0;  // created at T0
  Instant now = T0;
  now += 100ms;
  ack(s, now, flight(s, now, 200, 100ms, 50ms), 10);
  ASSERT_DOUBLE_EQ(s.bbr.max_bw, 2.0);
  now += 100ms;
  ack(s, now, flight(s, now, 100, 100ms, 50ms, /*app_limited=*/true), 10);
  EXPECT_DOUBLE_EQ(s.bbr.max_bw, 2.0);
  EXPECT_EQ(s.bbr.bw[2].value, 2.0);  // the filter did not take it
  now += 100ms;
  ack(s, now, flight(s, now, 300, 100ms, 50ms, /*app_limited=*/true), 10);
  EXPECT_DOUBLE_EQ(s.bbr.max_bw, 3.0);
}

TEST(Bbr, BandwidthEstimateExpiresAfterTenRounds) {
  StreamState s;
  s.bbr.min_rtt_stamp = T0;  // created at T0
  Instant now = T0;
  now += 100ms;
  ack(s, now, flight(s, now, 400, 100ms, 50ms), 10);
  for (int round = 0; round < 12; ++round) {
    now += 100ms;
    ack(s, now, flight(s, now, 100, 100ms, 50ms), 10);
  }
  EXPECT_DOUBLE_EQ(s.bbr.max_bw, 1.0);
}

TEST(Bbr, ProbeRttHoldsFourPacketsThenRestores) {
  StreamState s;
  s.bbr.min_rtt_stamp = T0;  // created at T0
  Instant now = T0;
  s.bbr.full_bw_reached = true;
  s.bbr.min_rtt = 40'000;  // us
  s.bbr.max_bw = 1.0;
  s.bbr.bw = {{{1.0, 0}, {1.0, 0}, {1.0, 0}}};
  bbr::enter_probe_bw(s.bbr, now);
  s.cwnd = 80;
  // More than 10 s without a smaller round trip: ProbeRtt.
  now += 10001ms;
  ack(s, now, {}, 30);
  EXPECT_EQ(s.bbr.mode, BbrMode::ProbeRtt);
  EXPECT_EQ(s.cwnd, 4u);
  EXPECT_EQ(s.bbr.cwnd_branch, "probe_rtt");
  EXPECT_EQ(s.bbr.prior_cwnd, 80u);
  EXPECT_EQ(s.app_limited, s.delivered + 30);
  // The flight drains to 4: the 200 ms start.
  now += 10ms;
  ack(s, now, {}, 4);
  ASSERT_TRUE(s.bbr.probe_rtt_done);
  EXPECT_EQ(s.cwnd, 4u);
  // A round passes, but 200 ms have not.
  now += 100ms;
  ack(s, now, flight(s, now, 4, 40ms, 40ms), 4);
  EXPECT_TRUE(s.bbr.probe_rtt_round_done);
  EXPECT_EQ(s.bbr.mode, BbrMode::ProbeRtt);
  EXPECT_EQ(s.cwnd, 4u);
  // Then back to ProbeBw with the window from before.
  now += 101ms;
  ack(s, now, {}, 4);
  EXPECT_EQ(s.bbr.mode, BbrMode::ProbeBw);
  EXPECT_EQ(s.cwnd, 80u);
  EXPECT_EQ(s.bbr.min_rtt_stamp, now);
}

TEST(Bbr, RecoveryConservesPacketsUntilTheNextRound) {
  StreamState s;
  s.bbr.min_rtt_stamp = T0;  // created at T0
  Instant now = T0 + 100ms;
  ack(s, now, flight(s, now, 20, 100ms, 50ms), 30);
  s.cwnd = 40;
  s.ca_state = 2;  // the loss reaction started recovery
  now += 5ms;
  ack(s, now, flight(s, now, 2, 100ms, 50ms), 25);
  EXPECT_TRUE(s.bbr.packet_conservation);
  EXPECT_EQ(s.cwnd, 27u);  // in flight + delivered
  EXPECT_EQ(s.bbr.prev_loss_state, 2);
  EXPECT_EQ(s.bbr.cwnd_branch, "enter");
  // A packet sent before recovery began (20 delivered then) keeps the round going.
  now += 5ms;
  ack(s, now, flight(s, now, 1, 100ms, 50ms, false, 20), 20);
  EXPECT_EQ(s.cwnd, 27u);  // never below what is in flight + delivered, and no growth
  EXPECT_TRUE(s.bbr.packet_conservation);
  EXPECT_EQ(s.bbr.cwnd_branch, "conservation");
  // One sent after it starts the next round: conservation ends and the window grows again.
  now += 5ms;
  ack(s, now, flight(s, now, 10, 100ms, 50ms, false, 22), 30);
  EXPECT_FALSE(s.bbr.packet_conservation);
  EXPECT_EQ(s.cwnd, 37u);
  EXPECT_EQ(s.bbr.cwnd_branch, "grow");
  // Recovery ends: back to the larger of the window and the one before the loss.
  s.bbr.prior_cwnd = 60;
  s.ca_state = 1;
  now += 5ms;
  ack(s, now, {}, 10);
  EXPECT_EQ(s.cwnd, 60u);
  EXPECT_EQ(s.bbr.cwnd_branch, "restore");
  EXPECT_FALSE(s.bbr.packet_conservation);
  EXPECT_EQ(s.bbr.prev_loss_state, 1);
}

TEST(Bbr, RestartAfterIdleness) {
  StreamState s;
  s.bbr.min_rtt_stamp = T0;  // created at T0
  s.app_limited = 0;
  s.pacer.debt_budget = -500;
  s.pacer.budget = 7;
  s.pacing_bytes_per_ms = 77;
  bbr::update(s, T0);
  EXPECT_EQ(s.pacer.debt_budget, 25000);
  EXPECT_EQ(s.pacer.budget, 25000u);
  EXPECT_EQ(s.pacer.last_refill, T0);
  EXPECT_FALSE(s.bbr.idle_restart);
  EXPECT_EQ(s.pacing_bytes_per_ms, 77u);

  // Application-limited in ProbeBw: pace at the estimate (gain 1).
  StreamState t;
  t.bbr.min_rtt_stamp = T0;  // created at T0
  t.app_limited = 5;
  t.bbr.max_bw = 2.0;
  t.bbr.full_bw_reached = true;
  bbr::enter_probe_bw(t.bbr, T0);
  bbr::update(t, T0 + 1ms);
  EXPECT_TRUE(t.bbr.idle_restart);
  EXPECT_EQ(t.bbr.ack_epoch_start, T0 + 1ms);
  EXPECT_EQ(t.pacing_bytes_per_ms, 2280u);  // 2 x 1152 x 0.99
  EXPECT_EQ(t.pacer.rate, 2280u);
}

}  // namespace
