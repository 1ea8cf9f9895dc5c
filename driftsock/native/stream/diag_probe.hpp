#pragma once
// The arithmetic behind the diagnostic lines' percentiles: the power-of-two histogram of packet
// processing times and the sorted queue-delay samples. The DRIFT_DIAG flags themselves are read
// by `diag_probe::read_drift_diag` (fix.hpp).

#include <array>
#include <bit>
#include <cstdint>
#include <span>

#include "driftsock/native/stream/fix.hpp"

namespace driftsock::native::stream::diag_probe {

inline constexpr std::size_t kHistBuckets = 25;
using Histogram = std::array<std::uint32_t, kHistBuckets>;

// The bucket of a sample v: the index of the highest set bit of v + 1, at most 24 (0 for v = 0).
constexpr std::size_t hist_bucket(std::uint64_t v) noexcept {
  const std::uint64_t x = v == UINT64_MAX ? v : v + 1;
  const auto b = static_cast<std::size_t>(std::bit_width(x) - 1);
  return b < kHistBuckets - 1 ? b : kHistBuckets - 1;
}

// The p-th percentile of n samples counted in `hist`: 2^(i+1) - 1 for the first bucket i whose
// running count c has c x 100 >= n x p; 0 when no bucket gets there.
constexpr std::uint64_t percentile_bound(const Histogram& hist, std::uint64_t n, std::uint32_t p) noexcept {
  const unsigned __int128 need = static_cast<unsigned __int128>(n) * p;
  unsigned __int128 c = 0;
  for (std::size_t i = 0; i < kHistBuckets; ++i) {
    c += hist[i];
    if (c * 100 >= need) return (std::uint64_t{1} << (i + 1)) - 1;
  }
  return 0;
}

struct DelayPercentiles {
  std::uint64_t p50 = 0;
  std::uint64_t p90 = 0;
  std::uint64_t max = 0;
};

// Sorts `samples` in place and reads the median, the 90th percentile and the largest: the
// samples at index min(n / 2, n - 1), min(n x 90 / 100, n - 1) and n - 1; all 0 without samples.
DelayPercentiles delay_percentiles(std::span<std::uint32_t> samples);

}  // namespace driftsock::native::stream::diag_probe
