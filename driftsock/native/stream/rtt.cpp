/*
 * Folds each measured round trip into a running mean and deviation with integer arithmetic,
 * limiting the sample first so that one stray value cannot swamp them.
 */
#include "driftsock/native/stream/rtt.hpp"

#include <algorithm>
#include <limits>

namespace driftsock::native::stream::rtt {

std::uint32_t clamp_sample(const Estimate& e, std::uint32_t s) noexcept {
  const std::uint64_t wide = std::uint64_t{e.srtt_us} + 5 * std::uint64_t{e.rttvar_us};
  const std::uint64_t limit = std::min<std::uint64_t>(wide, std::numeric_limits<std::uint32_t>::max());
  std::uint64_t sample = s;
  // With srtt 100 ms and rttvar 20 ms the limit is 200 ms: a 6 s sample becomes 200 ms, but a 4 s
  // one passes unchanged.
  if (e.srtt_us != 0 && s > kOutlierUs && s > limit) sample = std::min<std::uint64_t>(limit, kMaxSampleUs);
  // The floor of 1 keeps srtt_us from returning to 0, which means no sample yet.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(sample, 1, kMaxSampleUs));
}

void add_sample(Estimate& e, std::uint32_t s) noexcept {
  const std::uint32_t sample = clamp_sample(e, s);
  if (e.srtt_us == 0) {
    e.srtt_us = sample;
    e.rttvar_us = sample / 2;
  } else {
    const std::uint32_t diff = e.srtt_us > sample ? e.srtt_us - sample : sample - e.srtt_us;
    e.rttvar_us = static_cast<std::uint32_t>((3 * std::uint64_t{e.rttvar_us} + diff) / 4);
    e.srtt_us = static_cast<std::uint32_t>((7 * std::uint64_t{e.srtt_us} + sample) / 8);
  }
  const std::uint64_t rto_us = std::uint64_t{e.srtt_us} + 4 * std::uint64_t{e.rttvar_us};
  const std::uint64_t rto = (rto_us + 999) / 1000;
  e.rto_ms = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rto, kMinRtoMs, kMaxRtoMs));
}

}  // namespace driftsock::native::stream::rtt
