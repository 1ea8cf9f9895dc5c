#include "driftsock/native/stream/send_step.hpp"

#include <algorithm>

#include "driftsock/native/congestion/pacing.hpp"
#include "driftsock/native/stream/diag.hpp"
#include "driftsock/native/header.hpp"
#include "driftsock/native/stream/mtu.hpp"
#include "driftsock/native/stream/recv_window.hpp"
#include "driftsock/native/stream/transmit.hpp"
#include "driftsock/native/tx_err_async.hpp"

namespace driftsock::native::stream::send_step {

namespace pacing = congestion::pacing;

namespace {

constexpr std::size_t kPrefetchAhead = 4;
// Writes of up to this many packets may go out from the writer's thread.
constexpr std::size_t kInlinePackets = 4;

bool is_destroy(const PacketBuf& d) noexcept { return d.size() >= header::kHeaderLen && (d[2] & header::DESTROY); }

// The window at transmission: recomputed, recorded as advertised, and written into every packet
// but a DESTROY (whose window stays 0).
void stamp_window(StreamState& s, PacketBuf& d) noexcept {
  const std::uint32_t w = recv_window::window(s);
  s.advertised_window = w;
  if (!is_destroy(d)) header::set_window(d.bytes(), w);
}

congestion::RateSnapshot snapshot(const StreamState& s, Instant now, bool retransmit) noexcept {
  return congestion::RateSnapshot{now, s.first_tx_time, s.delivered_time, s.delivered, s.app_limited != 0, retransmit};
}

// The retransmission phase. False when the step must stop (pacer or congestion window).
bool resend_lost(StreamState& s, Instant now, SendStepOutput& out) {
  auto it = s.retransmit_queue.begin();
  while (it != s.retransmit_queue.end()) {
    const auto delay = pacing::release_delay(s.pacer, now);
    if (delay.count() > 0) {
      out.pacing_delay = delay;
      return false;
    }
    if (s.in_flight() >= s.cwnd) return false;
    const std::uint32_t seq = *it;
    SentPacket* p = s.sent_map.find(seq);
    if (p == nullptr || !p->lost) {
      ++it;  // stays queued
      continue;
    }
    p->lost = false;
    s.lost_count -= 1;
    it = s.retransmit_queue.erase(it);

    const std::size_t old_len = p->datagram.size();
    if (p->mtu_probe) {
      // A probe that has to go again failed; it goes out plain.
      p->mtu_probe = false;
      mtu::strip_padding(p->datagram);
      mtu::on_probe_failed(s);
    }
    p->transmissions += 1;
    p->send_time = now;
    s.inflight_bytes -= std::min<std::uint64_t>(s.inflight_bytes, old_len);
    s.inflight_bytes += p->datagram.size();
    s.diag.retransmits += 1;
    s.send_order.insert(now, seq);
    if (!s.first_tx_time) {
      s.first_tx_time = now;
      s.delivered_time = now;
    }
    p->rate = snapshot(s, now, true);
    stamp_window(s, p->datagram);
    pacing::on_sent(s.pacer, p->datagram.size(), now);
    out.datagrams.push_back({p->datagram.bytes(), p->destination.value_or(*s.remote_addr)});
    out.sent_rtx += 1;
  }
  return true;
}

}  // namespace

void book(StreamState& s, std::uint32_t seq, SentPacket rec) {
  const std::size_t len = rec.datagram.size();
  const Instant t = rec.send_time;
  if (std::optional<SentPacket> old = s.sent_map.replace(seq, std::move(rec))) {
    if (old->sacked) {
      s.sacked_count -= 1;
    } else {
      s.inflight_bytes -= std::min<std::uint64_t>(s.inflight_bytes, old->datagram.size());
      s.unsacked.erase(seq);
    }
    if (old->lost) {
      s.lost_count -= 1;
      s.retransmit_queue.erase(seq);
    } else if (!old->sacked) {
      s.send_order.erase(old->send_time, seq);
    }
  }
  s.inflight_bytes += len;
  s.send_order.insert(t, seq);
  s.unsacked.insert(seq);
}

namespace {

// The new-data phase.
void send_new(StreamState& s, Instant now, SendStepOutput& out) {
  while (!s.send_queue.empty()) {
    // Packets written before the peer was known wait until they are readdressed, and so does
    // everything behind them.
    if (s.send_queue.front().dest.is_unspecified_v4_zero()) return;
    pacing::refill(s.pacer, now);
    if (s.inflight_bytes + s.queued_bytes < s.max_payload && s.in_flight() < s.cwnd) {
      const std::uint32_t mark = s.delivered + s.in_flight();
      s.app_limited = mark != 0 ? mark : 1;
    }
    const std::uint32_t window = std::min(s.remote_window, s.send_window_cap);
    if (window == 0) return;
    const std::uint32_t window_packets = std::max<std::uint32_t>(1, window / std::max<std::uint32_t>(s.max_payload, 1));
    if (s.in_flight() >= std::min(window_packets, s.cwnd)) return;
    const auto delay = pacing::release_delay(s.pacer, now);
    if (delay.count() > 0) {
      out.pacing_delay = delay;
      return;
    }

    // The packets were written on the writer's thread: their headers are fetched a few packets
    // ahead, so that stamping each one does not wait for memory.
    if (s.send_queue.size() > kPrefetchAhead)
      __builtin_prefetch(s.send_queue[kPrefetchAhead].datagram.data(), 1);
    QueuedPacket q = s.send_queue.pop_front();
    s.queued_bytes -= std::min<std::uint64_t>(s.queued_bytes, q.datagram.size());
    stamp_window(s, q.datagram);
    const bool probe = !s.pending_path_change && mtu::probeify(s, q.datagram);
    if (s.in_flight() == 0 || !s.first_tx_time) {
      s.first_tx_time = now;
      s.delivered_time = now;
    }
    DIAG_TRACE("driftsock::native::stream::outgoing", "register_sent: packet placed in outgoing",
               diag::f("seq", q.seq), diag::f("is_mtu_probe", probe));

    SentPacket rec;
    rec.datagram = std::move(q.datagram);
    rec.send_time = now;
    rec.rate = snapshot(s, now, false);
    rec.mtu_probe = probe;
    // A packet that went elsewhere than the current peer keeps going there when resent.
    if (!s.remote_addr || !(q.dest == *s.remote_addr)) rec.destination = q.dest;
    const std::size_t len = rec.datagram.size();
    out.datagrams.push_back({rec.datagram.bytes(), q.dest});
    book(s, q.seq, std::move(rec));
    pacing::on_sent(s.pacer, len, now);
    out.sent_new += 1;
  }
}

}  // namespace

void SendStepOutput::clear() noexcept {
  datagrams.clear();
  window_probe.reset();
  pacing_delay.reset();
  rto_arm.reset();
  window_probe_timer.reset();
  socket.reset();
  sent_new = 0;
  sent_rtx = 0;
}

void done_transmitting(StreamState& s) noexcept {
  s.transmitting = false;
  s.sent_given_up.clear();
}

bool more_work(const StreamState& s) noexcept {
  return !s.send_queue.empty() || s.lost_count != 0 || (!s.sent_map.empty() && !s.destroy_sent);
}

void run_locked(StreamState& s, Instant now, SendStepOutput& out) {
  const bool was_empty = s.sent_map.empty();
  const bool go_on = !s.remote_addr || resend_lost(s, now, out);
  if (go_on) send_new(s, now, out);

  if (was_empty && !s.sent_map.empty()) out.rto_arm = std::chrono::milliseconds(s.rto_ms);
  out.socket = s.udp_socket;
  // The datagrams go out as views of the stored packets: they stay put until the sends are done.
  if (!out.datagrams.empty()) s.transmitting = true;
  if (!s.window_probe_pending && s.remote_window == 0 && s.sent_map.empty() && !s.send_queue.empty()) {
    s.window_probe_pending = true;
    if (s.remote_addr) {
      out.window_probe = header::build_window_probe(s);
      out.probe_dest = *s.remote_addr;
    }
    out.window_probe_timer = std::chrono::milliseconds(s.rto_ms);
  }
  diag::send_step(s, now, {out.sent_new, out.sent_rtx, out.pacing_delay});
}

bool send_inline(StreamState& s, Instant now) {
  if (s.transmitting || !s.sent_map.empty() || s.lost_count != 0 || !s.remote_addr || !s.udp_socket ||
      s.remote_window == 0 || s.send_queue.empty() || s.send_queue.size() > kInlinePackets) {
    return false;
  }
  thread_local SendStepOutput out;
  out.clear();
  run_locked(s, now, out);
  if (!out.datagrams.empty()) {
    std::size_t done = transmit::send_batch(*out.socket, out.datagrams, "stream");
    // A socket with no room for a few datagrams is rare: the rest wait for it on their own.
    for (; done < out.datagrams.size(); ++done) {
      transmit::send_or_detach(out.socket, PacketBuf::copy_of(out.datagrams[done].bytes), out.datagrams[done].dest,
                               "stream");
    }
    out.datagrams.clear();
    done_transmitting(s);
  }
  if (out.rto_arm) s.rto_owed = true;
  out.clear();
  return true;
}

void run(StreamCell& cell, Instant now, SendStepOutput& out) {
  auto g = cell.lock();
  run_locked(*g, now, out);
}

asio::awaitable<bool> kick(const SharedState& state, ProcessorTimers& timers, bool closing, SendStepOutput& out) {
  out.clear();
  run(*state, timers.clock().now(), out);
  if (out.socket) {
    if (out.window_probe) transmit::send_or_detach(out.socket, std::move(*out.window_probe), out.probe_dest, "raw");
    // Strictly in order: what finds the socket full waits for it, one datagram after the other.
    std::size_t done = transmit::send_batch(*out.socket, out.datagrams, "stream");
    for (; done < out.datagrams.size(); ++done) {
      OutgoingDatagram& d = out.datagrams[done];
      if (!transmit::send_now(*out.socket, d.bytes, d.dest, "stream"))
        co_await tx_err::send(PacketBuf::copy_of(d.bytes), d.dest, out.socket, "stream");
    }
  }
  if (!out.datagrams.empty()) {
    out.datagrams.clear();
    auto g = state->lock();
    done_transmitting(*g);
  }
  out.socket.reset();

  const Instant now = timers.clock().now();
  if (out.rto_arm) timers.arm(Timer::Rto, now + *out.rto_arm);
  if (out.window_probe_timer) timers.arm(Timer::WindowProbe, now + *out.window_probe_timer);
  bool more;
  {
    auto g = state->lock();
    more = more_work(*g);
  }
  if (more || !closing) {
    if (out.pacing_delay) {
      timers.arm(Timer::Pacing, now + *out.pacing_delay);
    } else {
      timers.disarm(Timer::Pacing, now);
      diag::far_armed();
    }
  }
  co_return closing && !more;
}

}  // namespace driftsock::native::stream::send_step
