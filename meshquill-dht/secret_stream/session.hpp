#pragma once
// The encrypted, framed stream that every peer connection runs after its Noise handshake.
//
// Each side first sends its id message (its stream id and the header of its Push), then every
// frame carries one message encrypted with the secretstream cipher. The peer's id message is
// checked by the first read. While a read waits, the stream sends a keepalive (an empty message)
// whenever nothing has been written for the keepalive interval (5 s unless set otherwise), and,
// when an idle time-out is set, fails with "Stream timed out" after that long without receiving.
//
// Two interfaces over the same stream:
//  - bytes: read_some() hands out decrypted bytes in pieces; write_some() encrypts up to
//    16,777,198 bytes per call as one frame;
//  - messages: recv() returns one whole non-empty message; send() writes one message and
//    flushes.
//
// Thread safety: every operation runs in its caller's coroutine and completes on the caller's
// executor; one reader and one writer may use the stream from different tasks at the same time.
// Operations honour per-operation cancellation; a cancelled read loses nothing (a partly received
// frame stays for the next read), and a write cancelled half-way finishes its frame before the
// next write's.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "meshquill-dht/error.hpp"
#include "meshquill-dht/noise.hpp"
#include "meshquill-dht/secret_stream/timers.hpp"
#include "meshquill-dht/secret_stream/transport.hpp"
#include "rt/random.hpp"

namespace meshquill_dht {

class SecretStream {
 public:
  template <class T>
  using Result = std::expected<T, SecretStreamError>;
  using Slot = secret_stream::SecretStreamTimers::Slot;
  using duration = secret_stream::SecretStreamTimers::duration;

  struct Stats {
    std::uint64_t keepalives_sent = 0;
    std::uint64_t keepalives_received = 0;
    std::size_t read_buffer_bytes = 0;  // storage held for incoming frames
  };

  SecretStream(SecretStream&&) noexcept;
  SecretStream& operator=(SecretStream&&) noexcept;
  // Closes the transport; operations still running complete with an error.
  ~SecretStream();

  // Decrypted bytes into `out` (non-empty); 0 at the clean end of the stream.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out);
  // The next non-empty message whole; nothing at the clean end of the stream.
  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> recv();
  // The next non-empty message in place, valid until the next read of any kind: no copy is made.
  // Nothing at the clean end of the stream; an empty view when interrupt_read() ended the wait.
  asio::awaitable<Result<std::optional<std::span<const std::uint8_t>>>> recv_view();
  // The next non-empty message in place, as recv_view(), when one is already received whole;
  // nothing when none is (or when another read is under way). Never waits; a failure shows at
  // the next waiting read.
  std::optional<std::span<const std::uint8_t>> try_recv_view();
  // Ends the read under way as if its caller had cancelled it: it fails with the same "aborted"
  // error (recv_view() returns an empty view instead) and loses nothing. A read that completes
  // with what has just arrived is not affected; nothing happens when no read is under way. Call
  // it on the reader's executor.
  void interrupt_read();
  // The next frame as it came, undecrypted (the peer's id message first, unless a read has taken
  // it already); nothing when the stream ended between two frames. Keepalives and time-outs are
  // served as for recv().
  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> read_frame();

  // Encrypts min(size, 16,777,198) bytes as one frame, writes it, and reports how many bytes it
  // took.
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data);
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data);
  // Writes one message as one frame, then flushes.
  asio::awaitable<Result<void>> send(std::span<const std::uint8_t> message);
  // Writes several messages, one frame each, in one transport write where it can, then flushes.
  asio::awaitable<Result<void>> send_batch(std::span<const std::vector<std::uint8_t>> messages);
  // Waits until the peer's id message has arrived and been checked (at once when a read has done
  // that already). Message frames that came with it stay for the reads. Fails as a read would:
  // UnexpectedEof when the stream ends first, a mismatching id, a transport error.
  asio::awaitable<Result<void>> wait_remote_id();
  // Waits until the transport has delivered everything written.
  asio::awaitable<Result<void>> flush();
  // Finishes any half-written frame, then writes one keepalive frame.
  asio::awaitable<Result<void>> send_keepalive();
  // Finishes any half-written frame and ends the sending direction.
  asio::awaitable<Result<void>> shutdown();

  // Replaces the keepalive interval or the idle time-out; zero turns it off.
  void set_timer(Slot slot, duration d);

  const std::array<std::uint8_t, 32>& remote_public_key() const noexcept;
  const std::array<std::uint8_t, 64>& handshake_hash() const noexcept;
  bool is_initiator() const noexcept;
  Stats stats() const noexcept;
  // The stream's strand.
  asio::any_io_executor get_executor() const;

  // The stream under the secret stream, when make_transport() made the transport from an S, for
  // reading its own state (a Drift stream's round-trip time, say); null otherwise and once the
  // secret stream is gone. Take what is needed right after establishing: the secret stream owns
  // the stream's I/O from then on.
  template <class S>
  S* underlying() const {
    auto* t = dynamic_cast<secret_stream::detail::AsioTransport<S>*>(transport());
    return t ? t->stream() : nullptr;
  }

  // See secret_stream::session::establish.
  // `random` gives the header of this side's pushes; it must outlive the call's first wait only.
  static asio::awaitable<Result<SecretStream>> establish(std::unique_ptr<secret_stream::Transport> transport,
                                                         const HandshakeResult& handshake, bool is_initiator,
                                                         rt::Random& random = rt::secure_random());

  struct Impl;

 private:
  explicit SecretStream(std::shared_ptr<Impl> impl);
  secret_stream::Transport* transport() const noexcept;
  std::shared_ptr<Impl> impl_;
};

}  // namespace meshquill_dht

namespace meshquill_dht::secret_stream::session {

// Sends this side's id message over `transport` and returns the stream (Io when that write
// fails). It does not wait for the peer's id message; the first read checks it. Callers put their
// own deadline around it.
inline asio::awaitable<SecretStream::Result<SecretStream>> establish(std::unique_ptr<Transport> transport,
                                                                     const HandshakeResult& handshake,
                                                                     bool is_initiator,
                                                                     rt::Random& random = rt::secure_random()) {
  return SecretStream::establish(std::move(transport), handshake, is_initiator, random);
}

}  // namespace meshquill_dht::secret_stream::session

namespace meshquill_dht::secret_stream::io {

// The I/O error that the byte interface reports for a failure: UnexpectedEof as kind
// unexpected-EOF, Io as the transport's own error, every other kind as invalid-data with its text.
IoError to_io_error(const SecretStreamError& error);

// Finishes any half-written frame, then writes one keepalive frame.
inline asio::awaitable<SecretStream::Result<void>> send_keepalive(SecretStream& stream) {
  return stream.send_keepalive();
}

}  // namespace meshquill_dht::secret_stream::io

namespace meshquill_dht::secret_stream::timers {

// Replaces the keepalive interval or the idle time-out of the stream; zero turns it off.
inline void set_timer(SecretStream& stream, SecretStream::Slot slot, SecretStream::duration d) {
  stream.set_timer(slot, d);
}

}  // namespace meshquill_dht::secret_stream::timers
