#pragma once
// The processor's handling of one received packet: the header check, the firewall hook on the
// first packet of a listening stream, the path hook for other sources, window probes, the
// acknowledgements and the timers they move, in-order delivery through the reorder buffer, the
// peer's END and DESTROY, and whether the send step runs or the processor ends. Synchronous: what
// needs the socket (the ACK, a DESTROY) comes back to the processor to transmit.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "driftsock/native/packet_buf.hpp"
#include "driftsock/native/stream/destroy.hpp"
#include "driftsock/native/stream/incoming.hpp"
#include "driftsock/native/stream/processor_timers.hpp"
#include "driftsock/native/stream/state.hpp"
#include "driftsock/native/stream_table.hpp"

namespace driftsock::native::stream::intake {

// Out-of-order packets are held only within this many sequence numbers of `recv_next`, and no
// more than this many at once: the receive window divided by kReorderSlot, at least kReorderMin.
// A peer therefore cannot grow the reorder buffer with tiny or empty packets, and held numbers
// always stay close enough together for wrapping order.
inline constexpr std::uint32_t kReorderSlot = 1024;
inline constexpr std::uint32_t kReorderMin = 64;
std::uint32_t reorder_limit(const StreamState& s) noexcept;

// In-order data is taken even when the window is shut (a peer may have sent it under an older,
// larger window), but not without limit: a peer that ignores the window entirely finds its data
// dropped, unacknowledged, once twice the window cap (and a little more) waits unread. The same
// bound holds for the buffer memory the unread data keeps (`held` is the new packet's), so that
// tiny packets cannot hold a whole buffer block per payload byte without limit.
inline constexpr std::uint64_t kInOrderSlack = 65536;
bool in_order_room(const StreamState& s, std::uint64_t n, std::uint64_t held) noexcept;

// What the intake keeps between packets: the processor's share of the state, its timers and
// closing flag, the rate limit of the END-wait line, and scratch space reused for every packet.
struct IntakeContext {
  SharedState state;
  std::uint32_t local_id = 0;
  ProcessorTimers* timers = nullptr;
  bool closing = false;
  std::uint64_t backlog = 0;  // packet messages queued behind the current one (diagnostics)
  std::optional<Instant> endwait_logged;
  std::vector<Delivery> ready;
  std::vector<incoming::SackRange> ranges;
  // What the application is owed from the packets handled so far, handed over once per batch
  // (`hand_over`), so that a reader or writer is woken once for many packets: in-order data for
  // the reader, the one-shots of finished writes, and the parked writer.
  std::vector<Delivery> owed_data;
  std::vector<OneshotTx<WriteResult>> owed_writes;
  std::optional<Waker> owed_writer;
};

// Hands over what `ctx` owes the application (see IntakeContext); data that no reader takes any
// more frees its share of the window at `now`.
void hand_over(IntakeContext& ctx, Instant now);

struct IntakeResult {
  enum class Next : std::uint8_t {
    Continue,  // nothing more for this packet
    Kick,      // run the send step (and end when it reports the stream closing and idle)
    End,       // the processor ends (after sending `destroy`, when present)
  };
  Next next = Next::Continue;
  // The packet asks for an acknowledgement. The processor builds it from the state when it
  // sends it, so that packets handled back to back are answered by one ACK that covers them
  // all, sent as soon as no further packet is waiting.
  bool ack = false;
  // A DESTROY for data that arrived after the application dropped the stream (label "closed").
  std::optional<BuiltDestroy> destroy;
};

// Handles one packet message at `now`; the message's bytes are consumed.
IntakeResult on_packet(IntakeContext& ctx, PacketMsg& msg, Instant now);

}  // namespace driftsock::native::stream::intake
