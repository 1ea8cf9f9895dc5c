#pragma once
// The retransmission time-out: an expiry with packets in flight is a loss episode (mark, cut the
// window, back the timer off); the seventh in a row without an acknowledgement fails the stream.

#include <cstdint>

#include "driftsock/native/stream/ring.hpp"
#include "driftsock/native/stream/state.hpp"

namespace driftsock::native::stream::rto {

inline constexpr std::uint32_t kMaxTimeouts = 6;  // the 7th consecutive expiry fails the stream
inline constexpr Duration kDisarmed = std::chrono::seconds(86400);

struct RtoOutcome {
  enum class Kind : std::uint8_t {
    Idle,         // nothing in flight: re-arm at now + `rearm` (in effect disarmed)
    LossEpisode,  // packets were marked for resending: re-arm at now + `rearm` (two time-outs)
    Failed,       // the stream failed: do not re-arm; complete `failed_writes`, then `end_stream`
  };
  Kind kind = Kind::Idle;
  Duration rearm = kDisarmed;
  Ring<WriteWaiter> failed_writes;
};

// Under the stream lock, on expiry of the time-out timer at `now`. In every case but a failure
// the caller also re-arms its pacing timer at now, so that the resends go out first.
RtoOutcome on_timeout(StreamState& s, Instant now);

// After the lock is released: completes every failed write with the time-out error.
void complete_failed_writes(Ring<WriteWaiter>& writes);

// Under the stream lock again, after a failure: reports it, disconnects the stream, gives the
// reader its end marker and fires the end signal. `closing` and `age_ms` come from the processor.
void end_stream(StreamState& s, Instant now, bool closing, std::int64_t age_ms);

}  // namespace driftsock::native::stream::rto
