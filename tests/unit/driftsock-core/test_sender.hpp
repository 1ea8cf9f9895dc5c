#pragma once
// Set-up for the tests of the acknowledgement, loss and congestion machinery: DATA datagrams, and
// packets placed in the sent map by the send step's own booking (tests that need packets to leave
// run the real step, send_step::run_locked).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "driftsock/native/congestion/pacing.hpp"
#include "driftsock/native/packet_buf.hpp"
#include "driftsock/native/stream/mtu.hpp"
#include "driftsock/native/stream/send_step.hpp"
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

// A packet leaving for the first time, booked in the sent map as the send step books it.
inline SentPacket& record_sent(StreamState& s, std::uint32_t seq, PacketBuf datagram, Instant now,
                               bool probe = false, std::optional<RateSnapshot> rate = std::nullopt) {
  SentPacket rec;
  rec.datagram = std::move(datagram);
  rec.send_time = now;
  rec.rate = rate;
  rec.mtu_probe = probe;
  driftsock::native::stream::send_step::book(s, seq, std::move(rec));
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

}  // namespace tw_test
