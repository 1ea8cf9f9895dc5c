#pragma once
// A minimal stand-in for the stream's send step, for the tests of the acknowledgement, loss and
// congestion machinery: it places packets in the sent map and picks what leaves next by the same
// rules as the real step (resends first, then new data; pacer, congestion and peer windows;
// MTU probes; rate snapshots), without sockets, timers or diagnostics.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "driftsock/native/congestion/pacing.hpp"
#include "driftsock/native/packet_buf.hpp"
#include "driftsock/native/stream/mtu.hpp"
#include "driftsock/native/stream/state.hpp"

namespace tw_test {

using driftsock::native::PacketBuf;
using driftsock::native::congestion::RateSnapshot;
using driftsock::native::stream::Duration;
using driftsock::native::stream::Instant;
using driftsock::native::stream::SentPacket;
using driftsock::native::stream::StreamState;

inline constexpr std::size_t kHeader = 20;

// A DATA datagram: header (flags 0x01, seq and ack little-endian) and `payload` bytes.
inline PacketBuf data_packet(std::uint32_t seq, std::span<const std::uint8_t> payload, std::uint32_t ack = 0) {
  PacketBuf b(kHeader + payload.size());
  b[0] = 0xFF;
  b[1] = 1;
  b[2] = 0x01;
  for (int i = 0; i < 4; ++i) {
    b[12 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
    b[16 + i] = static_cast<std::uint8_t>(ack >> (8 * i));
  }
  if (!payload.empty()) std::memcpy(b.data() + kHeader, payload.data(), payload.size());
  return b;
}

inline PacketBuf data_packet(std::uint32_t seq, std::size_t payload_len) {
  std::vector<std::uint8_t> p(payload_len, 0xAB);
  return data_packet(seq, p);
}

inline std::uint32_t read_u32(const PacketBuf& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// The numbers of an ordered sequence-number set, in order.
inline std::vector<std::uint32_t> to_vector(const driftsock::native::stream::SeqSet& set) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t q : set) v.push_back(q);
  return v;
}

// The sent-map bookkeeping of a packet leaving for the first time.
inline SentPacket& record_sent(StreamState& s, std::uint32_t seq, PacketBuf datagram, Instant now,
                               bool probe = false, std::optional<RateSnapshot> rate = std::nullopt) {
  SentPacket rec;
  rec.datagram = std::move(datagram);
  rec.send_time = now;
  rec.rate = rate;
  rec.mtu_probe = probe;
  const std::uint64_t len = rec.datagram.size();
  if (auto old = s.sent_map.replace(seq, std::move(rec))) {
    s.sacked_count -= old->sacked;
    s.lost_count -= old->lost;
    if (!old->sacked) s.inflight_bytes -= old->datagram.size();
    if (!old->sacked && !old->lost) s.send_order.erase(old->send_time, seq);
    if (old->lost) s.retransmit_queue.erase(seq);
  }
  s.inflight_bytes += len;
  s.send_order.insert(now, seq);
  s.unsacked.insert(seq);
  return *s.sent_map.find(seq);
}

// The rate snapshot the send step stamps on a packet.
inline RateSnapshot snapshot(StreamState& s, Instant now, bool retransmit) {
  if (!s.first_tx_time || (!retransmit && s.in_flight() == 0)) {
    s.first_tx_time = now;
    s.delivered_time = now;
  }
  return RateSnapshot{now, s.first_tx_time, s.delivered_time, s.delivered, s.app_limited != 0, retransmit};
}

struct StepOut {
  std::vector<PacketBuf> datagrams;
  std::optional<Duration> pacing_delay;
  std::optional<Duration> rto_arm;
  std::uint32_t resent = 0;
};

// One send step at `now`.
inline StepOut send_step(StreamState& s, Instant now) {
  namespace pacing = driftsock::native::congestion::pacing;
  namespace mtu = driftsock::native::stream::mtu;
  StepOut out;
  const bool was_empty = s.sent_map.empty();
  bool stopped = false;

  const std::vector<std::uint32_t> resend = to_vector(s.retransmit_queue);
  for (std::uint32_t seq : resend) {
    const Duration wait = pacing::release_delay(s.pacer, now);
    if (wait.count() > 0) {
      out.pacing_delay = wait;
      stopped = true;
      break;
    }
    if (s.in_flight() >= s.cwnd) {
      stopped = true;
      break;
    }
    SentPacket* p = s.sent_map.find(seq);
    if (!p || !p->lost) continue;
    p->lost = false;
    s.lost_count -= 1;
    s.retransmit_queue.erase(seq);
    const std::size_t old_len = p->datagram.size();
    if (p->mtu_probe) {
      p->mtu_probe = false;
      mtu::strip_padding(p->datagram);
      mtu::on_probe_failed(s);
    }
    p->transmissions += 1;
    p->send_time = now;
    s.inflight_bytes = s.inflight_bytes + p->datagram.size() - old_len;
    s.diag.retransmits += 1;
    s.send_order.insert(now, seq);
    p->rate = snapshot(s, now, true);
    pacing::on_sent(s.pacer, p->datagram.size(), now);
    out.datagrams.push_back(p->datagram.clone());
    out.resent += 1;
  }

  while (!stopped && !s.send_queue.empty()) {
    pacing::refill(s.pacer, now);
    if (s.inflight_bytes + s.queued_bytes < s.max_payload && s.in_flight() < s.cwnd) {
      const std::uint32_t mark = s.delivered + s.in_flight();
      s.app_limited = mark != 0 ? mark : 1;
    }
    const std::uint32_t window = std::min(s.remote_window, s.send_window_cap);
    if (window == 0) break;
    const std::uint32_t window_packets = std::max<std::uint32_t>(1, window / s.max_payload);
    if (s.in_flight() >= std::min(window_packets, s.cwnd)) break;
    const Duration wait = pacing::release_delay(s.pacer, now);
    if (wait.count() > 0) {
      out.pacing_delay = wait;
      break;
    }
    auto q = s.send_queue.pop_front();
    s.queued_bytes -= q.datagram.size();
    const bool probe = !s.pending_path_change && mtu::probeify(s, q.datagram);
    const RateSnapshot snap = snapshot(s, now, false);
    out.datagrams.push_back(q.datagram.clone());
    pacing::on_sent(s.pacer, q.datagram.size(), now);
    record_sent(s, q.seq, std::move(q.datagram), now, probe, snap);
  }

  if (was_empty && !s.sent_map.empty()) out.rto_arm = std::chrono::milliseconds(s.rto_ms);
  return out;
}

}  // namespace tw_test
