/*
 * Reads a request body whose end is given by a byte count or by chunk framing, and either collects
 * it up to a cap or throws it away. The Reader walks a position through the connection's read
 * buffer, refills it from the stream when it runs short, and on destruction removes what it
 * consumed; until then the buffer still holds used bytes, so nothing else may use it. Collecting
 * and draining share this path and differ in the Sink they pass. The POST entry point adds the
 * overall time limit and reduces failures to the few ends the connection code answers.
 */
#include "filemanager/http/body.hpp"

#include <algorithm>
#include <memory>

#include "filemanager/conn.hpp"
#include "rt/time.hpp"

namespace filemanager::http::body {
namespace {

IoError invalid(std::string_view text) { return {IoKind::InvalidData, std::string(text)}; }

// -1 for anything that is not a hex digit, which parse_chunk_size takes as the end of the size.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character of a quoted string as it stands, and one after a backslash.
bool is_qdtext(unsigned char c) {
  // Leaves out '"' and '\\', which end the string or start a pair, and control characters other
  // than tab.
  return c == '\t' || c == ' ' || c == '!' || (c >= '#' && c <= '[') || (c >= ']' && c <= '~') || c >= 0x80;
}
// Here '"' and '\\' are allowed, since the backslash before them takes away their meaning.
bool is_quoted_pair_char(unsigned char c) { return c == '\t' || c == ' ' || (c >= '!' && c <= '~') || c >= 0x80; }

// Where the body's bytes go.
struct Sink {
  std::string* out = nullptr;  // null: discard
  // Looked at only when `out` is set.
  std::uint64_t cap = 0;
  bool too_large = false;
};

// One read of a body over the connection's read buffer. `pos_` bytes at the front of the buffer
// are consumed; they are removed before each read from the stream and when the reader goes,
// however the read ended (also when it was abandoned).
class Reader {
 public:
  Reader(HttpConnection& c, idle::IdleTimer& idle) : c_(c), idle_(idle) {}
  ~Reader() { c_.read_buffer.erase(0, pos_); }
  // A copy would erase the consumed bytes a second time, taking bytes that belong to the next
  // request.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // `pos_` never passes the buffer's size, so this cannot wrap.
  std::size_t available() const { return c_.read_buffer.size() - pos_; }

  // Drops the consumed bytes first and sets `pos_` to 0, so offsets into the buffer taken before a
  // call are stale after it.
  asio::awaitable<IoResult<void>> fill_buffer() {
    c_.read_buffer.erase(0, pos_);
    pos_ = 0;
    // Allocated at the first read, so a body that arrived whole with its head needs no scratch
    // space.
    if (!scratch_) scratch_ = std::make_unique<std::uint8_t[]>(kReadPiece);
    auto n = co_await idle::read_with_idle_timeout(c_, std::span(scratch_.get(), kReadPiece), idle_);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // Callers come here only when the body needs more bytes, so an end of stream means it was cut
    // short.
    if (*n == 0) co_return std::unexpected(IoError{IoKind::UnexpectedEof, "unexpected end of file"});
    c_.read_buffer.append(reinterpret_cast<const char*>(scratch_.get()), *n);
    co_return IoResult<void>{};
  }

  // One framing line without its CRLF.
  asio::awaitable<IoResult<std::string>> read_chunk_line() {
    // Counted from the line's start and not the buffer's, so it stays right when a refill moves
    // the line to the front.
    std::size_t scanned = 0;  // distance from the line's start already looked at
    for (;;) {
      const std::string& b = c_.read_buffer;
      const std::size_t start = pos_;
      while (start + scanned < b.size() && b[start + scanned] != '\r' && b[start + scanned] != '\n') ++scanned;
      if (start + scanned == b.size()) {
        // Checked before reading more, so a line without an end cannot grow the buffer without
        // bound.
        if (scanned > kMaxLineBytes) co_return std::unexpected(invalid("chunked line too long"));
        if (auto f = co_await fill_buffer(); !f) co_return std::unexpected(std::move(f.error()));
        continue;
      }
      // The end may have come in the same piece that made the line too long. 16384 bytes pass,
      // 16385 do not.
      if (scanned > kMaxLineBytes) co_return std::unexpected(invalid("chunked line too long"));
      if (b[start + scanned] == '\n') co_return std::unexpected(invalid("bare LF in chunked framing"));
      if (start + scanned + 1 == b.size()) {
        // A CR that is the last byte so far: look at the byte after it once it has come.
        if (auto f = co_await fill_buffer(); !f) co_return std::unexpected(std::move(f.error()));
        // `scanned` still points at the CR, so the next round goes straight to this test with one
        // more byte to see.
        continue;
      }
      if (b[start + scanned + 1] != '\n') co_return std::unexpected(invalid("bare CR in chunked framing"));
      std::string line = b.substr(start, scanned);
      // Steps over the line and its CRLF: for "1a\r\n" at the front, scanned is 2 and pos_ becomes
      // 4.
      pos_ = start + scanned + 2;
      co_return line;
    }
  }

  // Moves n bytes into the sink; false when the cap was passed (the piece that passed it is
  // consumed, nothing after it is read).
  asio::awaitable<IoResult<bool>> copy_exact(std::uint64_t n, Sink& sink) {
    while (n > 0) {
      if (available() == 0) {
        if (auto f = co_await fill_buffer(); !f) co_return std::unexpected(std::move(f.error()));
      }
      // The minimum is taken in 64 bits, so a huge chunk size is not cut before comparing; the
      // result is at most what is buffered and fits size_t.
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, available()));
      if (sink.out) {
        // Reaching the cap exactly is allowed. With a cap of 10 and 6 bytes held, 4 more are
        // taken; a piece of 5 is refused whole.
        if (sink.out->size() + k > sink.cap) {
          sink.too_large = true;
          pos_ += k;
          co_return false;
        }
        sink.out->append(c_.read_buffer, pos_, k);
      }
      pos_ += k;
      n -= k;
    }
    co_return true;
  }

  // Trailer fields are checked and dropped. Reading the empty line that ends them puts the
  // position at the next request.
  asio::awaitable<IoResult<void>> skip_trailers() {
    for (;;) {
      auto line = co_await read_chunk_line();
      if (!line) co_return std::unexpected(std::move(line.error()));
      if (line->empty()) co_return IoResult<void>{};
      if (!head::parse_header_line(*line)) co_return std::unexpected(invalid("chunked trailer"));
    }
  }

  // True when the body ended, false when the cap was passed.
  asio::awaitable<IoResult<bool>> decode_chunked(Sink& sink) {
    // For "5\r\nhello\r\n0\r\n\r\n": the line "5" gives the size, five bytes are copied, an empty
    // line closes the chunk, "0" ends the data and the last empty line ends the trailers.
    for (;;) {
      auto line = co_await read_chunk_line();
      if (!line) co_return std::unexpected(std::move(line.error()));
      auto size = parse_chunk_size(*line);
      if (!size) co_return std::unexpected(std::move(size.error()));
      if (*size == 0) {
        if (auto t = co_await skip_trailers(); !t) co_return std::unexpected(std::move(t.error()));
        co_return true;
      }
      auto copied = co_await copy_exact(*size, sink);
      if (!copied) co_return std::unexpected(std::move(copied.error()));
      // Stops in the middle of the body, so what follows in the stream is not a new request.
      if (!*copied) co_return false;
      // The CRLF after the data reads as an empty line; anything else means the size did not match
      // the data.
      auto end = co_await read_chunk_line();
      if (!end) co_return std::unexpected(std::move(end.error()));
      if (!end->empty()) co_return std::unexpected(invalid("no CRLF after chunk"));
    }
  }

 private:
  // Both references must outlive the Reader, whose destructor still uses the connection.
  HttpConnection& c_;
  idle::IdleTimer& idle_;
  std::size_t pos_ = 0;
  std::unique_ptr<std::uint8_t[]> scratch_;
};

// True means the body was read to its end, false that the cap was passed. With no body the buffer
// is left alone.
asio::awaitable<IoResult<bool>> run(BodyFraming framing, Reader& r, Sink& sink) {
  switch (framing.kind) {
    case BodyFraming::Kind::None:
      co_return true;
    case BodyFraming::Kind::Length:
      co_return co_await r.copy_exact(framing.length, sink);
    case BodyFraming::Kind::Chunked:
      co_return co_await r.decode_chunked(sink);
  }
  co_return true;
}

}  // namespace

BodyFraming framing_of(const HttpRequest& req) {
  // A pass of its own over all headers, so chunked wins over "content-length" whichever comes
  // first.
  for (const auto& [name, value] : req.headers)
    if (head::is_transfer_encoding(name)) return BodyFraming::chunked();
  for (const auto& [name, value] : req.headers) {
    if (!head::equals_ignore_case(name, "content-length")) continue;
    std::string_view v = value;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return BodyFraming::none();
    std::uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return BodyFraming::none();
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, so n never wraps. With n = 1844674407370955161, a next digit 5
      // gives exactly the 64-bit maximum and passes; 6 is refused.
      if (n > (UINT64_MAX - d) / 10) return BodyFraming::none();
      n = n * 10 + d;
    }
    // Keeps the rule that a Length framing has at least one byte.
    return n == 0 ? BodyFraming::none() : BodyFraming::of_length(n);
  }
  return BodyFraming::none();
}

IoResult<std::uint64_t> parse_chunk_size(std::string_view line) {
  std::size_t i = 0;
  std::uint64_t size = 0;
  for (; i < line.size(); ++i) {
    const int d = hex_value(static_cast<unsigned char>(line[i]));
    if (d < 0) break;
    // Shifting would lose bits if any of the top four were set. Sixteen F digits pass, a
    // seventeenth digit is refused; leading zeros cost nothing.
    if (size > (UINT64_MAX >> 4)) return std::unexpected(invalid("chunk size overflow"));
    size = (size << 4) | static_cast<std::uint64_t>(d);
  }
  // Empty, or the first character is not a hex digit.
  if (i == 0) return std::unexpected(invalid("chunk size"));
  // Extensions: (";" name ["=" (token | quoted-string)])*, with nothing in between.
  while (i < line.size()) {
    // Only ';' may follow the digits, and not as the last character: "5 " and "5;" fail, "1a;x=y"
    // gives 26.
    if (line[i] != ';' || i + 1 == line.size()) return std::unexpected(invalid("chunk extension"));
    ++i;
    while (i < line.size() && head::is_token_char(static_cast<unsigned char>(line[i]))) ++i;
    // An extension without a value; the loop's top then wants another ';' or the end.
    if (i == line.size() || line[i] != '=') continue;
    ++i;
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        if (i == line.size()) return std::unexpected(invalid("chunk extension quoted string"));
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == '"') {
          ++i;
          break;
        }
        if (c == '\\') {
          if (i + 1 == line.size() || !is_quoted_pair_char(static_cast<unsigned char>(line[i + 1])))
            return std::unexpected(invalid("chunk extension quoted string"));
          // Skips both characters, so an escaped quote does not end the string.
          i += 2;
          continue;
        }
        if (!is_qdtext(c)) return std::unexpected(invalid("chunk extension quoted string"));
        ++i;
      }
    } else {
      while (i < line.size() && head::is_token_char(static_cast<unsigned char>(line[i]))) ++i;
    }
  }
  return size;
}

asio::awaitable<IoResult<Collected>> read_body(BodyFraming framing, HttpConnection& c, idle::IdleTimer& idle,
                                               std::uint64_t cap) {
  Collected out;
  // The sink points into `out`, which must stay in place until the read is over.
  Sink sink{&out.bytes, cap, false};
  Reader reader(c, idle);
  auto r = co_await run(framing, reader, sink);
  if (!r) co_return std::unexpected(std::move(r.error()));
  out.too_large = sink.too_large;
  // Part of a body is dropped so that it cannot be taken for the whole.
  if (out.too_large) out.bytes.clear();
  co_return out;
}

asio::awaitable<std::expected<std::string, PostBodyEnd>> read_post_body(BodyFraming framing, HttpConnection& c,
                                                                        std::uint64_t cap) {
  // Kept outside the timed read, so it is still alive when the deadline abandons that read.
  idle::IdleTimer idle(c);
  auto r = co_await rt::timeout(c.state->body_timeout, read_body(framing, c, idle, cap));
  // The outer result reports the body deadline, the inner one what the read itself met, the idle
  // limit included.
  if (!r) co_return std::unexpected(PostBodyEnd::TimedOut);
  if (!*r) {
    switch (r->error().kind) {
      case IoKind::InvalidData: co_return std::unexpected(PostBodyEnd::Invalid);
      case IoKind::TimedOut: co_return std::unexpected(PostBodyEnd::TimedOut);
      // An early end of the stream and other read errors: there is no peer left to answer.
      default: co_return std::unexpected(PostBodyEnd::Closed);
    }
  }
  if ((*r)->too_large) co_return std::unexpected(PostBodyEnd::TooLarge);
  co_return std::move((*r)->bytes);
}

asio::awaitable<IoResult<void>> drain_body(BodyFraming framing, HttpConnection& c, idle::IdleTimer& idle) {
  // A default Sink has no target, so the cap is not consulted and run cannot give false; only
  // errors need passing on.
  Sink sink;
  Reader reader(c, idle);
  auto r = co_await run(framing, reader, sink);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return IoResult<void>{};
}

}  // namespace filemanager::http::body
