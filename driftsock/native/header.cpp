/*
 * Builds a stream's bare control packets from its current state and hands acknowledgements and
 * window probes to the wire layer. control_header fills the fields they share and also updates the
 * state. For an acknowledgement, sack_ranges first condenses the reorder buffer into ranges, since
 * their number decides both the flag and the packet length.
 */
#include "driftsock/native/header.hpp"

#include <algorithm>
#include <vector>

#include "driftsock/native/stream/recv_window.hpp"
#include "driftsock/native/stream/state.hpp"
#include "driftsock/native/stream/wire.hpp"

namespace driftsock::native::header {

PacketBuf build_bare(const PacketHeader& h) {
  PacketBuf b(kHeaderLen);
  h.write(b.data());
  return b;
}

namespace {

struct StampedRange {
  SackRange r;
  std::uint64_t stamp;
};

// Scratch space reused by every ACK built on this thread, so that steady-state acknowledgement
// allocates nothing.
std::vector<StampedRange>& scratch_ranges() {
  // clear() keeps the capacity. The returned reference is shared by the whole thread, so its
  // contents last only until the next call.
  thread_local std::vector<StampedRange> v;
  v.clear();
  return v;
}
std::vector<std::uint64_t>& scratch_stamps() {
  thread_local std::vector<std::uint64_t> v;
  v.clear();
  return v;
}

PacketHeader control_header(stream::StreamState& s, std::uint8_t flags) {
  PacketHeader h;
  h.flags = flags;
  h.stream_id = s.remote_id;
  h.window = stream::recv_window::window(s);
  // Building has a side effect: the state records this window as advertised even before the packet
  // is sent.
  s.advertised_window = h.window;
  h.seq = s.frontier();
  h.ack = s.recv_next;
  return h;
}

}  // namespace

std::size_t sack_ranges(stream::StreamState& s, std::span<SackRange, kMaxSackRanges> out) {
  auto& ranges = scratch_ranges();
  for (auto [seq, held] : s.reorder_buffer) {
    // Merging relies on ascending sequence numbers: 5, 6 and 9 become [5,7) and [9,10). A merged
    // range takes its newest arrival stamp.
    if (!ranges.empty() && ranges.back().r.end == seq) {
      ranges.back().r.end = seq + 1;
      ranges.back().stamp = std::max(ranges.back().stamp, held.arrival);
    } else {
      ranges.push_back({{seq, seq + 1}, held.arrival});
    }
  }
  std::size_t n = 0;
  if (ranges.size() <= kMaxSackRanges) {
    for (const auto& r : ranges) out[n++] = r.r;
    return n;
  }
  // Keep the ranges holding the most recently stored packets: those whose stamp is at least
  // the 50th largest stamp (ties may keep more; only the first 50 kept are written).
  auto& stamps = scratch_stamps();
  for (const auto& r : ranges) stamps.push_back(r.stamp);
  std::nth_element(stamps.begin(), stamps.begin() + (kMaxSackRanges - 1), stamps.end(), std::greater<>());
  // With 60 ranges stamped 1 to 60 the threshold is 11, which keeps stamps 11 to 60.
  std::uint64_t threshold = stamps[kMaxSackRanges - 1];
  for (const auto& r : ranges) {
    if (n == kMaxSackRanges) break;
    if (r.stamp >= threshold) out[n++] = r.r;
  }
  return n;
}

PacketBuf build_ack(stream::StreamState& s) {
  std::array<SackRange, kMaxSackRanges> ranges;
  std::size_t k = sack_ranges(s, ranges);
  PacketHeader h = control_header(s, k ? SACK : 0);
  // data_offset stays 0, so SackBlock reads ranges up to the packet's end. Fifty ranges make 420
  // bytes, which still fits one pooled block.
  PacketBuf b(kHeaderLen + k * kSackRangeLen);
  h.write(b.data());
  for (std::size_t i = 0; i < k; ++i) {
    store_le32(b.data() + kHeaderLen + i * kSackRangeLen, ranges[i].start);
    store_le32(b.data() + kHeaderLen + i * kSackRangeLen + 4, ranges[i].end);
  }
  return b;
}

PacketBuf build_window_probe(stream::StreamState& s) { return build_bare(control_header(s, WINDOW_PROBE)); }

PacketBuf build_message(stream::StreamState& s) { return build_bare(control_header(s, MESSAGE)); }

void send_ack(stream::StreamState& s) { stream::wire::send_raw(s, build_ack(s)); }

void send_window_probe(stream::StreamState& s) { stream::wire::send_raw(s, build_window_probe(s)); }

}  // namespace driftsock::native::header
