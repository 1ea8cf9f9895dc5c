#pragma once
// The acknowledgement side of incoming packets: retires what the peer acknowledged, samples the
// round trip, completes writes, runs loss detection and feeds the congestion controller.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "driftsock/native/stream/state.hpp"

namespace driftsock::native::stream::incoming {

// One selective-acknowledgement range: [start, end), end exclusive.
struct SackRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

struct AckOutcome {
  std::vector<OneshotTx<WriteResult>> completed;  // fire each with success once unlocked
  bool progress = false;                          // delivered data reached the congestion controller
  std::optional<Duration> loss_timer;              // earliest loss-detection deadline
  // For the recovery diagnostics: the window and loss state on entry, whether loss detection
  // started recovery, and the highest sequence number that reached the congestion controller.
  std::uint32_t cwnd_on_entry = 0;
  std::uint8_t ca_state_on_entry = 1;
  bool entered_recovery = false;
  std::optional<std::uint32_t> highest_sampled;
};

// Under the stream lock: processes the cumulative acknowledgement `ack` and the SACK ranges of
// one packet at `now`.
AckOutcome on_packet(StreamState& s, std::uint32_t ack, std::span<const SackRange> ranges, Instant now);

// Under the stream lock: the parked writer's waker when there is room for it now (wake it once
// the lock is released), else nothing.
std::optional<Waker> write_room(StreamState& s);

// Whole microseconds from `from` to `to`: 0 when `to` is not later, capped at 4294967295.
std::uint32_t whole_us(Instant from, Instant to) noexcept;

// Folds one round-trip measurement of `us` microseconds into srtt, rttvar and the time-out.
void rtt_sample(StreamState& s, std::uint32_t us) noexcept;

}  // namespace driftsock::native::stream::incoming
