#pragma once
// Smoothed round-trip time in whole microseconds, and the retransmission time-out it gives in
// whole milliseconds. Microseconds, because a loopback or LAN round trip is far below a
// millisecond: kept in milliseconds it would read 1 ms (or 0) and tell the loss detection and the
// congestion controller nothing.

#include <cstdint>

namespace driftsock::native::stream::rtt {

inline constexpr std::uint32_t kMinRtoMs = 1000;
inline constexpr std::uint32_t kMaxRtoMs = 30000;
inline constexpr std::uint32_t kMaxSampleUs = 30'000'000;
// A sample above this (and beyond srtt + 5 rttvar) is taken for an outlier.
inline constexpr std::uint32_t kOutlierUs = 5'000'000;

struct Estimate {
  std::uint32_t srtt_us = 0;  // 0: no sample yet
  std::uint32_t rttvar_us = 0;
  std::uint32_t rto_ms = kMinRtoMs;
};

// The sample that a raw measurement of `s` µs contributes: an outlier far above the current
// estimate (more than 5 s and beyond srtt + 5 rttvar) is cut down, and every sample lies in
// [1 µs, 30 s].
std::uint32_t clamp_sample(const Estimate& e, std::uint32_t s) noexcept;

// Folds a raw measurement of `s` µs into the estimate (RFC 6298 smoothing); the time-out is
// srtt + 4 rttvar rounded up to whole milliseconds, within [1 s, 30 s].
void add_sample(Estimate& e, std::uint32_t s) noexcept;

}  // namespace driftsock::native::stream::rtt
