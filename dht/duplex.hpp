#pragma once
// A boxed duplex byte stream: what the pipes read and write, whatever carries the bytes (a tunnel
// stream, a local TCP connection, an in-memory pipe in tests).
//
// One read and one write may be outstanding at the same time, from different tasks; two reads
// (or two writes) may not. Every operation honours per-operation cancellation and then ends with
// the error cancelled() (never an exception): a cancelled read has taken nothing (bytes it had
// already taken are reported instead), and a cancelled write has taken either nothing or what it
// reports.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "driftsock/error.hpp"

namespace dht {

class Duplex {
 public:
  template <class T>
  using Result = std::expected<T, driftsock::IoError>;

  virtual ~Duplex() = default;
  // Bytes into `out`; 0 at the end of the stream (or when `out` is empty).
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
  // What a read would give without waiting: bytes, the end (0) or an error; nothing when it would
  // have to wait, or when the stream cannot tell without starting a read.
  virtual std::optional<Result<std::size_t>> try_read_some(std::span<std::uint8_t> out) {
    (void)out;
    return std::nullopt;
  }
  // Takes a prefix of `data` and reports its length; 0 only for empty `data`.
  virtual asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) = 0;
  // Takes a prefix of the buffers' bytes, in their order, and reports its length. A stream
  // without a native vectored write (the default) writes the first non-empty buffer alone, as
  // write_some would; every buffer empty (or none): 0, nothing written.
  virtual asio::awaitable<Result<std::size_t>> write_vectored(std::span<const std::span<const std::uint8_t>> buffers);
  // Whether write_vectored can take bytes of several buffers in one call.
  virtual bool is_write_vectored() const { return false; }
  // Waits until what was written has been delivered, where the stream can tell.
  virtual asio::awaitable<Result<void>> flush() = 0;
  // Ends the sending direction; the peer's reads see the end of the stream.
  virtual asio::awaitable<Result<void>> shutdown() = 0;
  // Whether flush() does anything: a stream that delivers on its own says no, and writers skip
  // their flushes.
  virtual bool needs_flush() const { return true; }
  // Where the stream's own I/O completes without a hand-off between threads (a tunnel stream:
  // its Drift socket's lane); none when every executor serves it alike. Work that moves this
  // stream's data belongs there.
  virtual asio::any_io_executor data_executor() const { return {}; }
  // Has `ex`'s context serve the stream's I/O from now on; call it only while no operation is
  // under way. False when the stream cannot move (nothing changed then).
  virtual bool move_to(const asio::any_io_executor& ex) {
    (void)ex;
    return false;
  }
};

using BoxedDuplex = std::unique_ptr<Duplex>;

// The error of an operation that was cancelled.
inline driftsock::IoError cancelled() { return driftsock::errors::aborted(); }
inline bool is_cancelled(const driftsock::IoError& e) {
  return e.kind() == driftsock::IoKind::Interrupted && e.message() == driftsock::errors::kAborted;
}
template <class T>
bool is_cancelled(const Duplex::Result<T>& r) {
  return !r && is_cancelled(r.error());
}

// Whether two executors run on one execution context (false when either is empty).
bool same_context(const asio::any_io_executor& a, const asio::any_io_executor& b);

// Writes all of `data`; a write that takes nothing is the error WriteZero ("write zero").
asio::awaitable<Duplex::Result<void>> write_all(Duplex& stream, std::span<const std::uint8_t> data);

}  // namespace dht
