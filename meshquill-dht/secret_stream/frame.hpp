#pragma once
// Secret stream framing, without I/O: every frame is a 3-byte little-endian length L followed by
// L bytes. The first frame in each direction is the 56-byte id message (the sender's stream id,
// then the header of its Push); every later frame is one encrypted message (at least 17 bytes;
// exactly 17 is a keepalive).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/secretstream.hpp"

namespace meshquill_dht::secret_stream::frame {

inline constexpr std::size_t LENGTH_BYTES = 3;
// The largest body a 3-byte length can announce.
inline constexpr std::size_t MAX_FRAME_BODY = (std::size_t{1} << 24) - 1;
inline constexpr std::size_t STREAM_ID_BYTES = 32;
inline constexpr std::size_t ID_MESSAGE_BYTES = STREAM_ID_BYTES + secretstream::HEADER_BYTES;  // 56
// The most plaintext one encrypted frame can carry (its body stays below 2^24).
inline constexpr std::size_t MAX_PLAINTEXT = MAX_FRAME_BODY - secretstream::ABYTES;  // 16,777,198
// A keepalive: the empty message, 17 bytes of body.
inline constexpr std::size_t KEEPALIVE_FRAME_BYTES = LENGTH_BYTES + secretstream::ABYTES;  // 20

using StreamId = std::array<std::uint8_t, STREAM_ID_BYTES>;

// NS_SECRET_STREAM_INITIATOR and NS_SECRET_STREAM_RESPONDER (ids 0 and 1 of the secret stream's
// namespace base), computed once per process.
struct Namespaces {
  crypto::Namespace initiator;
  crypto::Namespace responder;
};
const Namespaces& namespaces();

// BLAKE2b-256 keyed with the handshake hash over the namespace of the given role.
StreamId stream_id(std::span<const std::uint8_t, 64> handshake_hash, bool initiator);

// Writes L as the 3 length bytes (L must not exceed MAX_FRAME_BODY).
void put_length(std::uint8_t* out, std::size_t length) noexcept;
std::size_t get_length(const std::uint8_t* in) noexcept;

// A byte buffer that grows without zero-filling and reuses its storage.
class Buffer {
 public:
  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept { size_ = 0; }
  // Makes room for n more bytes past size() and returns where they go; size() grows by n.
  std::uint8_t* extend(std::size_t n);
  // Ensures capacity() >= n, keeping the first `keep` bytes.
  void reserve(std::size_t n, std::size_t keep);
  void set_size(std::size_t n) noexcept { size_ = n; }
  // Frees the storage.
  void release() noexcept;

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Appends the frame of `message` (length, then the bytes) to out.
void append_frame(Buffer& out, std::span<const std::uint8_t> message);
// Appends the frame of Push::push(plaintext) to out, encrypting straight into it. plaintext must
// not exceed MAX_PLAINTEXT.
void append_encrypted_frame(Buffer& out, secretstream::Push& push, std::span<const std::uint8_t> plaintext);

// Collects frames from transport bytes. The transport reads into prepare(), reports with
// commit(), and complete frames come out of next_frame() in order. The buffer grows with the
// bytes that actually arrive (doubling, up to the frame being assembled), so a peer that only
// announces a large frame makes nothing large get allocated.
class FrameReader {
 public:
  explicit FrameReader(std::size_t initial_capacity = 16 * 1024);

  // Free space for the transport to fill; never empty. May move the buffered bytes, which ends
  // the validity of spans handed out earlier.
  std::span<std::uint8_t> prepare();
  void commit(std::size_t n) noexcept { tail_ += n; }

  // The body of the next complete frame, valid until the next prepare(); nothing while the frame
  // is incomplete.
  std::optional<std::span<std::uint8_t>> next_frame() noexcept;

  // The length of the frame being assembled, once its 3 length bytes are in.
  std::optional<std::size_t> pending_length() const noexcept;
  // Whether a whole frame is buffered, ready for next_frame().
  bool has_frame() const noexcept;
  // Bytes of a frame that is not complete yet (0 at a frame boundary).
  std::size_t partial_bytes() const noexcept { return tail_ - head_; }
  std::size_t capacity() const noexcept { return buf_.capacity(); }
  // Drops whatever is buffered and frees the storage (a failed stream reads no more).
  void release() noexcept;

 private:
  Buffer buf_;
  std::size_t head_ = 0;  // start of the first unconsumed byte
  std::size_t tail_ = 0;  // end of the received bytes
  std::size_t initial_;
};

}  // namespace meshquill_dht::secret_stream::frame
