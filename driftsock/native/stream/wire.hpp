#pragma once
// Hands a control packet (ACK, SACK, WINDOW_PROBE, MESSAGE) to the stream's socket without going
// through the send queue: transmitted once, detached, with the label "raw". Without a socket or a
// remote address the packet is dropped.

#include "driftsock/native/packet_buf.hpp"

namespace driftsock::native::stream {
struct StreamState;
}

namespace driftsock::native::stream::wire {

void send_raw(StreamState& s, PacketBuf bytes);

}  // namespace driftsock::native::stream::wire
