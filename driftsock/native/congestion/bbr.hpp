#pragma once
// BBR (version 1) over packets and milliseconds, with its delivery-rate sampler. Every function
// runs under the stream lock and takes the current instant; nothing here reads a clock.

#include <cstdint>
#include <span>

#include "driftsock/native/congestion/bbr_state.hpp"

namespace driftsock::native::stream {
struct StreamState;
}

namespace driftsock::native::congestion::bbr {

inline constexpr double kDrainGain = 0.34657360010258575;
inline constexpr double kProbeBwGains[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
inline constexpr double kProbeBwCwndGain = 2.0;
inline constexpr double kPacingFactor = 0.99;
inline constexpr std::uint32_t kMinCwnd = 4;
inline constexpr std::uint32_t kInitialCwnd = 10;
inline constexpr std::uint32_t kBwWindowRounds = 10;
inline constexpr std::int64_t kMinRttWindowMs = 10000;
inline constexpr std::int64_t kProbeRttMs = 200;

// Float to 32-bit: truncates, 0 for negative (and NaN), the maximum beyond range.
std::uint32_t sat32(double v) noexcept;

// max(4, sat32(sat32(min_rtt x max_bw) x gain))
std::uint32_t bdp(const BbrState& b, double gain) noexcept;

// The acknowledgement step: `records` are the packets this acknowledgement delivered that carry a
// rate snapshot; `acked` is their count; `inflight` the packets still in flight.
void on_ack(stream::StreamState& s, std::span<const RateRecord> records, std::uint32_t acked,
            std::uint32_t inflight, Instant now);

// The restart step for a write that finds the stream idle.
void update(stream::StreamState& s, Instant now);

void enter_probe_bw(BbrState& b, Instant now);
void check_probe_rtt_done(BbrState& b, Instant now);

}  // namespace driftsock::native::congestion::bbr
