#pragma once
// The synchronous half of a datagram transmission for the processor's hot path: one
// non-blocking send, counted and reported like every transmission. Only a socket that would
// block leaves the rest to the waiting transmission (`native::tx_err::send`).

#include <memory>
#include <span>

#include "driftsock/native/addr.hpp"
#include "driftsock/native/packet_buf.hpp"

namespace driftsock::native {
class UdpSocket;
}

namespace driftsock::native::stream::transmit {

// A datagram on its way out: a view of the stored packet, which stays put until it is sent
// (see `StreamState::transmitting`).
struct Datagram {
  std::span<const std::uint8_t> bytes;
  SocketAddr dest;
};

// True when the datagram was sent or failed for good (counted either way); false when the socket
// would block and nothing happened yet.
bool send_now(UdpSocket& sock, std::span<const std::uint8_t> bytes, const SocketAddr& dest, const char* label);

// Sends the datagrams in order without waiting. Runs of datagrams to one destination with the same
// length (the last of a run may be shorter) leave in one system call with UDP segmentation
// offload where the system has it; the peer receives the same datagrams either way. Returns how
// many datagrams are done (sent, or failed for good and counted); the rest found the socket full.
std::size_t send_batch(UdpSocket& sock, std::span<Datagram> datagrams, const char* label);

// Sends now when possible, else hands the datagram to a detached transmission that waits for the
// socket. Never waits itself.
void send_or_detach(const std::shared_ptr<UdpSocket>& sock, PacketBuf bytes, const SocketAddr& dest,
                    const char* label);

}  // namespace driftsock::native::stream::transmit
