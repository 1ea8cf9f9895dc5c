#pragma once
// The 20-byte header that starts every transport packet, the packet kinds, the SACK range block,
// and the builders of the bare control packets (ACK/SACK, WINDOW_PROBE, MESSAGE).
//
//   0  magic 0xFF        1  version 1        2  flags        3  data_offset
//   4  stream id (the receiver's local id)   8  window (sender's receive window, bytes)
//  12  seq                                   16 ack (lowest number not yet received in order)
// All multi-byte fields are little-endian.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "driftsock/native/packet_buf.hpp"

namespace driftsock::native::stream {
struct StreamState;
}

namespace driftsock::native::header {

inline constexpr std::size_t kHeaderLen = 20;
inline constexpr std::uint8_t kMagic = 0xFF;
inline constexpr std::uint8_t kVersion = 1;

inline constexpr std::uint8_t DATA = 0x01;
inline constexpr std::uint8_t END = 0x02;
inline constexpr std::uint8_t SACK = 0x04;
inline constexpr std::uint8_t MESSAGE = 0x08;
inline constexpr std::uint8_t DESTROY = 0x10;
inline constexpr std::uint8_t WINDOW_PROBE = 0x20;

// The window a packet carries until the send step writes the current one (and the window of a
// lingering stream's ACK).
inline constexpr std::uint32_t kPlaceholderWindow = 0x400000;
inline constexpr std::size_t kMaxSackRanges = 50;
inline constexpr std::size_t kSackRangeLen = 8;

inline std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// A datagram is a transport packet exactly when it has at least 20 bytes, byte 0 is 0xFF and
// byte 1 is 1. Nothing else is looked at.
inline bool is_transport_packet(std::span<const std::uint8_t> d) noexcept {
  return d.size() >= kHeaderLen && d[0] == kMagic && d[1] == kVersion;
}

struct PacketHeader {
  std::uint8_t flags = 0;
  std::uint8_t data_offset = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t window = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;

  // Reads the header of a transport packet; nothing when the datagram is not one.
  static std::optional<PacketHeader> parse(std::span<const std::uint8_t> d) noexcept {
    if (!is_transport_packet(d)) return std::nullopt;
    PacketHeader h;
    h.flags = d[2];
    h.data_offset = d[3];
    h.stream_id = load_le32(&d[4]);
    h.window = load_le32(&d[8]);
    h.seq = load_le32(&d[12]);
    h.ack = load_le32(&d[16]);
    return h;
  }
  void write(std::uint8_t* out) const noexcept {
    out[0] = kMagic;
    out[1] = kVersion;
    out[2] = flags;
    out[3] = data_offset;
    store_le32(out + 4, stream_id);
    store_le32(out + 8, window);
    store_le32(out + 12, seq);
    store_le32(out + 16, ack);
  }
  friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

// Rewrites the window field (bytes 8..11) of a built packet.
inline void set_window(std::span<std::uint8_t> d, std::uint32_t window) noexcept {
  if (d.size() >= kHeaderLen) store_le32(&d[8], window);
}

// The payload of a DATA or END packet: bytes from 20 + data_offset to the end; empty when the
// datagram is shorter.
inline std::span<const std::uint8_t> payload(std::span<const std::uint8_t> d) noexcept {
  if (d.size() < kHeaderLen) return {};
  std::size_t start = kHeaderLen + d[3];
  if (d.size() <= start) return {};
  return d.subspan(start);
}

struct SackRange {
  std::uint32_t start = 0;  // first number covered
  std::uint32_t end = 0;    // one past the last
  friend bool operator==(const SackRange&, const SackRange&) = default;
};

// The SACK range block of a packet: the bytes after the header, limited to the first
// data_offset bytes when data_offset is not 0, rounded down to whole 8-byte ranges.
class SackBlock {
 public:
  explicit SackBlock(std::span<const std::uint8_t> d) noexcept {
    if (d.size() <= kHeaderLen) return;
    std::span<const std::uint8_t> rest = d.subspan(kHeaderLen);
    std::size_t limit = d[3] != 0 ? std::min<std::size_t>(d[3], rest.size()) : rest.size();
    bytes_ = rest.first(limit - limit % kSackRangeLen);
  }
  std::size_t size() const noexcept { return bytes_.size() / kSackRangeLen; }
  SackRange operator[](std::size_t i) const noexcept {
    const std::uint8_t* p = bytes_.data() + i * kSackRangeLen;
    return {load_le32(p), load_le32(p + 4)};
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// A bare 20-byte control packet.
PacketBuf build_bare(const PacketHeader& h);

// The SACK ranges for the state's reorder buffer (at most 50, the most recently stored ones when
// there are more), in ascending order. Writes them into `out` and returns how many.
std::size_t sack_ranges(stream::StreamState& s, std::span<SackRange, kMaxSackRanges> out);

// Builds a plain ACK or a SACK from the locked state, records the advertised window.
PacketBuf build_ack(stream::StreamState& s);
// Builds a WINDOW_PROBE from the locked state, records the advertised window.
PacketBuf build_window_probe(stream::StreamState& s);
// Builds a bare MESSAGE from the locked state, records the advertised window.
PacketBuf build_message(stream::StreamState& s);

// Builds an ACK (or SACK) and hands it to `native::stream::wire::send_raw`.
void send_ack(stream::StreamState& s);
// Builds a WINDOW_PROBE and hands it to `native::stream::wire::send_raw`.
void send_window_probe(stream::StreamState& s);

}  // namespace driftsock::native::header
