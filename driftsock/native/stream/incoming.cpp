/*
 * Applies one incoming acknowledgement to a stream's sending side and decides when a blocked
 * writer may go on. on_packet first retires what the cumulative number covers, then marks
 * selectively acknowledged packets, then looks for losses, and only then runs congestion control
 * on the deliveries collected along the way, so the later steps work on counters the earlier ones
 * have settled. A packet counts as delivered once, by whichever kind of acknowledgement reaches it
 * first. Finished writes and the loss timer are returned in the outcome, not acted on here.
 */
#include "driftsock/native/stream/incoming.hpp"

#include <algorithm>
#include <limits>

#include "driftsock/native/congestion/bbr.hpp"
#include "driftsock/native/stream/diag.hpp"
#include "driftsock/native/stream/mtu.hpp"
#include "driftsock/native/saturating.hpp"
#include "driftsock/native/stream/rtt.hpp"
#include "driftsock/native/stream/sent_map_rack.hpp"

namespace driftsock::native::stream::incoming {

namespace {

constexpr std::uint64_t kHeader = 20;

// A delivered packet, as the delivery update and the round-trip sample see it.
void delivered(StreamState& s, std::uint32_t seq, const SentPacket& p, Instant now,
               std::vector<congestion::RateRecord>& records) {
  // A send time at or after now counts as zero, so no negative duration is passed on.
  const Duration d = now > p.send_time ? Duration(now - p.send_time) : Duration(0);
  const std::uint32_t us = whole_us(p.send_time, now);
  sent_map_rack::on_delivered(s, seq, p.transmissions, p.send_time, d, us);
  // Only a packet sent once tells which transmission the acknowledgement belongs to.
  if (p.transmissions == 0) rtt_sample(s, us);
  if (p.rate) records.push_back({seq, *p.rate});
}

}  // namespace

// Saturates at 4294967295 us, about 71.6 minutes, where a plain cast would wrap to a small sample.
std::uint32_t whole_us(Instant from, Instant to) noexcept {
  if (to <= from) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return static_cast<std::uint64_t>(us) > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(us);
}

void rtt_sample(StreamState& s, std::uint32_t us) noexcept {
  s.diag.rtt_n += 1;
  s.diag.rtt_last = us;
  s.diag.rtt_max = std::max(s.diag.rtt_max, us);
  // The estimator works on its own struct, so the three fields are copied in and must all be
  // copied back.
  rtt::Estimate e{s.srtt_us, s.rttvar_us, s.rto_ms};
  rtt::add_sample(e, us);
  s.srtt_us = e.srtt_us;
  s.rttvar_us = e.rttvar_us;
  s.rto_ms = e.rto_ms;
}

AckOutcome on_packet(StreamState& s, std::uint32_t ack, std::span<const SackRange> ranges, Instant now) {
  AckOutcome out;
  out.cwnd_on_entry = s.cwnd;
  out.ca_state_on_entry = s.ca_state;
  // Reused between calls so that acknowledgements allocate nothing in steady state.
  thread_local std::vector<congestion::RateRecord> records;
  thread_local std::vector<std::uint32_t> in_range;
  // The buffer still holds the records of this thread's previous call, perhaps for another stream.
  records.clear();

  // Cumulative acknowledgement: everything before `ack` leaves the sent map. An acknowledgement
  // of numbers never sent (beyond the send frontier) is not believed: it would retire packets the
  // peer cannot have, and report writes as done whose data never left.
  const std::uint32_t frontier = s.frontier();
  if (seq_after(ack, s.remote_acked) && seq_at_or_before(ack, frontier)) {
    s.remote_acked = ack;
    s.diag.cum_n += 1;
    s.sent_map.drain_before(ack, [&](std::uint32_t seq, SentPacket&& p) {
      s.sacked_count -= p.sacked ? 1 : 0;
      s.lost_count -= p.lost ? 1 : 0;
      // A sacked packet's bytes left the total when it was sacked, so subtracting them again would
      // count them twice. The clamp keeps the unsigned total from wrapping.
      if (!p.sacked) s.inflight_bytes -= std::min<std::uint64_t>(s.inflight_bytes, p.datagram.size());
      if (s.sacked_count == 0) s.highest_sacked.reset();
      if (!p.sacked && !p.lost) sent_map_rack::unindex(s, p.send_time, seq);
      // A packet acknowledged selectively before was counted as delivered then.
      if (!p.sacked) delivered(s, seq, p, now, records);
      if (p.mtu_probe && s.mtu_state == MtuState::Search) mtu::on_probe_acked(s);
    });
    s.unsacked.erase_before(ack);
    s.retransmit_queue.erase_before(ack);
    s.rto_timeouts = 0;
    // Waiters are taken from the front only, so the queue must stay in order of end_seq. One
    // without a done entry is dropped with nothing to report.
    while (!s.write_waiters.empty() && seq_at_or_before(s.write_waiters.front().end_seq, ack)) {
      if (auto& done = s.write_waiters.front().done) out.completed.push_back(std::move(*done));
      s.write_waiters.pop_front();
    }
  }

  // The loss episode ends once a packet sent after it began is acknowledged.
  if (s.remote_acked == ack && (s.ca_state == 2 || s.ca_state == 3) && seq_after(ack, s.recovery_point)) {
    s.ca_state = 1;
  }

  // Selective acknowledgements: only the outstanding numbers inside each range are visited.
  for (const SackRange& r : ranges) {
    // Skips empty or reversed ranges, those starting below the cumulative number and those ending
    // beyond what was sent; an end equal to the frontier passes.
    if (seq_diff(r.end, r.start) <= 0 || seq_before(r.start, s.remote_acked) || seq_after(r.end, frontier)) continue;
    in_range.clear();
    // The numbers are collected first because the loop below erases from unsacked, which would
    // otherwise change while it is being walked.
    s.unsacked.for_range(r.start, r.end, [](std::uint32_t seq) { in_range.push_back(seq); });
    s.diag.sack_lookups += in_range.size();
    if (s.sent_map.empty()) continue;
    for (std::uint32_t seq : in_range) {
      SentPacket* p = s.sent_map.find(seq);
      if (!p || p->sacked) continue;
      // A lost packet may be waiting in the retransmit queue and need not be sent again; one not
      // marked lost is taken out of the loss index instead. The test must come before the flag is
      // cleared below.
      if (p->lost) {
        s.retransmit_queue.erase(seq);
      } else {
        sent_map_rack::unindex(s, p->send_time, seq);
      }
      s.unsacked.erase(seq);
      p->sacked = true;
      s.sacked_count += 1;
      s.inflight_bytes -= std::min<std::uint64_t>(s.inflight_bytes, p->datagram.size());
      if (p->lost) {
        p->lost = false;
        s.lost_count -= 1;
      }
      if (!s.highest_sacked || seq_after(seq, *s.highest_sacked)) s.highest_sacked = seq;
      s.diag.sacked_total += 1;
      delivered(s, seq, *p, now, records);
    }
  }

  const sent_map_rack::LossOutcome loss = sent_map_rack::mark_lost(s, now);
  s.diag.lost_total += loss.lost;
  s.diag.marks_ack += loss.lost;

  // An acknowledgement that brings neither a rate record nor a loss does not reach congestion
  // control.
  if (!records.empty() || loss.lost > 0) {
    const std::uint32_t cwnd_before = s.cwnd;
    const std::uint32_t inflight = s.in_flight();
    congestion::bbr::on_ack(s, records, static_cast<std::uint32_t>(records.size()), inflight, now);
    if (s.cwnd != cwnd_before)
      diag::print_zc({s.bbr.cwnd_branch, cwnd_before, s.cwnd, inflight, static_cast<std::int64_t>(records.size()),
                      loss.lost, s.bbr.cwnd_target, s.ca_state});
  }

  // Only deliveries that carried a rate record count as progress.
  out.progress = !records.empty();
  out.loss_timer = loss.timer;
  out.entered_recovery = loss.entered_recovery;
  for (const congestion::RateRecord& r : records) {
    // Selective ranges may come in any order, so the highest number is searched for rather than
    // taken from the end.
    if (!out.highest_sampled || seq_after(r.seq, *out.highest_sampled)) out.highest_sampled = r.seq;
  }
  // Compares the state on entry with the final one, so an episode that ends and is followed by a
  // new one within this call is not reported.
  if (out.ca_state_on_entry >= 2 && s.ca_state == 1) {
    diag::recovery_exit({out.ca_state_on_entry, ack, out.highest_sampled, s.recovery_point,
                         seq_after(ack, s.recovery_point), out.cwnd_on_entry, s.cwnd, s.in_flight(), s.lost_count,
                         s.sacked_count});
  }
  return out;
}

// Returns the writer's waker when the send limit exceeds the payload already buffered. With 10
// packets of 1000 payload bytes as cwnd, a window of 8000 and a send_buffer of 4000, the limit is
// 12000. Five packets in flight and two queued, 1020 bytes each, make 7140 gross and 7000 without
// headers, which leaves room for 5000.
std::optional<Waker> write_room(StreamState& s) {
  if (!s.writer_waker) return std::nullopt;
  const std::uint64_t cwnd_bytes = std::uint64_t{s.cwnd} * (s.mtu - s.overhead());
  const std::uint64_t window = std::min<std::uint64_t>(s.remote_window, s.send_window_cap);
  const std::uint64_t base = std::min(cwnd_bytes, window);
  const std::uint64_t limit = saturating_add<std::uint64_t>(base, s.send_buffer);
  // Payload bytes queued or in flight, without their headers.
  const std::uint64_t headers =
      kHeader * (s.sent_map.size() - s.sacked_count + s.send_queue.size());
  // Sacked packets were left out of the header count because their bytes are no longer in
  // inflight_bytes.
  const std::uint64_t gross = s.inflight_bytes + s.queued_bytes;
  const std::uint64_t buffered = gross > headers ? gross - headers : 0;
  if (limit <= buffered) {
    diag::write_room(false, 0);
    return std::nullopt;
  }
  diag::write_room(true, limit - buffered);
  // The waker is handed out once; a writer that blocks again has to register a new one.
  std::optional<Waker> w = std::move(s.writer_waker);
  s.writer_waker.reset();
  return w;
}

}  // namespace driftsock::native::stream::incoming
