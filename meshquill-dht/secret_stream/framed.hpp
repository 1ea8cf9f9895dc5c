#pragma once
// The message interface of a secret stream under its module names: every message is one frame.

#include "meshquill-dht/secret_stream/session.hpp"

namespace meshquill_dht::secret_stream::framed {

// The next non-empty message; nothing when the peer ended the stream between two frames.
inline asio::awaitable<SecretStream::Result<std::optional<std::vector<std::uint8_t>>>> recv(SecretStream& stream) {
  return stream.recv();
}

// The next frame undecrypted; nothing when the stream ended between two frames.
inline asio::awaitable<SecretStream::Result<std::optional<std::vector<std::uint8_t>>>> read_frame(SecretStream& stream) {
  return stream.read_frame();
}

// Writes one message as one frame and flushes it.
inline asio::awaitable<SecretStream::Result<void>> send(SecretStream& stream, std::span<const std::uint8_t> message) {
  return stream.send(message);
}

}  // namespace meshquill_dht::secret_stream::framed
