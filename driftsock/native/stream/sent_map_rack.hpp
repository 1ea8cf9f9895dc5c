#pragma once
// Time-based loss detection (RACK): every delivery updates a record of the most recent delivery,
// and a pass over the packets in flight marks as lost each one sent before that delivery that has
// waited longer than its round trip plus a reordering window.

#include <cstdint>
#include <optional>
#include <span>

#include "driftsock/native/stream/state.hpp"

namespace driftsock::native::stream::sent_map_rack {

struct LossOutcome {
  std::uint32_t lost = 0;        // packets newly marked lost
  std::optional<Duration> timer;  // until the earliest deadline of an examined packet not yet lost
  bool entered_recovery = false;  // this pass started loss recovery
};

// One delivered (cumulatively or selectively acknowledged) packet: `d` and `us` (whole microseconds) measure the time
// from its send instant to now.
void on_delivered(StreamState& s, std::uint32_t seq, std::uint32_t transmissions, Instant send_time,
                  Duration d, std::uint32_t us) noexcept;

// The reordering window in microseconds.
std::uint32_t reo_wnd_us(const StreamState& s) noexcept;

// The loss-detection pass.
LossOutcome mark_lost(StreamState& s, Instant now);

// The loss reaction to newly lost packets: the first loss while open starts loss recovery.
void on_lost(StreamState& s, std::span<const std::uint32_t> lost) noexcept;

// Removes a packet from the send-order index.
void unindex(StreamState& s, Instant send_time, std::uint32_t seq);

}  // namespace driftsock::native::stream::sent_map_rack
