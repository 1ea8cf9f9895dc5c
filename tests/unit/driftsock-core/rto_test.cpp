/*
 * Drives the retransmission time-out handler with hand-set instants, so no test waits on a real
 * clock. Packets are booked into a StreamState, rto::on_timeout is called, and both the returned
 * outcome and the changed state are checked. The caller has work left after each expiry: it
 * re-arms the timer from the outcome's rearm, and after a failure it completes the failed writes
 * and ends the stream in separate calls. Two counters run side by side: rto_timeouts counts
 * consecutive expiries and decides failure, while rto_count keeps the running total.
 */
#include <gtest/gtest.h>

#include <vector>

#include "driftsock/native/stream/incoming.hpp"
#include "driftsock/native/stream/rto.hpp"
#include "driftsock/native/stream/sent_map_rack.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "test_sender.hpp"

namespace {

using namespace std::chrono_literals;
using driftsock::IoKind;
using driftsock::native::stream::Delivery;
using driftsock::native::stream::StreamState;
using driftsock::native::stream::WriteResult;
using driftsock::native::stream::WriteWaiter;
using Kind = driftsock::native::stream::rto::RtoOutcome::Kind;
namespace rto = driftsock::native::stream::rto;
namespace incoming = driftsock::native::stream::incoming;
using tw_test::data_packet;
using tw_test::Duration;
using tw_test::Instant;
using tw_test::record_sent;

const Instant T0{std::chrono::seconds(1000)};

TEST(Rto, ExpiryWithNothingInFlightCountsNothing) {
  StreamState s;
  const auto out = rto::on_timeout(s, T0);
  EXPECT_EQ(out.kind, Kind::Idle);
  // The idle outcome still carries a rearm, a full day, so a caller can arm its timer the same way
  // for either result.
  EXPECT_EQ(out.rearm, std::chrono::seconds(86400));
  EXPECT_EQ(s.rto_count, 0u);
  EXPECT_EQ(s.rto_timeouts, 0u);
}

TEST(Rto, ExpiryIsALossEpisode) {
  StreamState s;
  for (std::uint32_t q = 0; q < 10; ++q) record_sent(s, q, data_packet(q, 100), T0 + std::chrono::milliseconds(q * 10));
  s.next_seq = 10;
  s.cwnd = 40;
  s.rto_ms = 1200;
  // Two packets (not the lowest) are selectively acknowledged; the last delivery's round trip
  // was 20 ms, so by T0 + 75 ms the packets sent before T0 + 55 ms are overdue.
  for (std::uint32_t q : {4u, 8u}) {
    // Books a selective acknowledgement by hand: the flag, the send-order index, the unsacked set
    // and the count must all change together, or the packet could still be picked as overdue.
    auto* p = s.sent_map.find(q);
    p->sacked = true;
    driftsock::native::stream::sent_map_rack::unindex(s, p->send_time, q);
    s.unsacked.erase(q);
    s.sacked_count += 1;
  }
  s.rack_rtt = 20ms;
  const auto lost_before = s.lost_count;
  // Taken beforehand because the expiry overwrites cwnd; the old window of 40 must survive in
  // bbr.prior_cwnd.
  const auto cwnd_before = s.cwnd;

  const Instant now = T0 + 75ms;
  const auto out = rto::on_timeout(s, now);
  EXPECT_EQ(out.kind, Kind::LossEpisode);
  EXPECT_EQ(out.rearm, 2400ms);
  EXPECT_EQ(s.rto_ms, 1200u);  // unchanged by time-outs
  EXPECT_EQ(s.rto_count, 1u);
  EXPECT_EQ(s.rto_timeouts, 1u);
  EXPECT_EQ(s.ca_state, 3);
  EXPECT_EQ(s.recovery_point, 10u);
  EXPECT_EQ(s.bbr.prev_loss_state, 3);
  EXPECT_TRUE(s.bbr.round_start);
  EXPECT_EQ(s.bbr.full_bw, 0.0);
  EXPECT_EQ(s.bbr.prior_cwnd, cwnd_before);
  const std::vector<std::uint32_t> marked = tw_test::to_vector(s.retransmit_queue);
  // Packets 0 to 5 left at T0 to T0 + 50 ms, before the T0 + 55 ms limit; 4 is missing because it
  // was selectively acknowledged.
  EXPECT_EQ(marked, (std::vector<std::uint32_t>{0, 1, 2, 3, 5}));
  EXPECT_EQ(s.lost_count, lost_before + 5);
  // Ten packets less 2 sacked and 5 lost leaves 3 in flight (6, 7 and 9), plus one for a resend: a
  // window of 4.
  EXPECT_EQ(s.cwnd, 10u - 2 - 5 + 1);
  EXPECT_EQ(s.lost_total, 5u);
}

TEST(Rto, TheSeventhConsecutiveExpiryFailsTheStream13SecondsOn) {
  StreamState s;
  auto [data_tx, data_rx] = rt::unbounded_channel<Delivery>();
  auto [end_tx, end_rx] = rt::oneshot<driftsock::native::Unit>();
  auto [w_tx, w_rx] = rt::oneshot<WriteResult>();
  s.data_sender = std::move(data_tx);
  s.end_signal = std::move(end_tx);
  s.connected = true;
  // The waiter completes once the acknowledgement reaches 1, that is, once packet 0 is covered.
  s.write_waiters.push_back(WriteWaiter{std::move(w_tx), 1});
  record_sent(s, 0, data_packet(0, 100), T0);

  // The send step armed the timer at T0 for one time-out; each expiry backs off to two.
  Instant due = T0 + std::chrono::milliseconds(s.rto_ms);
  std::vector<std::int64_t> expiries;
  rto::RtoOutcome out;
  for (;;) {
    expiries.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(due - T0).count());
    out = rto::on_timeout(s, due);
    if (out.kind != Kind::LossEpisode) break;
    // The resend goes out (the send step clears the lost mark).
    auto* p = s.sent_map.find(0);
    p->lost = false;
    p->transmissions += 1;
    s.lost_count -= 1;
    s.retransmit_queue.erase(0);
    // The index is keyed by send instant and number, so this key must equal the send_time set
    // next, or later removals would miss the entry.
    s.send_order.insert(due, 0);
    p->send_time = due;
    due += out.rearm;
  }
  // The back-off stays at two time-outs instead of doubling each time: 1000 + 6 x 2000 = 13000 ms.
  EXPECT_EQ(expiries, (std::vector<std::int64_t>{1000, 3000, 5000, 7000, 9000, 11000, 13000}));
  EXPECT_EQ(out.kind, Kind::Failed);
  EXPECT_EQ(s.rto_timeouts, 7u);
  EXPECT_TRUE(s.write_waiters.empty());
  // The waiter has moved from the state into the outcome, and its writer hears nothing until
  // complete_failed_writes runs.
  ASSERT_EQ(out.failed_writes.size(), 1u);

  rto::complete_failed_writes(out.failed_writes);
  auto w = w_rx.try_recv();
  // The outer optional says a result arrived; the inner value is missing because that result is an
  // error.
  ASSERT_TRUE(w.has_value());
  ASSERT_FALSE(w->has_value());
  const auto* io = w->error().io_error();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->kind(), IoKind::TimedOut);
  EXPECT_EQ(io->message(), "RTO timeout exceeded");

  rto::end_stream(s, due, false, 13000);
  EXPECT_FALSE(s.connected);
  auto d = data_rx.try_recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->end);
  EXPECT_TRUE(end_rx.try_recv().has_value());
  EXPECT_FALSE(s.end_signal);
}

TEST(Rto, AnAcknowledgementBetweenExpiriesStartsTheCountAgain) {
  StreamState s;
  for (std::uint32_t q = 0; q < 3; ++q) record_sent(s, q, data_packet(q, 100), T0);
  s.next_seq = 3;
  Instant now = T0;
  for (int i = 0; i < 6; ++i) {
    now += 1s;
    EXPECT_EQ(rto::on_timeout(s, now).kind, Kind::LossEpisode);
  }
  EXPECT_EQ(s.rto_timeouts, 6u);
  // Acknowledges packet 0 only. Packets 1 and 2 stay outstanding, so the next expiry is again a
  // loss episode, not idle; without the reset it would be the seventh in a row and fail the
  // stream.
  incoming::on_packet(s, 1, {}, now);
  EXPECT_EQ(s.rto_timeouts, 0u);
  now += 1s;
  EXPECT_EQ(rto::on_timeout(s, now).kind, Kind::LossEpisode);
  EXPECT_EQ(s.rto_timeouts, 1u);
  EXPECT_EQ(s.rto_count, 7u);
}

}  // namespace
