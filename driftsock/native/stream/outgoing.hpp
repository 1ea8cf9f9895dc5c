#pragma once
// Staging built datagrams for the processor task: the write path, shutdown and the adapter's drop
// put packets on the send queue here and wake the processor; only the processor's send step takes
// them off again.

#include <cstdint>
#include <span>

#include "driftsock/native/addr.hpp"
#include "driftsock/native/packet_buf.hpp"
#include "driftsock/native/stream/ring.hpp"
#include "driftsock/native/stream/state.hpp"

namespace driftsock::native::stream::outgoing {

// One built datagram and its sequence number.
struct Outgoing {
  std::uint32_t seq = 0;
  PacketBuf datagram;
};

// Under the stream lock: appends the batch, in order, to the send queue with destination `dest`
// (0.0.0.0:0 while the stream has no peer) and wakes the processor with a Kick on its command
// channel, unless `kick` is false (the caller then wakes the processor itself).
void queue_for_send(StreamState& s, std::span<Outgoing> batch, const SocketAddr& dest, bool kick = true);

// Replaces the destination `from` by `to` in every queued packet, in queue order.
void readdress_queued(Ring<QueuedPacket>& queue, const SocketAddr& from, const SocketAddr& to);

}  // namespace driftsock::native::stream::outgoing
