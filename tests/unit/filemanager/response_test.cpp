// The response writer: the reason table, the date form, the head's framing lines, header checks,
// chunked bodies from bytes and files, and the finishing step's security headers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "filemanager/conn.hpp"
#include "filemanager/http/date.hpp"
#include "filemanager/http/response.hpp"
#include "filemanager/route.hpp"
#include "mem_stream.hpp"
#include "states.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace {

using namespace filemanager;
using namespace std::chrono_literals;

struct Written {
  // The value is the writer's decision on whether the connection may be kept, which can differ
  // from what the caller wished. The error side tells why the reply failed.
  std::expected<bool, ResponseError> verdict;
  std::string bytes;  // with the Date value replaced by "<date>"
};

// Searching for the end from p + 2 steps over the line break that precedes "Date: ", so the match
// is the one that ends the value. The prefix is 8 characters long, so the value starts at p + 8.
// Bytes without a Date header, such as the empty output of a refused reply, come back unchanged.
std::string without_date(std::string bytes) {
  const auto p = bytes.find("\r\nDate: ");
  if (p == std::string::npos) return bytes;
  const auto e = bytes.find("\r\n", p + 2);
  return bytes.replace(p + 8, e - (p + 8), "<date>");
}

// Runs the writer against an in-memory stream and collects what the other end receives. The write
// is awaited to its end before anything is read, so the pair has to take a whole reply without a
// reader.
Written write_reply(HttpResponse r, bool keep_wish, bool http10, bool head_only) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
  // The coroutine reaches its captures through the temporary closure, which lives until the end of
  // this full expression. That is long enough because block_on returns only with the result.
  return runtime.block_on([&]() -> asio::awaitable<Written> {
    auto [stream, peer] = tw_test::mem_pair();
    auto verdict = co_await http::response::write_response(*stream, std::move(r), keep_wish, http10, head_only);
    // The writer's end must go before read_all, which needs the end of the stream to know that the
    // reply is complete.
    stream.reset();
    std::string bytes = without_date(co_await peer.read_all());
    co_return Written{std::move(verdict), std::move(bytes)};
  }());
}

// Adds no length by itself: a test picks the framing through the headers it passes. An empty
// string still counts as a bytes body, unlike a default-constructed body.
HttpResponse bytes_reply(std::uint16_t status, std::string body,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(ResponseWriter, ReasonPhrases) {
  // The last three rows show the fallback: a status outside the table gives "Unknown", be it a
  // real code such as 201 or 0.
  const std::pair<int, const char*> table[] = {
      {200, "OK"}, {206, "Partial Content"}, {302, "Found"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {409, "Conflict"}, {413, "Payload Too Large"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"},
      {418, "Unknown"}, {201, "Unknown"}, {0, "Unknown"}};
  for (auto [status, reason] : table) EXPECT_EQ(http::response::reason_phrase(status), reason) << status;
}

TEST(ResponseWriter, DateIsImfFixdate) {
  using std::chrono::sys_seconds;
  EXPECT_EQ(http::date::http_date(sys_seconds(784111777s)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::date::http_date(sys_seconds(0s)), "Thu, 01 Jan 1970 00:00:00 GMT");
  // A leap day, with a fraction of a second that is cut off and not rounded: 999 ms past midnight
  // still prints 00:00:00.
  EXPECT_EQ(http::date::http_date(sys_seconds(951782400s) + 999ms), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(http::date::http_date(sys_seconds(4102444799s)), "Thu, 31 Dec 2099 23:59:59 GMT");
}

TEST(ResponseWriter, HeadAndBodyFraming) {
  // The wish is what the caller asks for and keep is what the writer must return. They part where
  // an HTTP/1.0 reply has a body but no length, since only closing can mark its end.
  struct Case {
    const char* what;
    HttpResponse response;
    bool wish, http10, head_only;
    std::string bytes;
    bool keep;
  };
  const auto auth = [] {
    return bytes_reply(401, "Authentication required.",
                       {{"WWW-Authenticate", "Basic realm=\"Filemanager\""}, {"Content-Type", "text/plain"}});
  };
  // The odd spelling checks two things: the length is recognised whatever its case, and the name
  // goes out as it was given.
  const auto sized = [] { return bytes_reply(200, "abc", {{"content-LENGTH", "3"}}); };
  // The reply's own headers come first, then Date, Connection, Keep-Alive if kept, and
  // Transfer-Encoding if chunked. Chunk sizes are hexadecimal: "Authentication required." has 24
  // bytes, hence 18. An empty body still needs the closing 0 chunk. The status line says HTTP/1.1
  // even to an HTTP/1.0 client. In the last case the UTF-8 pair C3 A9 is U+00E9 and goes out as
  // the single byte E9, while the tab passes as it is.
  Case cases[] = {
      {"401, chunked, kept", auth(), true, false, false,
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Filemanager\"\r\nContent-Type: text/plain\r\n"
       "Date: <date>\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "18\r\nAuthentication required.\r\n0\r\n\r\n",
       true},
      {"announced length", sized(), true, false, false,
       "HTTP/1.1 200 OK\r\ncontent-LENGTH: 3\r\nDate: <date>\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n\r\n"
       "abc",
       true},
      {"HTTP/1.0 without a length closes", bytes_reply(200, "abc"), true, true, false,
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nConnection: close\r\n\r\nabc", false},
      {"HTTP/1.0 with a length is kept", sized(), true, true, false,
       "HTTP/1.1 200 OK\r\ncontent-LENGTH: 3\r\nDate: <date>\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n\r\n"
       "abc",
       true},
      {"HEAD: no body, no chunked coding", bytes_reply(200, "abc"), true, false, true,
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n\r\n", true},
      {"HEAD over HTTP/1.0 follows the wish", bytes_reply(200, "abc"), false, true, true,
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nConnection: close\r\n\r\n", false},
      {"empty bytes, chunked", bytes_reply(418, ""), false, false, false,
       "HTTP/1.1 418 Unknown\r\nDate: <date>\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       false},
      {"empty body, chunked", HttpResponse{417, std::nullopt, {}, {}}, false, false, false,
       "HTTP/1.1 417 Expectation Failed\r\nDate: <date>\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       false},
      {"reason override", HttpResponse{500, "Found", {{"Content-Length", "0"}}, {}}, false, false, false,
       "HTTP/1.1 500 Found\r\nContent-Length: 0\r\nDate: <date>\r\nConnection: close\r\n\r\n", false},
      {"Latin-1 value", bytes_reply(200, "", {{"X-Name", "caf\xC3\xA9\t!"}, {"Content-Length", "0"}}), false, false,
       false, "HTTP/1.1 200 OK\r\nX-Name: caf\xE9\t!\r\nContent-Length: 0\r\nDate: <date>\r\nConnection: close\r\n\r\n",
       false},
  };
  // A mutable reference, because each response is moved into the writer and so can be used once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto w = write_reply(std::move(c.response), c.wish, c.http10, c.head_only);
    // Must stop the test on an error, since the next line reads the value of the expected.
    ASSERT_TRUE(w.verdict);
    EXPECT_EQ(*w.verdict, c.keep);
    EXPECT_EQ(w.bytes, c.bytes);
  }
}

TEST(ResponseWriter, InvalidHeadersSendNothing) {
  // The values fail for a character above U+00FF, which has no Latin-1 byte, or for a control
  // character. The names fail for a space, a colon or being empty.
  const std::pair<std::string, std::string> bad[] = {
      {"X-Euro", "\xE2\x82\xAC"}, {"X-Lf", "a\nb"}, {"X-Del", "a\x7F"}, {"X-Cr", "a\rb"},
      {"Bad Name", "v"},          {"Bad:Name", "v"}, {"", "v"}};
  for (const auto& h : bad) {
    SCOPED_TRACE(h.first);
    // The good header comes first so that a writer that sent headers while still checking them
    // would leave bytes behind and fail the last check of the loop.
    const auto w = write_reply(bytes_reply(200, "abc", {{"X-Fine", "ok"}, h}), true, false, false);
    ASSERT_FALSE(w.verdict);
    EXPECT_EQ(w.verdict.error().kind, ResponseError::Kind::InvalidHeader);
    EXPECT_EQ(w.verdict.error().header, h.first);
    EXPECT_EQ(w.bytes, "");
  }
}

// A temporary file of `size` bytes, opened for reading.
FileHandle temp_file(std::size_t size) {
  FileHandle f(std::tmpfile());
  const std::string bytes(size, 'f');
  std::fwrite(bytes.data(), 1, bytes.size(), f.get());
  // Writing leaves the position at the end of the file, where a read would find nothing. The
  // stream also needs repositioning between writing and reading.
  std::rewind(f.get());
  return f;
}

TEST(ResponseWriter, FileBodies) {
  HttpResponse r;
  // No Content-Length header is set, so the size given here does not stop the reply from being
  // chunked.
  r.body = FileBody{temp_file(200000), 200000};
  const auto w = write_reply(std::move(r), true, false, false);
  ASSERT_TRUE(w.verdict);
  // The file goes out in blocks of 65536 bytes, one chunk each: 200000 = 3 * 65536 + 3392, which
  // gives three chunks of size 10000 and one of d40 in hexadecimal.
  const std::string block(65536, 'f');
  EXPECT_TRUE(w.bytes.ends_with("\r\n\r\n10000\r\n" + block + "\r\n10000\r\n" + block + "\r\n10000\r\n" + block +
                                "\r\nd40\r\n" + std::string(3392, 'f') + "\r\n0\r\n\r\n"));

  // A file shorter than announced: the body stops short and the reply fails.
  HttpResponse short_file;
  short_file.headers = {{"Content-Length", "100"}};
  short_file.body = FileBody{temp_file(60), 100};
  const auto s = write_reply(std::move(short_file), true, false, false);
  ASSERT_FALSE(s.verdict);
  EXPECT_EQ(s.verdict.error().kind, ResponseError::Kind::Io);
  EXPECT_EQ(s.verdict.error().io.kind, IoKind::UnexpectedEof);
  // The head and the 60 bytes were sent before the shortage showed, so the failure can only be
  // reported to the caller, not to the client.
  EXPECT_TRUE(s.bytes.ends_with("\r\n\r\n" + std::string(60, 'f')));

  // HEAD leaves the file unread.
  HttpResponse head;
  head.headers = {{"Content-Length", "10"}};
  head.body = FileBody{temp_file(10), 10};
  const auto h = write_reply(std::move(head), true, false, true);
  ASSERT_TRUE(h.verdict);
  EXPECT_TRUE(h.bytes.ends_with("\r\n\r\n"));
}

// A file whose reads wait until the test lets them go, then fill what they were given. A guard
// of 10 s lets a read go anyway, so that a writer that freed the read's buffer is reported by the
// sanitizer instead of hanging the test.
struct HeldReads {
  std::mutex m;
  std::condition_variable cv;
  // Both flags are guarded by m and are never set back, so a wait that starts after the event
  // returns at once.
  bool entered = false;
  bool released = false;

  void release() {
    std::lock_guard lk(m);
    released = true;
    cv.notify_all();
  }
  // Has no time limit: it relies on the writer reaching its first file read.
  void wait_entered() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return entered; });
  }
};

// The stream's cookie is a shared_ptr on the heap, a share of its own in the state. The callbacks
// can therefore use the state until the stream is closed, whatever the test has let go of by then.
FileHandle held_file(const std::shared_ptr<HeldReads>& held) {
  cookie_io_functions_t io{};
  io.read = [](void* cookie, char* buf, std::size_t size) -> ssize_t {
    HeldReads& h = **static_cast<std::shared_ptr<HeldReads>*>(cookie);
    {
      std::unique_lock lk(h.m);
      h.entered = true;
      h.cv.notify_all();
      h.cv.wait_for(lk, 10s, [&] { return h.released; });
    }
    // Writing only after the wait is what makes a freed buffer show up. Returning the full size
    // means that this file never ends by itself.
    std::memset(buf, 'r', size);
    return static_cast<ssize_t>(size);
  };
  // Runs when the stream is closed and gives back the share that the cookie held.
  io.close = [](void* cookie) {
    delete static_cast<std::shared_ptr<HeldReads>*>(cookie);
    return 0;
  };
  return FileHandle(::fopencookie(new std::shared_ptr<HeldReads>(held), "r", io));
}

// The writer's task is aborted (the server closes) while a block of its file is being read on
// the blocking pool: the read finishes into a buffer that is still there, and the file is closed
// only after it.
TEST(ResponseWriter, AbortWhileAFileReadRuns) {
  auto held = std::make_shared<HeldReads>();
  HttpResponse r;
  // Two blocks of 65536 bytes, so the body is not complete after the read that is held.
  r.headers = {{"Content-Length", "131072"}};
  r.body = FileBody{held_file(held), 131072};
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
  auto [stream, peer] = tw_test::mem_pair();
  // The response is taken by value so that the task owns the file. The stream is only referenced,
  // so it has to outlive the task.
  auto write = [](filemanager::Stream& out, HttpResponse r) -> asio::awaitable<void> {
    co_await http::response::write_response(out, std::move(r), true, false, false);
  };
  auto task = rt::spawn(runtime.executor(), write(*stream, std::move(r)));
  // The order of these three steps is the test: the read has begun, the task is aborted, and only
  // then may the read go on. Releasing earlier could let the read finish before the abort.
  held->wait_entered();
  runtime.block_on(task.abort_and_wait());
  held->release();
  // The head had reached the stream before the first file read, so it can still be read after the
  // abort.
  const std::string written = runtime.block_on(peer.read_until("\r\n\r\n"));
  EXPECT_TRUE(written.starts_with("HTTP/1.1 200 OK\r\n")) << written;
}

TEST(ResponseWriter, PlainReply) {
  auto reply = route::plain(403, "Forbidden");
  // The route result can hold other alternatives, and the pointer is null unless it is a Reply.
  auto* r = std::get_if<Reply>(&reply);
  ASSERT_TRUE(r);
  const auto w = write_reply(std::move(r->response), true, false, false);
  EXPECT_EQ(w.bytes,
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nDate: <date>\r\nConnection: keep-alive\r\n"
            "Keep-Alive: timeout=5\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nForbidden\r\n0\r\n\r\n");
}

TEST(FinishRequest, SafeModeAddsSecurityHeadersBeforeTheDate) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
  const std::string bytes = runtime.block_on([]() -> asio::awaitable<std::string> {
    auto [stream, peer] = tw_test::mem_pair();
    // The connection takes over the stream, so the writing end is later closed through c.stream to
    // let read_all finish.
    HttpConnection c(std::move(stream), tw_test::safe_state(), {});
    HttpResponse reply = bytes_reply(404, "", {{"Content-Length", "0"}});
    co_await conn::finish_request(std::move(reply), std::nullopt, false, false, false, c);
    c.stream.reset();
    co_return without_date(co_await peer.read_all());
  }());
  EXPECT_EQ(bytes,
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
            "Date: <date>\r\nConnection: close\r\n\r\n");
}

}  // namespace
