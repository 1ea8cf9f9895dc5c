#pragma once
// The byte stream of one HTTP connection, as the connection loop, the body reader and the
// response writer see it: a TCP connection in the program, an in-memory pipe in tests. One task
// uses it at a time. Every operation honours per-operation cancellation (a cancelled read takes
// nothing).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "rt/clock.hpp"

namespace filemanager {

// The kinds of I/O failure that callers tell apart.
enum class IoKind : std::uint8_t {
  InvalidData,    // a framing error of a request body
  UnexpectedEof,  // the stream (or a file) ended early
  TimedOut,       // an idle limit ran out
  WriteZero,      // a write took nothing
  Other,          // anything the system reported
};

struct IoError {
  IoError() = default;
  IoError(IoKind k, std::string m) : kind(k), message(std::move(m)) {}

  IoKind kind = IoKind::Other;
  std::string message;

  static IoError from(std::error_code ec) { return {IoKind::Other, ec.message()}; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

class Stream {
 public:
  virtual ~Stream() = default;
  // Waits until a byte can be read without taking it: 1, or 0 when the peer has ended its side.
  virtual asio::awaitable<IoResult<std::size_t>> peek() = 0;
  // Bytes into `out`; 0 at the end of the stream.
  virtual asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
  // Takes a prefix of `data` and reports its length.
  virtual asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data) = 0;
  // Ends the sending direction (errors ignored).
  virtual void shutdown_send() = 0;
  // Turns the delay of small segments off where the stream has one (errors ignored).
  virtual void set_no_delay() {}
  // Where the stream is a socket: a write waits once more than `bytes` of what was written have
  // not been sent yet (errors ignored). What the kernel holds for a peer that reads nothing then
  // stays that small, instead of growing with the send buffer for a minute or more.
  virtual void limit_unsent(std::size_t /*bytes*/) {}
};

using StreamPtr = std::unique_ptr<Stream>;

StreamPtr tcp_stream(asio::ip::tcp::socket socket);

// `s` with a limit on every write: a write that takes no byte within `limit` fails as TimedOut.
// The peer stopped reading, so the stream is then broken: every later operation fails at once,
// and the connection ends without waiting for anything more from that peer.
StreamPtr with_write_timeout(StreamPtr s, rt::Duration limit);

// Writes all of `data`; a write that takes nothing fails with WriteZero.
asio::awaitable<IoResult<void>> write_all(Stream& s, std::span<const std::uint8_t> data);
asio::awaitable<IoResult<void>> write_all(Stream& s, std::string_view data);

}  // namespace filemanager
