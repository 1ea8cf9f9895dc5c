#pragma once
// Moving a listening stream (one that waits for its first packet behind a firewall hook) to
// another socket when the peer is reached through that socket.

#include <cstdint>
#include <expected>
#include <memory>

#include "driftsock/error.hpp"
#include "driftsock/native/addr.hpp"
#include "driftsock/native/socket_handle.hpp"

namespace driftsock::native::stream {
class DriftStream;
}

namespace driftsock::native::stream::upgrade {

std::expected<void, IoError> move_to_socket(DriftStream& h, const DriftSocket& target, std::uint32_t remote_id,
                                            const SocketAddr& remote_addr, std::shared_ptr<UdpSocket> udp);

}  // namespace driftsock::native::stream::upgrade
