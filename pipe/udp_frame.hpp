#pragma once
// Datagrams on a byte stream: each one as a frame of a 4-byte big-endian length and the
// datagram's bytes. A frame announcing more than MAX_PAYLOAD bytes is refused before anything is
// buffered for it, so a peer cannot make the reader hold more than one datagram.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "dht/duplex.hpp"
#include "driftsock/error.hpp"

namespace pipes::udp_frame {

inline constexpr std::size_t HEADER_BYTES = 4;
// The largest UDP payload over IPv4 fits; the field could say more, but nothing sends more.
inline constexpr std::size_t MAX_PAYLOAD = 65535;

// The 4-byte header of a frame of `payload_len` bytes (at most MAX_PAYLOAD).
std::array<std::uint8_t, HEADER_BYTES> header(std::size_t payload_len);
// A new buffer: the header, then the payload.
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> payload);

// The decoder's state for one stream: bytes that do not form a whole frame yet.
class Decoder {
 public:
  using Sink = std::function<void(std::span<const std::uint8_t>)>;
  // Hands every frame that `bytes` completes, in order, to `sink` (the span lives only for the
  // call); keeps the rest. Fails with InvalidData when a frame announces more than MAX_PAYLOAD
  // bytes; the stream is unusable after that.
  std::expected<void, driftsock::IoError> feed(std::span<const std::uint8_t> bytes, const Sink& sink);
  std::size_t buffered() const { return buf_.size(); }

 private:
  std::vector<std::uint8_t> buf_;
};

// The frames' payloads that `bytes` completes, as buffers of their own.
std::expected<std::vector<std::vector<std::uint8_t>>, driftsock::IoError> decode(Decoder& decoder,
                                                                                std::span<const std::uint8_t> bytes);

// How a flush that ran beside another wait ended.
enum class Flushed { Done, Failed, GaveWay };
// Flushes `stream` while `next` waits for what comes next (keeping its own outcome): frames
// written in a row go out with one flush once nothing new is ready. When `next` ends first the
// flush is abandoned (GaveWay), to be started again later.
asio::awaitable<Flushed> flush_until(dht::Duplex& stream, asio::awaitable<void> next);

}  // namespace pipes::udp_frame
