/*
 * Reads a single byte from a new stream under a time limit and lets it choose which of two
 * handlers takes the stream over. Every other outcome ends in one shared path that logs, drops the
 * stream and returns the error.
 */
#include "pipe/mux.hpp"

#include <array>

#include <fmt/format.h>

#include "rt/time.hpp"

namespace pipes::mux {

namespace {

using driftsock::IoError;
using driftsock::IoKind;
using Result = dht::Duplex::Result<void>;

asio::awaitable<dht::Duplex::Result<std::size_t>> read_tag(dht::Duplex& stream, std::array<std::uint8_t, 1>& byte) {
  co_return co_await stream.read_some(byte);
}

}  // namespace

asio::awaitable<Result> accept_tagged(cli::Logger logger, dht::BoxedDuplex stream, Handler tcp, Handler udp) {
  std::array<std::uint8_t, 1> byte{};
  auto read = read_tag(*stream, byte);
  auto got = co_await rt::timeout(TAG_WAIT, std::move(read));
  std::optional<IoError> error;
  // Three layers are peeled in order: no value means the time ran out, then the read's own error,
  // then its byte count.
  if (!got) {
    error = IoError(IoKind::TimedOut, "no stream tag");
  } else if (!*got) {
    error = got->error();
  } else if (**got == 0) {
    error = IoError(IoKind::UnexpectedEof, "early eof");
  } else if (byte[0] == TAG_TCP || byte[0] == TAG_UDP) {
    const bool is_tcp = byte[0] == TAG_TCP;
    cli::log::write_line(logger, cli::LogLevel::Debug, fmt::format("Tagged {} connection", is_tcp ? "TCP" : "UDP"));
    Handler chosen = std::move(is_tcp ? tcp : udp);
    // The other handler is dropped without being called.
    (is_tcp ? udp : tcp) = nullptr;
    // `chosen` stays in this frame until the handler's coroutine ends, so state it captured
    // remains valid throughout.
    co_await chosen(std::move(stream));
    co_return Result{};
  } else {
    // A first byte of 3 gives "unknown stream tag 0x03".
    error = IoError(IoKind::InvalidData, fmt::format("unknown stream tag 0x{:02x}", byte[0]));
  }
  cli::log::write_line(logger, cli::LogLevel::Warn, fmt::format("Connection dropped: {}", error->message()));
  stream.reset();
  co_return std::unexpected(*error);
}

}  // namespace pipes::mux
