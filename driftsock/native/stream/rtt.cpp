#include "driftsock/native/stream/rtt.hpp"

#include <algorithm>
#include <limits>

namespace driftsock::native::stream::rtt {

std::uint32_t clamp_sample(const Estimate& e, std::uint32_t s) noexcept {
  const std::uint64_t wide = std::uint64_t{e.srtt_ms} + 5 * std::uint64_t{e.rttvar_ms};
  const std::uint64_t limit = std::min<std::uint64_t>(wide, std::numeric_limits<std::uint32_t>::max());
  std::uint64_t sample = s;
  if (e.srtt_ms != 0 && s > 5000 && s > limit) sample = std::min<std::uint64_t>(limit, kMaxSampleMs);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(sample, 1, kMaxSampleMs));
}

void add_sample(Estimate& e, std::uint32_t s) noexcept {
  const std::uint32_t sample = clamp_sample(e, s);
  if (e.srtt_ms == 0) {
    e.srtt_ms = sample;
    e.rttvar_ms = sample / 2;
  } else {
    const std::uint32_t diff = e.srtt_ms > sample ? e.srtt_ms - sample : sample - e.srtt_ms;
    e.rttvar_ms = static_cast<std::uint32_t>((3 * std::uint64_t{e.rttvar_ms} + diff) / 4);
    e.srtt_ms = static_cast<std::uint32_t>((7 * std::uint64_t{e.srtt_ms} + sample) / 8);
  }
  const std::uint64_t rto = std::uint64_t{e.srtt_ms} + 4 * std::uint64_t{e.rttvar_ms};
  e.rto_ms = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rto, kMinRtoMs, kMaxRtoMs));
}

}  // namespace driftsock::native::stream::rtt
