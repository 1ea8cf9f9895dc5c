/*
 * Receives datagrams while stepping over errors that merely echo an earlier send. recv_from wraps
 * a single receive in a lambda and passes it to the guarded loop, which asks is_send_echo about
 * each error and lets on_echo count, log and slow down repeats.
 */
#include "pipe/udp_recv.hpp"

#include <chrono>
#include <limits>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "rt/time.hpp"

namespace pipes::udp_recv {

driftsock::IoError io_error(const std::error_code& ec) {
  // Asio may use a system category object of its own, so both are compared. Codes from other
  // categories, such as end of file, have no system number and keep only their text.
  if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category()) {
    return driftsock::IoError::from_os(ec.value());
  }
  return driftsock::IoError(driftsock::IoKind::Other, ec.message());
}

bool is_send_echo(const driftsock::IoError& e) {
  using driftsock::IoKind;
  // 10052 is how Windows sockets report the same echo (a network reset).
  return e.kind() == IoKind::ConnectionReset || e.kind() == IoKind::ConnectionAborted ||
         e.kind() == IoKind::ConnectionRefused || e.os_code() == 10052;
}

namespace detail {

asio::awaitable<void> on_echo(std::uint32_t& count, const driftsock::IoError& e, const cli::Logger& logger) {
  // Stops at the maximum: wrapping to 0 would end the pauses.
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  cli::log::write_line(logger, cli::LogLevel::Debug, fmt::format("UDP receive: skipped send echo: {}", e.message()));
  // Equality logs this once per run of echoes, while the pause below repeats from the 256th on.
  if (count == 256) cli::log::write_line(logger, cli::LogLevel::Debug, "UDP receive: many echoes in a row, pausing");
  if (count >= 256) co_await rt::sleep(std::chrono::milliseconds(10));
}

}  // namespace detail

asio::awaitable<Result> recv_from(asio::ip::udp::socket& socket, std::span<std::uint8_t> buf, const cli::Logger& logger) {
  asio::ip::udp::endpoint from;
  auto receive = [&]() -> asio::awaitable<Result> {
    std::error_code ec;
    const std::size_t n = co_await socket.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec));
    co_return Received{n, from};
  };
  // Awaited here, not handed back, because receive and from live in this frame.
  co_return co_await guarded(receive, logger);
}

}  // namespace pipes::udp_recv
