#pragma once
// The receive guard of every loop that reads a local UDP socket: errors that only echo an earlier
// send (the peer's port was closed) are skipped, so they do not end the loop. A run of 256 or more
// echoes in one call pauses 10 ms before each further receive, so a socket that produces nothing
// but echoes is no busy loop.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "console/console.hpp"
#include "driftsock/error.hpp"

namespace pipes::udp_recv {

using Received = std::pair<std::size_t, asio::ip::udp::endpoint>;
using Result = std::expected<Received, driftsock::IoError>;

// The I/O error of an Asio error code (system codes keep their number).
driftsock::IoError io_error(const std::error_code& ec);
// Whether a receive error only echoes an earlier send. On Linux a send to a closed port comes
// back as a refused connection.
bool is_send_echo(const driftsock::IoError& e);

namespace detail {
// One echo of a call: logs it, and pauses from the 256th on. `count` is the call's counter.
asio::awaitable<void> on_echo(std::uint32_t& count, const driftsock::IoError& e, const cli::Logger& logger);
}  // namespace detail

// The guard around any receive: `receive()` gives one Result per call.
template <class Receive>
asio::awaitable<Result> guarded(Receive&& receive, const cli::Logger& logger) {
  std::uint32_t count = 0;
  for (;;) {
    Result r = co_await receive();
    if (r || !is_send_echo(r.error())) co_return r;
    co_await detail::on_echo(count, r.error(), logger);
  }
}

// One datagram into `buf` (callers pass 65536 bytes, so a datagram is never cut): its length and
// sender.
asio::awaitable<Result> recv_from(asio::ip::udp::socket& socket, std::span<std::uint8_t> buf, const cli::Logger& logger);

}  // namespace pipes::udp_recv
