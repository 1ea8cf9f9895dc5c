#pragma once
// Resend selection after a retransmission time-out: walks the sent map in sequence order and
// yields every packet that is due, marking it lost on the way.

#include <cstdint>
#include <optional>

#include "driftsock/native/stream/state.hpp"

namespace driftsock::native::stream::sent_map_resend {

class NextDeadline {
 public:
  NextDeadline(StreamState& s, Duration threshold, std::optional<std::uint32_t> forced, Instant now) noexcept
      : s_(&s), threshold_(threshold), forced_(forced), now_(now) {}

  // The next due sequence number, or nothing once the map is exhausted. A packet is due when it
  // is `forced`, or when its send instant + threshold lies strictly before now; selectively
  // acknowledged and already lost packets are never due.
  std::optional<std::uint32_t> next();

 private:
  StreamState* s_;
  Duration threshold_;
  std::optional<std::uint32_t> forced_;
  Instant now_;
  std::optional<std::uint32_t> last_;
};

inline NextDeadline next_deadline(StreamState& s, Duration threshold, std::optional<std::uint32_t> forced,
                                  Instant now) noexcept {
  return NextDeadline(s, threshold, forced, now);
}

}  // namespace driftsock::native::stream::sent_map_resend
