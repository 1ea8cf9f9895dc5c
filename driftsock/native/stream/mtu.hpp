#pragma once
// Path-MTU search from 1200 to 1500 bytes in 32-byte steps, without extra packets: a due probe
// pads the next full-size DATA packet with zeros; its acknowledgement raises the MTU, its
// retransmission counts as a failure, and three failures end the search.

#include <cstdint>

#include "driftsock/native/packet_buf.hpp"
#include "driftsock/native/stream/state.hpp"

namespace driftsock::native::stream::mtu {

inline constexpr std::uint64_t kBaseMtu = 1200;
inline constexpr std::uint64_t kFirstProbe = 1232;
inline constexpr std::uint64_t kMaxMtu = 1500;
inline constexpr std::uint64_t kStep = 32;
inline constexpr std::uint32_t kMaxFailures = 3;

// Probe construction for a packet just taken off the send queue (skipped by the caller while a
// path change is pending). May start the search; pads the datagram into a probe when one is due
// and the padding fits in one byte. Returns whether the datagram became a probe (the caller marks
// its sent record).
bool probeify(StreamState& s, PacketBuf& datagram);

// Takes the zero padding of a probe out again (a retransmitted probe goes out plain).
void strip_padding(PacketBuf& datagram) noexcept;

// A probe was retransmitted: one more failure; the third ends the search.
void on_probe_failed(StreamState& s);

// A probe was acknowledged cumulatively while searching: the path carries the probe size.
void on_probe_acked(StreamState& s);

// The remote address changed: the search starts over from the base MTU.
void reset(StreamState& s) noexcept;

}  // namespace driftsock::native::stream::mtu
