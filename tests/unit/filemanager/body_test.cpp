// The body reader over an in-memory connection: chunked vectors and their error texts, packet
// splits, the cap, and what stays in the read buffer for the next request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "filemanager/conn.hpp"
#include "filemanager/http/body.hpp"
#include "mem_stream.hpp"
#include "states.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace {

using namespace filemanager;
using namespace std::chrono_literals;

struct BodyOutcome {
  IoResult<http::body::Collected> result;
  std::string left;  // the read buffer afterwards
};

// Collects (or, with `drain`, drains) a body whose bytes arrive as the given pieces, the first
// of them already in the read buffer, after which the peer closes.
BodyOutcome read_pieces(BodyFraming framing, std::vector<std::string> pieces, std::uint64_t cap = http::body::kBodyCap,
                        bool drain = false) {
  // The connection takes its clock from the runtime's executor, so the time limits of a read run
  // on this self-advancing clock instead of real time.
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  auto state = tw_test::normal_state();
  return runtime.block_on([&]() -> asio::awaitable<BodyOutcome> {
    auto [stream, peer] = tw_test::mem_pair();
    HttpConnection c(std::move(stream), state, rt::clock_of(co_await asio::this_coro::executor));
    // The first piece plays the part of body bytes that arrived together with the request head.
    // Passing an empty first piece makes the whole body come through the stream.
    if (!pieces.empty()) c.read_buffer = pieces.front();
    for (std::size_t i = 1; i < pieces.size(); ++i) peer.send(pieces[i]);
    // Everything is queued before the close, so the reader gets all the pieces and then the end of
    // the stream. A body that needs more bytes fails instead of waiting for them.
    peer.close();
    idle::IdleTimer idle(c);
    BodyOutcome out;
    if (drain) {
      auto r = co_await http::body::drain_body(framing, c, idle);
      // Draining hands back no bytes, so its success is recorded as an empty Collected; only the
      // error and the leftover buffer say anything about such a run.
      if (r) out.result = http::body::Collected{};
      else out.result = std::unexpected(r.error());
    } else {
      out.result = co_await http::body::read_body(framing, c, idle, cap);
    }
    out.left = c.read_buffer;
    co_return out;
  }());
}

// Success gives the empty string, so a table row with an empty error can be compared directly.
std::string error_text(const BodyOutcome& o) { return o.result ? "" : o.result.error().message; }

TEST(BodyReader, ChunkedVectors) {
  struct Case {
    std::string body;
    std::string collected;  // when `error` is empty
    std::string error;
  };
  const std::string big_line(16384, 'a');
  // Zeros in front of a size do not overflow it, while 10000000000000000 is 2^64, one more than 64
  // bits hold. The line limit counts the size and extension but not the CRLF: "1;" plus 16382
  // letters is 16384 bytes and passes, one letter more fails. The row of 16385 digits has no line
  // end at all, so the length limit must stop it, ahead of both the overflow error and the end of
  // the stream.
  const Case cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"5;a=b;c;d=\"x y\"\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"5;a=\"q\\\"\\\\\"\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"0000000000000000000005\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", "abc0123456789", ""},
      {"0\r\nX-Note: 1\r\n\r\n", "", ""},
      {"5 \r\nhello\r\n0\r\n\r\n", "", "chunk extension"},
      {"5;\r\nhello\r\n0\r\n\r\n", "", "chunk extension"},
      {"5;a=b c\r\nhello\r\n0\r\n\r\n", "", "chunk extension"},
      {"5;a=\"x\r\nhello\r\n0\r\n\r\n", "", "chunk extension quoted string"},
      {"5;a=\"x\x01\"\r\nhello\r\n0\r\n\r\n", "", "chunk extension quoted string"},
      {"5\nhello\r\n0\r\n\r\n", "", "bare LF in chunked framing"},
      {"5\rhello\r\n0\r\n\r\n", "", "bare CR in chunked framing"},
      {"5\r\nhelloX\r\n0\r\n\r\n", "", "no CRLF after chunk"},
      {"g\r\n", "", "chunk size"},
      {"\r\n", "", "chunk size"},
      {";a\r\n", "", "chunk size"},
      {"10000000000000000\r\n", "", "chunk size overflow"},
      {"0\r\nnot a header\r\n\r\n", "", "chunked trailer"},
      {std::string(16385, '1'), "", "chunked line too long"},
      {"1;" + std::string(16382, 'a') + "\r\nx\r\n0\r\n\r\n", "x", ""},   // a line of exactly 16384 bytes
      {"1;" + std::string(16383, 'a') + "\r\nx\r\n0\r\n\r\n", "", "chunked line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    const auto whole = read_pieces(BodyFraming::chunked(), {c.body});
    EXPECT_EQ(error_text(whole), c.error);
    // A read that failed here was already reported by the text comparison; the second condition
    // keeps the result from being dereferenced without a value.
    if (c.error.empty() && whole.result) {
      EXPECT_EQ(whole.result->bytes, c.collected);
    }
    if (!c.error.empty() && !whole.result) {
      // Broken framing has a kind of its own, apart from the UnexpectedEof of a body that merely
      // stops early.
      EXPECT_EQ(whole.result.error().kind, IoKind::InvalidData);
    }
    // The same bytes in one-byte packets read the same; CRLFs split between packets included.
    if (c.body.size() < 100) {
      // The empty first entry leaves the read buffer empty at the start, so each byte has to be
      // fetched from the stream.
      std::vector<std::string> bytes{""};
      for (char ch : c.body) bytes.emplace_back(1, ch);
      EXPECT_EQ(error_text(read_pieces(BodyFraming::chunked(), bytes)), c.error);
    }
  }
}

TEST(BodyReader, StreamEndsEarly) {
  // Five of the ten announced bytes arrive before the close.
  const auto length = read_pieces(BodyFraming::of_length(10), {"", "hello"});
  ASSERT_FALSE(length.result);
  EXPECT_EQ(length.result.error().kind, IoKind::UnexpectedEof);
  // The chunk announces five bytes and three arrive, all of them already in the read buffer.
  const auto chunked = read_pieces(BodyFraming::chunked(), {"5\r\nhel"});
  ASSERT_FALSE(chunked.result);
  EXPECT_EQ(chunked.result.error().kind, IoKind::UnexpectedEof);
}

TEST(BodyReader, CapOnCollectedBodies) {
  const std::uint64_t cap = http::body::kBodyCap;
  const std::string exact(cap, 'x');
  // A body of exactly the cap is still accepted. The split needs a cap of at least 5000000, since
  // substr throws when it starts past the end.
  auto at_cap = read_pieces(BodyFraming::of_length(cap), {"", exact.substr(0, 5000000), exact.substr(5000000)});
  ASSERT_TRUE(at_cap.result);
  EXPECT_FALSE(at_cap.result->too_large);
  EXPECT_EQ(at_cap.result->bytes.size(), cap);

  // One byte more: too large at the piece that passes the cap, nothing after it read.
  auto over = read_pieces(BodyFraming::of_length(cap + 1), {"", exact, "y", "never read"});
  // Passing the cap is not an error: the read succeeds and sets too_large, so a caller has to
  // check the flag as well as the result.
  ASSERT_TRUE(over.result);
  EXPECT_TRUE(over.result->too_large);

  // Chunked: two chunks adding up to one byte past the cap.
  auto chunks = read_pieces(BodyFraming::chunked(),
                            {fmt::format("{:x}\r\n", cap) + exact + "\r\n1\r\nz\r\n0\r\n\r\n"});
  ASSERT_TRUE(chunks.result);
  EXPECT_TRUE(chunks.result->too_large);

  // The cap argument replaces the default and holds even when the whole body is already buffered:
  // 4 bytes against a cap of 3.
  auto small = read_pieces(BodyFraming::of_length(4), {"abcd"}, 3);
  ASSERT_TRUE(small.result);
  EXPECT_TRUE(small.result->too_large);
}

TEST(BodyReader, LeavesTheNextRequestInTheBuffer) {
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  // Draining must take the four bytes of the body and not one more, or the next request would lose
  // its beginning.
  auto length = read_pieces(BodyFraming::of_length(4), {"abcd" + next}, http::body::kBodyCap, true);
  ASSERT_TRUE(length.result);
  EXPECT_EQ(length.left, next);
  // The last chunk and the next request arrive in one piece, so the reader must stop right after
  // the blank line that ends the trailer and leave the rest in the buffer.
  auto chunked = read_pieces(BodyFraming::chunked(), {"2\r\nab\r\n", "0\r\n\r\n" + next});
  ASSERT_TRUE(chunked.result);
  EXPECT_EQ(chunked.result->bytes, "ab");
  EXPECT_EQ(chunked.left, next);
  // A failed read still takes what it consumed.
  auto bad = read_pieces(BodyFraming::chunked(), {"2\r\nabX\r\n"});
  EXPECT_EQ(error_text(bad), "no CRLF after chunk");
  EXPECT_EQ(bad.left, "");
}

TEST(BodyReader, FramingOfTheHeaders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    BodyFraming framing;
  };
  // A length may carry a plus sign. One that is negative, not purely digits or too big for 64 bits
  // (the long value is 2^64) gives the same framing as 0, no body, rather than an error. When
  // transfer-encoding is present it outranks content-length.
  const Case cases[] = {
      {{}, BodyFraming::none()},
      {{{"content-length", "12"}}, BodyFraming::of_length(12)},
      {{{"content-length", "+12"}}, BodyFraming::of_length(12)},
      {{{"content-length", "0"}}, BodyFraming::none()},
      {{{"content-length", "-1"}}, BodyFraming::none()},
      {{{"content-length", "1e3"}}, BodyFraming::none()},
      {{{"content-length", "+"}}, BodyFraming::none()},
      {{{"content-length", "18446744073709551616"}}, BodyFraming::none()},
      {{{"content-length", "3"}, {"transfer-encoding", "identity"}}, BodyFraming::chunked()},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.headers = c.headers;
    EXPECT_EQ(http::body::framing_of(req), c.framing);
  }
}

}  // namespace
