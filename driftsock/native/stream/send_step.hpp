#pragma once
// One send step of a stream: under the stream lock it decides which packets may leave now and in
// which order (retransmissions first, then new packets from the send queue, then a zero-window
// probe when the peer's window is shut), books them as sent, and returns them with the timers to
// arm. `kick` runs a step from the processor task and transmits its datagrams in order.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "driftsock/native/addr.hpp"
#include "driftsock/native/packet_buf.hpp"
#include "driftsock/native/stream/processor_timers.hpp"
#include "driftsock/native/stream/state.hpp"
#include "driftsock/native/stream/transmit.hpp"

namespace driftsock::native::stream::send_step {

using OutgoingDatagram = transmit::Datagram;

// What one step hands back. The processor keeps one and reuses it for every step, so that steps
// in steady state allocate nothing.
struct SendStepOutput {
  std::vector<OutgoingDatagram> datagrams;   // in transmission order
  std::optional<PacketBuf> window_probe;     // a WINDOW_PROBE to send at once to `probe_dest`
  SocketAddr probe_dest;
  std::optional<Duration> pacing_delay;      // the step stopped because the pacer was not ready
  std::optional<Duration> rto_arm;           // the step put the first packet in flight
  std::optional<Duration> window_probe_timer;
  std::shared_ptr<UdpSocket> socket;
  std::uint32_t sent_new = 0;
  std::uint32_t sent_rtx = 0;

  void clear() noexcept;
};

// The step on a locked state at `now`.
void run_locked(StreamState& s, Instant now, SendStepOutput& out);

// Puts a packet into the sent map under its number, replacing (and unbooking) an older record:
// the step's bookkeeping of a packet leaving for the first time.
void book(StreamState& s, std::uint32_t seq, SentPacket rec);
// Takes the stream lock for the step.
void run(StreamCell& cell, Instant now, SendStepOutput& out);

// The views a step handed out are no longer used: packets given up meanwhile may go.
void done_transmitting(StreamState& s) noexcept;

// A write that finds the stream idle (nothing in flight, lost or being sent, a few packets
// queued) runs the step itself and sends under the lock, in order, instead of waking the
// processor first: a request-response exchange then waits for no thread hand-off on the way
// out. Leaves `rto_owed` for the processor when the step put the first packet in flight. False
// when the stream was not idle and nothing happened.
bool send_inline(StreamState& s, Instant now);

// Whether the stream still has something to send or to wait for: queued packets, lost packets,
// or packets in flight (unless this side has destroyed the stream).
bool more_work(const StreamState& s) noexcept;
// Closing and idle: nothing queued, nothing lost, nothing in flight unless DESTROY was built.
inline bool idle(const StreamState& s) noexcept { return !more_work(s); }

// Runs a step, transmits its datagrams one after the other (label "stream"), arms the timers
// it asks for and re-arms the pacing timer. True when the stream is closing and has nothing left
// to do: the processor then ends.
asio::awaitable<bool> kick(const SharedState& state, ProcessorTimers& timers, bool closing, SendStepOutput& out);

}  // namespace driftsock::native::stream::send_step
