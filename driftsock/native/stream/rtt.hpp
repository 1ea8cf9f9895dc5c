#pragma once
// Smoothed round-trip time and retransmission time-out, in whole milliseconds.

#include <cstdint>

namespace driftsock::native::stream::rtt {

inline constexpr std::uint32_t kMinRtoMs = 1000;
inline constexpr std::uint32_t kMaxRtoMs = 30000;
inline constexpr std::uint32_t kMaxSampleMs = 30000;

struct Estimate {
  std::uint32_t srtt_ms = 0;  // 0: no sample yet
  std::uint32_t rttvar_ms = 0;
  std::uint32_t rto_ms = kMinRtoMs;
};

// The sample that a raw measurement of `s` ms contributes: an outlier far above the current
// estimate (more than 5 s and beyond srtt + 5 rttvar) is cut down, and every sample lies in
// [1, 30000].
std::uint32_t clamp_sample(const Estimate& e, std::uint32_t s) noexcept;

// Folds a raw measurement of `s` ms into the estimate (RFC 6298 smoothing).
void add_sample(Estimate& e, std::uint32_t s) noexcept;

}  // namespace driftsock::native::stream::rtt
