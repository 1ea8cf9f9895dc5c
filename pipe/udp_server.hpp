#pragma once
// The server's UDP relay for one tunnel stream: framed datagrams from the stream go to the local
// UDP service from a socket of the relay's own, and the service's answers go back framed. The
// socket is connected to the service, so only the service's datagrams are taken.

#include <asio/awaitable.hpp>

#include "console/console.hpp"
#include "dht/duplex.hpp"
#include "pipe/piper.hpp"

namespace pipes::udp_server {

inline constexpr std::size_t STREAM_READ_BYTES = 16384;

// Runs until the stream ends or fails, or the socket fails; then shuts the stream's sending side
// down. Failed sends to the service are logged and skipped.
asio::awaitable<void> run(cli::Logger logger, LocalTarget target, BoxedDuplex stream);

}  // namespace pipes::udp_server
