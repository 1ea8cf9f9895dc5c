/*
 * Turns an expired retransmission timer into either a round of resends or the end of the stream. A
 * loss episode sends nothing itself: it queues sequence numbers and cuts the congestion window,
 * and the send step transmits from that queue later. Failure takes three calls, with on_timeout
 * detaching the waiting writes, complete_failed_writes answering them, and end_stream
 * disconnecting and notifying the reader.
 */
#include "driftsock/native/stream/rto.hpp"

#include <algorithm>
#include <vector>

#include "driftsock/native/stream/core_events.hpp"
#include "driftsock/native/stream/diag.hpp"
#include "driftsock/native/stream/sent_map_rack.hpp"
#include "driftsock/native/stream/sent_map_resend.hpp"

namespace driftsock::native::stream::rto {

RtoOutcome on_timeout(StreamState& s, Instant now) {
  RtoOutcome out;
  if (s.sent_map.empty()) return out;  // nothing in flight: never counts towards the limit

  s.rto_count += 1;
  s.rto_timeouts += 1;
  const auto unacked = static_cast<std::uint32_t>(s.sent_map.size());

  // The count was raised just above, so six expiries pass and the seventh (7 > 6) fails.
  if (s.rto_timeouts > kMaxTimeouts) {
    out.kind = RtoOutcome::Kind::Failed;
    out.failed_writes = std::exchange(s.write_waiters, {});
    events::rto_fired(s.local_id, s.remote_addr, s.rto_ms, s.rto_timeouts, unacked);
    return out;
  }

  // The time-out starts a loss episode and ends BBR's round.
  congestion::BbrState& b = s.bbr;
  const std::uint32_t x = b.restore_cwnd ? std::max(b.prior_cwnd, s.cwnd) : s.cwnd;
  // Saves the window before it is cut below. A second time-out in a row finds prev_loss_state 3
  // and keeps the larger value: with prior_cwnd 40 and cwnd 10, 40 survives.
  b.prior_cwnd = (b.prev_loss_state >= 2 || b.mode == congestion::BbrMode::ProbeRtt) ? std::max(b.prior_cwnd, x) : x;
  s.ca_state = 3;
  b.full_bw = 0;
  b.round_start = true;
  b.prev_loss_state = 3;
  s.recovery_point = *s.sent_map.last_seq() + 1;

  // The lowest outstanding packet goes again whatever its age; the others when overdue.
  const Duration threshold = s.rack_rtt + std::chrono::microseconds(sent_map_rack::reo_wnd_us(s));
  // Reused between calls on the same thread, so it must be emptied first.
  thread_local std::vector<std::uint32_t> due;
  due.clear();
  auto walk = sent_map_resend::next_deadline(s, threshold, s.sent_map.first_seq(), now);
  while (auto seq = walk.next()) due.push_back(*seq);
  for (std::uint32_t seq : due) s.retransmit_queue.insert(seq);
  s.lost_count += static_cast<std::uint32_t>(due.size());
  sent_map_rack::on_lost(s, due);
  s.diag.marks_rto += due.size();
  s.diag.lost_total += due.size();

  // What is still believed to be in the network, plus one.
  const std::uint32_t before = s.cwnd;
  // Relies on lost_count already including the packets just marked. With 10 in the map, 2 sacked
  // and 3 lost, 5 are believed in flight and cwnd becomes 6.
  const std::uint32_t believed = static_cast<std::uint32_t>(s.sent_map.size()) - s.sacked_count - s.lost_count;
  s.cwnd = believed + 1;
  if (s.cwnd != before) diag::print_zc({"rto_cut", before, s.cwnd, believed, -1, -1, -1, s.ca_state});

  events::rto_fired(s.local_id, s.remote_addr, s.rto_ms, s.rto_timeouts, unacked);
  out.kind = RtoOutcome::Kind::LossEpisode;
  // Doubles only the wait: rto_ms 1000 re-arms after 2000 ms while rto_ms itself stays 1000.
  out.rearm = std::chrono::milliseconds(2 * std::uint64_t{s.rto_ms});
  return out;
}

void complete_failed_writes(Ring<WriteWaiter>& writes) {
  for (WriteWaiter& w : writes) {
    if (w.done) w.done->send(WriteResult(std::unexpected(DriftError::io(errors::rto_exceeded()))));
  }
  writes.clear();
}

void end_stream(StreamState& s, Instant now, bool closing, std::int64_t age_ms) {
  events::RtoFailure f;
  f.local_id = s.local_id;
  f.remote_addr = s.remote_addr;
  f.unacked = static_cast<std::uint32_t>(s.sent_map.size());
  f.closing = closing;
  f.age_ms = age_ms;
  f.rx = s.diag.rx;
  // -1 stands for a stream that has received nothing.
  f.last_rx_ms = s.last_receive ? std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.last_receive).count() : -1;
  f.remote_acked = s.remote_acked;
  f.end_seq = s.end_seq;
  f.rto_ms = s.rto_ms;
  events::rto_failed(f);

  s.connected = false;
  // The reader sees an end marker on a stream that is no longer connected.
  if (s.data_sender) s.data_sender->send(Delivery::end_marker());
  // The exchange empties end_signal before sending, so it fires at most once.
  if (auto signal = std::exchange(s.end_signal, std::nullopt)) signal->send(Unit{});
}

}  // namespace driftsock::native::stream::rto
