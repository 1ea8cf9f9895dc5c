#pragma once
// The stream tag demultiplexer of a server that shares a TCP and a UDP service under one key:
// each tunnel stream starts with one byte saying which service it is for (1 TCP, 2 UDP). The tag
// must arrive within 30 s; then the rest of the stream goes to the matching handler.

#include <chrono>
#include <cstdint>
#include <functional>

#include <asio/awaitable.hpp>

#include "console/console.hpp"
#include "dht/duplex.hpp"

namespace pipes::mux {

inline constexpr std::uint8_t TAG_TCP = 1;
inline constexpr std::uint8_t TAG_UDP = 2;
inline constexpr std::chrono::seconds TAG_WAIT{30};

// Takes the stream and gives the work that serves it.
using Handler = std::move_only_function<asio::awaitable<void>(dht::BoxedDuplex)>;

// Reads the tag (exactly one byte; nothing is written) and awaits the matching handler: success
// once it has finished. A missing, early-ended, failed or unknown tag drops the stream and is the
// error: "no stream tag", "early eof", the stream's own error, "unknown stream tag 0x{:02x}".
asio::awaitable<dht::Duplex::Result<void>> accept_tagged(cli::Logger logger, dht::BoxedDuplex stream, Handler tcp,
                                                         Handler udp);

}  // namespace pipes::mux
