/*
 * Works out which packets in flight are lost from their send times and the measured round trip.
 * Deliveries leave that round trip and the latest send instant in StreamState; mark_lost turns
 * them into a deadline per packet, walks the send-order index, queues overdue packets for
 * retransmission and passes them to on_lost, which may start recovery. Until a delivery has
 * recorded a send instant, a pass changes nothing.
 */
#include "driftsock/native/stream/sent_map_rack.hpp"

#include <algorithm>
#include <vector>

#include "driftsock/native/congestion/bbr_state.hpp"
#include "driftsock/native/stream/diag.hpp"

namespace driftsock::native::stream::sent_map_rack {

void on_delivered(StreamState& s, std::uint32_t seq, std::uint32_t transmissions, Instant send_time,
                  Duration d, std::uint32_t us) noexcept {
  const std::uint32_t end = seq + 1;
  // A packet below the highest delivered end arrived late. It counts as reordering only when
  // transmissions is 0, since a resent packet may just have filled a gap.
  if (s.rack_end && seq_before(end, *s.rack_end)) {
    if (transmissions == 0) s.reordering_seen = true;
  } else if (!s.rack_end || end != *s.rack_end) {
    s.rack_end = end;
  }
  if (transmissions > 0) {
    // A sample shorter than the smallest round trip acknowledges an earlier transmission.
    if (!s.min_rtt_us || *s.min_rtt_us > us) return;
  } else {
    const std::uint32_t m = std::max(us, 1u);
    s.min_rtt_us = s.min_rtt_us ? std::min(*s.min_rtt_us, m) : m;
  }
  s.rack_rtt = d.count() > 0 ? d : Duration(0);
  if (!s.rack_xmit_time || send_time > *s.rack_xmit_time) s.rack_xmit_time = send_time;
}

std::uint32_t reo_wnd_us(const StreamState& s) noexcept {
  if (s.reordering_seen || (s.ca_state == 1 && s.sacked_count <= 2)) {
    // With min_rtt_us 40000 and srtt_us 50000 the window is 10000; a srtt_us below 10000 would cap
    // it.
    return s.min_rtt_us ? std::min(*s.min_rtt_us / 4, s.srtt_us) : 0;
  }
  return 0;
}

LossOutcome mark_lost(StreamState& s, Instant now) {
  LossOutcome out;
  if (!s.rack_xmit_time) return out;  // nothing delivered yet: nothing to measure against

  const Duration threshold = s.rack_rtt + std::chrono::microseconds(reo_wnd_us(s));
  const Instant newest = *s.rack_xmit_time;

  thread_local std::vector<std::uint32_t> lost;
  lost.clear();
  std::uint32_t examined = 0;
  // The index runs oldest first, so the walk can stop at the first packet sent at or after the
  // newest delivered one.
  for (auto it = s.send_order.begin(); it != s.send_order.end() && it->first < newest;) {
    ++examined;
    const auto [sent, seq] = *it;
    const Instant deadline = sent + threshold;
    if (deadline <= now) {
      // An index entry without its packet is stale: drop it rather than count a loss.
      if (SentPacket* p = s.sent_map.find(seq)) {
        p->lost = true;
        lost.push_back(seq);
      }
      // Leaving the index keeps a later pass from counting this packet again.
      it = s.send_order.erase(it);
      continue;
    }
    const Duration left = deadline - now;
    if (!out.timer || left < *out.timer) out.timer = left;
    ++it;
  }

  std::sort(lost.begin(), lost.end(), [](std::uint32_t a, std::uint32_t b) { return seq_before(a, b); });
  s.rack_examined = examined;
  for (std::uint32_t seq : lost) s.retransmit_queue.insert(seq);
  const auto n = static_cast<std::uint32_t>(lost.size());
  s.lost_count += n;

  s.diag.rack_calls += 1;
  s.diag.rack_visits += examined;
  s.diag.rack_visited_max = std::max<std::uint64_t>(s.diag.rack_visited_max, examined);
  diag::rack_pass(examined);

  const std::uint8_t before = s.ca_state;
  on_lost(s, lost);
  // The state stays at 1 when every lost packet was an MTU probe, so a nonzero n alone does not
  // mean recovery began.
  if (before == 1 && s.ca_state == 2) {
    out.entered_recovery = true;
    s.diag.marks_enter += n;
    if (auto last = s.sent_map.last_seq()) s.recovery_point = *last + 1;
    diag::recovery_entry(s, n);
  }
  out.lost = n;
  return out;
}

void on_lost(StreamState& s, std::span<const std::uint32_t> lost) noexcept {
  std::uint32_t kept = 0;
  for (std::uint32_t seq : lost) {
    // A lost MTU probe says something about the path's size, not about congestion.
    const SentPacket* p = s.sent_map.find(seq);
    if (p && p->mtu_probe) continue;
    ++kept;
    if (s.ca_state == 1) {
      congestion::BbrState& b = s.bbr;
      const bool keep_larger = b.restore_cwnd || b.prev_loss_state >= 2 || b.mode == congestion::BbrMode::ProbeRtt;
      // A larger earlier window survives here: in ProbeRtt with prior_cwnd 80 and cwnd 20, 80 is
      // kept.
      b.prior_cwnd = keep_larger ? std::max(b.prior_cwnd, s.cwnd) : s.cwnd;
      s.ssthresh = s.cwnd;
      // Leaving state 1 makes later losses in this loop skip the snapshot and only count.
      s.ca_state = 2;
    }
  }
  s.lost_total += kept;
}

void unindex(StreamState& s, Instant send_time, std::uint32_t seq) { s.send_order.erase(send_time, seq); }

}  // namespace driftsock::native::stream::sent_map_rack
