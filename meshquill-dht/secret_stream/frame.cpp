/*
 * Turns messages into length-prefixed frames for sending and cuts received bytes back into frames.
 * Both append functions claim the whole frame in a Buffer first, then fill in length and body in
 * place. FrameReader keeps its unread bytes between head_ and tail_: prepare() makes room after
 * tail_, commit() moves tail_ on, and next_frame() moves head_ past each body it hands out.
 */
#include "meshquill-dht/secret_stream/frame.hpp"

#include <algorithm>
#include <cstring>

namespace meshquill_dht::secret_stream::frame {

const Namespaces& namespaces() {
  static const Namespaces ns = [] {
    const std::uint8_t ids[] = {0, 1};
    auto v = crypto::namespaces_from_base(crypto::SECRET_STREAM_NAMESPACE_BASE, ids);
    return Namespaces{v[0], v[1]};
  }();
  return ns;
}

StreamId stream_id(std::span<const std::uint8_t, 64> handshake_hash, bool initiator) {
  const auto& ns = namespaces();
  return crypto::keyed_hash32(handshake_hash, initiator ? ns.initiator : ns.responder);
}

void put_length(std::uint8_t* out, std::size_t length) noexcept {
  // A length of 300 becomes 2C 01 00; bits above the 24th are dropped.
  out[0] = static_cast<std::uint8_t>(length);
  out[1] = static_cast<std::uint8_t>(length >> 8);
  out[2] = static_cast<std::uint8_t>(length >> 16);
}

std::size_t get_length(const std::uint8_t* in) noexcept {
  return std::size_t{in[0]} | (std::size_t{in[1]} << 8) | (std::size_t{in[2]} << 16);
}

void Buffer::reserve(std::size_t n, std::size_t keep) {
  // size_ stays as it was, and keep must not exceed the old capacity. FrameReader passes its own
  // tail_ as keep, since it does not use the buffer's size.
  if (n <= capacity_) return;
  auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  if (keep > 0) std::memcpy(bigger.get(), data_.get(), keep);
  data_ = std::move(bigger);
  capacity_ = n;
}

std::uint8_t* Buffer::extend(std::size_t n) {
  // Doubling keeps repeated appends cheap: with 90 of 100 bytes used, 20 more give max(110, 200) =
  // 200. Growing moves the storage, so pointers from earlier calls end here.
  if (size_ + n > capacity_) reserve(std::max(size_ + n, capacity_ * 2), size_);
  std::uint8_t* at = data_.get() + size_;
  size_ += n;
  return at;
}

void Buffer::release() noexcept {
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

void append_frame(Buffer& out, std::span<const std::uint8_t> message) {
  std::uint8_t* at = out.extend(LENGTH_BYTES + message.size());
  put_length(at, message.size());
  if (!message.empty()) std::memcpy(at + LENGTH_BYTES, message.data(), message.size());
}

void append_encrypted_frame(Buffer& out, secretstream::Push& push, std::span<const std::uint8_t> plaintext) {
  const std::size_t body = plaintext.size() + secretstream::ABYTES;
  std::uint8_t* at = out.extend(LENGTH_BYTES + body);
  put_length(at, body);
  push.push(plaintext, std::span(at + LENGTH_BYTES, body));
}

FrameReader::FrameReader(std::size_t initial_capacity) : initial_(std::max<std::size_t>(initial_capacity, 64)) {}

std::span<std::uint8_t> FrameReader::prepare() {
  if (head_ == tail_) head_ = tail_ = 0;
  if (buf_.capacity() == 0) buf_.reserve(initial_, 0);
  const std::size_t used = tail_ - head_;
  const std::size_t need = pending_length() ? LENGTH_BYTES + *pending_length() : LENGTH_BYTES;
  // Move the partial frame to the front when the room after it runs short, or when the whole
  // frame would not fit where it starts.
  const std::size_t room = buf_.capacity() - tail_;
  if (head_ > 0 && (room < std::min<std::size_t>(need - std::min(need, used), 4096) + 1 ||
                    head_ + need > buf_.capacity())) {
    std::memmove(buf_.data(), buf_.data() + head_, used);
    head_ = 0;
    tail_ = used;
  }
  // A 100,000-byte body needs 100,003 bytes, so a 16,384-byte buffer grows to 32,768, 65,536, then
  // 100,003. The tail_ + 1 keeps the returned span non-empty even when a complete, unread frame
  // fills the buffer.
  if (tail_ == buf_.capacity()) {
    // Full of one frame that is still incomplete: grow towards its size as its bytes arrive.
    buf_.reserve(std::min(std::max(need, tail_ + 1), std::max(buf_.capacity() * 2, tail_ + 1)), tail_);
  }
  return std::span(buf_.data() + tail_, buf_.capacity() - tail_);
}

bool FrameReader::has_frame() const noexcept {
  const auto length = pending_length();
  return length && tail_ - head_ >= LENGTH_BYTES + *length;
}

std::optional<std::span<std::uint8_t>> FrameReader::next_frame() noexcept {
  const std::size_t used = tail_ - head_;
  if (used < LENGTH_BYTES) return std::nullopt;
  const std::size_t length = get_length(buf_.data() + head_);
  if (used < LENGTH_BYTES + length) return std::nullopt;
  std::span<std::uint8_t> body(buf_.data() + head_ + LENGTH_BYTES, length);
  // Only head_ moves; the body's bytes stay in place until prepare() reuses their space. A zero
  // length yields an empty span, not nullopt.
  head_ += LENGTH_BYTES + length;
  return body;
}

void FrameReader::release() noexcept {
  buf_.release();
  head_ = tail_ = 0;
}

std::optional<std::size_t> FrameReader::pending_length() const noexcept {
  if (tail_ - head_ < LENGTH_BYTES) return std::nullopt;
  return get_length(buf_.data() + head_);
}

}  // namespace meshquill_dht::secret_stream::frame
