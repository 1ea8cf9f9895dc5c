#pragma once
// Request bodies: a byte count or the chunked transfer coding, read strictly. Bytes come first
// from the connection's read buffer (what arrived with the head), then from the stream through
// the idle-limited read. Whatever the outcome, the bytes the reader consumed are gone from the
// read buffer afterwards and the bytes after the body (the next request) stay.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "filemanager/http/head.hpp"
#include "filemanager/idle.hpp"
#include "filemanager/stream.hpp"

namespace filemanager {

struct HttpConnection;

// How a request body is framed.
struct BodyFraming {
  enum class Kind : std::uint8_t { None, Length, Chunked };
  Kind kind = Kind::None;
  std::uint64_t length = 0;  // Length: 1 or more

  static BodyFraming none() { return {}; }
  static BodyFraming of_length(std::uint64_t n) { return {Kind::Length, n}; }
  static BodyFraming chunked() { return {Kind::Chunked, 0}; }
  bool operator==(const BodyFraming&) const = default;
};

namespace http::body {

// Largest piece read from the stream, and the longest chunked framing line.
inline constexpr std::size_t kReadPiece = 16384;
inline constexpr std::size_t kMaxLineBytes = 16384;
// The cap on a collected request body.
inline constexpr std::uint64_t kBodyCap = 10485760;

// The framing a request's headers give: any "transfer-encoding" means chunked; otherwise a
// "content-length" of an optional "+" and decimal digits within 64 bits, 0 and anything else
// meaning no body.
BodyFraming framing_of(const HttpRequest& req);

// What a collecting read ends with: the bytes, or too large (the cap was passed).
struct Collected {
  std::string bytes;
  bool too_large = false;
};

// The size of a chunk-size line (without its CRLF), its extensions checked and dropped; an
// InvalidData error with the framing text otherwise.
IoResult<std::uint64_t> parse_chunk_size(std::string_view line);

// Collects the body, stopping at the first piece that would pass `cap`.
asio::awaitable<IoResult<Collected>> read_body(BodyFraming framing, HttpConnection& c, idle::IdleTimer& idle,
                                               std::uint64_t cap);

// How reading a POST body can end without the body.
enum class PostBodyEnd : std::uint8_t {
  TooLarge,  // longer than the cap
  Invalid,   // a framing error
  TimedOut,  // the idle timer or the body deadline ran out
  Closed,    // the stream ended or failed
};

// Collects a request body of at most `cap` bytes under the connection's idle limit and, as a
// whole, the body deadline (`body_timeout` from now).
asio::awaitable<std::expected<std::string, PostBodyEnd>> read_post_body(BodyFraming framing, HttpConnection& c,
                                                                        std::uint64_t cap = kBodyCap);

// Reads and throws away the body, in constant memory.
asio::awaitable<IoResult<void>> drain_body(BodyFraming framing, HttpConnection& c, idle::IdleTimer& idle);

}  // namespace http::body
}  // namespace filemanager
