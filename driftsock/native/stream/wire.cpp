/*
 * Passes a packet to the detached send together with a share of the stream's socket, which stays
 * alive until that send ends.
 */
#include "driftsock/native/stream/wire.hpp"

#include "driftsock/native/stream/state.hpp"
#include "driftsock/native/tx_err.hpp"

namespace driftsock::native::stream::wire {

void send_raw(StreamState& s, PacketBuf bytes) {
  if (!s.udp_socket || !s.remote_addr) return;
  tx_err::send_detached(std::move(bytes), *s.remote_addr, s.udp_socket, "raw");
}

}  // namespace driftsock::native::stream::wire
