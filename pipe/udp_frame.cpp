/*
 * Turns datagrams into length-prefixed frames and back, on a stream whose reads may split or join
 * frames anywhere. Decoder::feed passes whole frames on straight from the input and copies into
 * buf_ only a frame that the input cuts off, which the next call completes. decode wraps feed for
 * callers that want buffers of their own. flush_until stands apart from the framing and lets a
 * flush compete with another wait.
 */
#include "pipe/udp_frame.hpp"

#include <cassert>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "rt/race.hpp"

namespace pipes::udp_frame {

namespace {

// Needs four readable bytes. Each is widened before its shift, so the top byte cannot run into an
// int's sign bit; 0, 0, 1, 2 gives 258.
std::size_t read_len(const std::uint8_t* p) {
  return (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | std::size_t{p[3]};
}

driftsock::IoError too_long(std::size_t n) {
  return driftsock::IoError(driftsock::IoKind::InvalidData,
                            fmt::format("datagram frame of {} bytes exceeds {}", n, MAX_PAYLOAD));
}

}  // namespace

std::array<std::uint8_t, HEADER_BYTES> header(std::size_t n) {
  assert(n <= MAX_PAYLOAD);
  // Each cast keeps the low eight bits of its shift: 258 becomes 0, 0, 1, 2.
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(HEADER_BYTES + payload.size());
  const auto h = header(payload.size());
  std::memcpy(out.data(), h.data(), HEADER_BYTES);
  if (!payload.empty()) std::memcpy(out.data() + HEADER_BYTES, payload.data(), payload.size());
  return out;
}

std::expected<void, driftsock::IoError> Decoder::feed(std::span<const std::uint8_t> bytes, const Sink& sink) {
  // Whole frames straight from `bytes` while nothing is buffered: no copy on the common path.
  while (buf_.empty() && bytes.size() >= HEADER_BYTES) {
    const std::size_t n = read_len(bytes.data());
    if (n > MAX_PAYLOAD) return std::unexpected(too_long(n));
    // The cut-off frame stays in bytes, for the loop below to buffer.
    if (bytes.size() < HEADER_BYTES + n) break;
    sink(bytes.subspan(HEADER_BYTES, n));
    bytes = bytes.subspan(HEADER_BYTES + n);
  }
  while (!bytes.empty()) {
    // Top the buffer up to a header, then to the whole frame, taking no more than that.
    if (buf_.size() < HEADER_BYTES) {
      // Example: two header bytes are buffered and ten bytes arrive. Two complete the header; if
      // it says 5, the next five complete the frame, and the last three start a new one in buf_.
      const std::size_t take = std::min(HEADER_BYTES - buf_.size(), bytes.size());
      buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (buf_.size() < HEADER_BYTES) break;
    }
    const std::size_t n = read_len(buf_.data());
    if (n > MAX_PAYLOAD) return std::unexpected(too_long(n));
    // Zero for an empty datagram, which is therefore delivered as soon as its header is complete,
    // even when that used up the input.
    const std::size_t want = HEADER_BYTES + n - buf_.size();
    const std::size_t take = std::min(want, bytes.size());
    buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (take < want) break;
    sink(std::span<const std::uint8_t>(buf_).subspan(HEADER_BYTES, n));
    // Only after the sink has returned, because its span points into buf_.
    buf_.clear();
    // Back to the direct path for the rest.
    while (bytes.size() >= HEADER_BYTES) {
      const std::size_t m = read_len(bytes.data());
      if (m > MAX_PAYLOAD) return std::unexpected(too_long(m));
      if (bytes.size() < HEADER_BYTES + m) break;
      sink(bytes.subspan(HEADER_BYTES, m));
      bytes = bytes.subspan(HEADER_BYTES + m);
    }
  }
  return {};
}

std::expected<std::vector<std::vector<std::uint8_t>>, driftsock::IoError> decode(Decoder& decoder,
                                                                                std::span<const std::uint8_t> bytes) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(4);
  auto ok = decoder.feed(bytes, [&](std::span<const std::uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
  // Frames completed earlier in the same input are dropped along with out.
  if (!ok) return std::unexpected(ok.error());
  return out;
}

asio::awaitable<Flushed> flush_until(dht::Duplex& stream, asio::awaitable<void> next) {
  std::optional<dht::Duplex::Result<void>> flushed;
  (void)co_await rt::race(std::move(next), rt::into(stream.flush(), &flushed));
  // No result, or a cancelled one, means that next ended first and cut the flush short; this is
  // not a stream failure.
  if (!flushed || dht::is_cancelled(*flushed)) co_return Flushed::GaveWay;
  co_return *flushed ? Flushed::Done : Flushed::Failed;
}

}  // namespace pipes::udp_frame
