#pragma once
// The awaitable form of the transmission operation, for callers that wait for each datagram in
// turn (the send step). Completes with true when the socket accepted the datagram.

#include <asio/awaitable.hpp>

#include "driftsock/native/tx_err.hpp"

namespace driftsock::native::tx_err {

asio::awaitable<bool> send(PacketBuf bytes, SocketAddr dest, std::shared_ptr<UdpSocket> sock, const char* label);

}  // namespace driftsock::native::tx_err
