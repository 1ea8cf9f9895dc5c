#pragma once
// The DESTROY packet this side sends when it gives a stream up: a bare header with window 0,
// `seq` = `next_seq` (not advanced) and `ack` = `recv_next`. Built only for a connected stream
// that has its socket and its peer's address; building it marks the stream as destroyed.

#include <memory>
#include <optional>

#include "driftsock/native/addr.hpp"
#include "driftsock/native/packet_buf.hpp"
#include "driftsock/native/stream/state.hpp"

namespace driftsock::native::stream {

struct BuiltDestroy {
  PacketBuf datagram;
  SocketAddr dest;
  std::shared_ptr<UdpSocket> socket;
};

// Under the stream lock.
std::optional<BuiltDestroy> build_destroy(StreamState& s);

}  // namespace driftsock::native::stream
