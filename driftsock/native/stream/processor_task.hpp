#pragma once
// The one task per attached stream that does all of its protocol work: it alone takes the
// stream's packets, runs the send step, serves the four timers (retransmission time-out, pacing,
// window probe, loss detection) and ends the stream. Everyone else changes the stream state under
// its lock and wakes the task with a `StreamCommand`.

#include <cstdint>
#include <expected>

#include "driftsock/error.hpp"
#include "driftsock/native/socket_handle.hpp"
#include "driftsock/native/stream/state.hpp"
#include "rt/channel.hpp"

namespace driftsock::native::stream {
class DriftStream;
}

namespace driftsock::native::stream::processor_task {

using CommandReceiver = rt::UnboundedReceiver<StreamCommand>;

// Starts the stream's processor on the socket's runtime; once per stream ("processor already
// started" afterwards). The task handle is stored in the stream handle.
std::expected<void, IoError> start(DriftStream& h, const DriftSocket& s, CommandReceiver commands);

// Sends a Kick; false when the processor has ended (nothing else happens then).
inline bool send_kick(const UnboundedTx<StreamCommand>& tx) { return tx.send(StreamCommand::Kick); }

// A direct line to a running processor: a Kick through it wakes the task at once, without the
// hop through its command channel. The write path of the byte-stream adapter uses it.
class Doorbell;
void kick(Doorbell& bell) noexcept;
// The doorbell of the processor running for this stream state, if one runs.
std::shared_ptr<Doorbell> doorbell_of(const StreamCell* state);

}  // namespace driftsock::native::stream::processor_task
