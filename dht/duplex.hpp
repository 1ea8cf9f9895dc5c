#pragma once
// A boxed duplex byte stream: what the pipes read and write, whatever carries the bytes (a tunnel
// stream, a local TCP connection, an in-memory pipe in tests).
//
// One read and one write may be outstanding at the same time, from different tasks; two reads
// (or two writes) may not. Every operation honours per-operation cancellation: a cancelled read
// loses no bytes, and a cancelled write has taken either nothing or what it reports later.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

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
  // Takes a prefix of `data` and reports its length; 0 only for empty `data`.
  virtual asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) = 0;
  // Waits until what was written has been delivered, where the stream can tell.
  virtual asio::awaitable<Result<void>> flush() = 0;
  // Ends the sending direction; the peer's reads see the end of the stream.
  virtual asio::awaitable<Result<void>> shutdown() = 0;
  // Whether flush() does anything: a stream that delivers on its own says no, and writers skip
  // their flushes.
  virtual bool needs_flush() const { return true; }
};

using BoxedDuplex = std::unique_ptr<Duplex>;

// Writes all of `data`; a write that takes nothing is the error WriteZero ("write zero").
asio::awaitable<Duplex::Result<void>> write_all(Duplex& stream, std::span<const std::uint8_t> data);

}  // namespace dht
