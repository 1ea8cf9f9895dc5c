/*
 * Searches for a larger path MTU by padding ordinary data packets up to a probe size. The first
 * data packet starts the search; the due flag is cleared when a probe is built and set again once
 * its outcome is reported, which paces the probes. An acknowledged probe raises the MTU and the
 * next size, and repeated failures end the search at the last size that worked.
 */
#include "driftsock/native/stream/mtu.hpp"

#include <algorithm>
#include <limits>

#include "driftsock/native/stream/core_events.hpp"
#include "driftsock/native/stream/diag.hpp"

namespace driftsock::native::stream::mtu {

namespace {
constexpr std::size_t kHeader = 20;
constexpr std::uint8_t kDataFlag = 0x01;
}  // namespace

bool probeify(StreamState& s, PacketBuf& d) {
  // Byte 2 of the header holds the flags, byte 3 the count of padding bytes after the header.
  const bool is_data = d.size() >= kHeader && (d[2] & kDataFlag) != 0;
  if (is_data && s.mtu_state == MtuState::Base) {
    s.mtu_state = MtuState::Search;
    s.mtu_probe_due = true;
  }
  // A packet that already carries padding is left alone: its payload offset is taken.
  if (!is_data || s.mtu_state != MtuState::Search || !s.mtu_probe_due || d[3] != 0) return false;
  const std::uint64_t ip_udp = s.overhead() - kHeader;  // 28 for IPv4, 48 otherwise
  const std::uint64_t size = d.size() + ip_udp;
  // The count must fit one byte and be at least 1. Over IPv4, a 1300-byte packet makes 1328 and
  // needs 72 bytes to reach 1400; an 1100-byte one would need 272 and is passed over.
  if (s.mtu_probe_size <= size || s.mtu_probe_size - size > 255) return false;  // stays due
  const auto padding = static_cast<std::uint8_t>(s.mtu_probe_size - size);
  d.insert_zeros(kHeader, padding);
  d[3] = padding;
  s.mtu_probe_due = false;
  events::mtu_probeify(s.mtu_probe_size, padding);
  return true;
}

// Undoes the padding and clears its count, so that the packet can go out at its plain size or be
// padded afresh.
void strip_padding(PacketBuf& d) noexcept {
  if (d.size() < kHeader || d[3] == 0) return;
  const std::size_t pad = d[3];
  if (d.size() >= kHeader + pad) d.erase(kHeader, pad);
  d[3] = 0;
}

void on_probe_failed(StreamState& s) {
  // Counts failures in a row, since an acknowledged probe sets it back to 0.
  s.mtu_probe_failures += 1;
  events::mtu_probe_failed(s.mtu_probe_failures, kMaxFailures);
  if (s.mtu_probe_failures < kMaxFailures) {
    s.mtu_probe_due = true;  // the same size again, with a later packet
  } else {
    s.mtu_state = MtuState::SearchComplete;
    s.mtu_probe_due = false;
  }
}

void on_probe_acked(StreamState& s) {
  const std::uint64_t old = s.mtu;
  s.mtu = s.mtu_probe_size;
  s.mtu_probe_failures = 0;
  // The last step may be shorter, as the size stops at the maximum.
  s.mtu_probe_size = std::min(s.mtu_probe_size + kStep, s.mtu_max);
  if (s.mtu < s.mtu_max) {
    s.mtu_probe_due = true;
  } else {
    s.mtu_state = MtuState::SearchComplete;
  }
  // The old MTU is the divisor below, so zero skips the scaling.
  if (old != 0) {
    // The window keeps covering the same number of bytes.
    const std::uint64_t scaled = std::uint64_t{s.cwnd} * s.mtu / old;
    const std::uint32_t before = s.cwnd;
    s.cwnd = static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled, std::numeric_limits<std::uint32_t>::max()));
    if (s.cwnd != before) diag::print_zc({"mtu", before, s.cwnd, -1, -1, -1, -1, s.ca_state});
  }
  // The overhead covers this header plus IP and UDP: over IPv4, an MTU of 1400 leaves 1400 - 48 =
  // 1352.
  s.max_payload = static_cast<std::uint32_t>(s.mtu - s.overhead());
  events::mtu_probe_acked(old, s.mtu, s.mtu_state);
}

// Leaves the congestion window and the payload limit as they are.
void reset(StreamState& s) noexcept {
  s.mtu = kBaseMtu;
  s.mtu_probe_size = kFirstProbe;
  s.mtu_max = kMaxMtu;
  s.mtu_probe_failures = 0;
  s.mtu_probe_due = false;
  s.mtu_state = MtuState::Base;
}

}  // namespace driftsock::native::stream::mtu
