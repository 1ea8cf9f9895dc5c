#pragma once

#include <chrono>
#include <cstdint>

namespace cli {

// A non-negative span of time with the full range of 64-bit seconds (a std::chrono count of
// nanoseconds would stop at about 292 years, and option values may go far beyond).
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below one billion

  friend bool operator==(const Duration&, const Duration&) = default;

  // The same span in nanoseconds, capped at the largest count std::chrono can hold.
  std::chrono::nanoseconds saturated() const {
    constexpr std::uint64_t max_secs = INT64_MAX / 1'000'000'000;
    if (secs > max_secs) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
  }
};

}  // namespace cli
