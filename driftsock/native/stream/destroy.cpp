/*
 * Builds the packet that tells the peer this stream is given up; a stream that fails the opening
 * check returns nothing and keeps `destroy_sent` unchanged.
 */
#include "driftsock/native/stream/destroy.hpp"

#include "driftsock/native/header.hpp"

namespace driftsock::native::stream {

std::optional<BuiltDestroy> build_destroy(StreamState& s) {
  if (!s.connected || !s.udp_socket || !s.remote_addr) return std::nullopt;
  s.destroy_sent = true;
  header::PacketHeader h;
  h.flags = header::DESTROY;
  h.stream_id = s.remote_id;
  h.window = 0;
  h.seq = s.next_seq;
  h.ack = s.recv_next;
  return BuiltDestroy{header::build_bare(h), *s.remote_addr, s.udp_socket};
}

}  // namespace driftsock::native::stream
