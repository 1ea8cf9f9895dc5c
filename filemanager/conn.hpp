#pragma once
// The connection loop: one accepted connection from its first request head to its close. Heads
// are read under a deadline and parsed, the requests that fail before reaching a handler get the
// fixed raw replies, "expect" is answered, and each good request goes to the request handler,
// which says whether the connection carries another request. Pipelined requests wait in the
// read buffer; every write has a time limit (the state's `write_timeout`), and the socket holds
// little unsent, so a client that sends requests and never reads the replies is dropped soon
// after it stops reading.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "filemanager/http/body.hpp"
#include "filemanager/http/head.hpp"
#include "filemanager/http/response.hpp"
#include "filemanager/route.hpp"
#include "filemanager/state.hpp"
#include "filemanager/stream.hpp"
#include "rt/clock.hpp"

namespace filemanager {

// One accepted connection as the request-level code sees it.
struct HttpConnection {
  // A constructor, not aggregate initialisation: g++ 12 mishandles an aggregate with a string
  // member initialised inside a coroutine (the string's inline buffer address goes stale).
  HttpConnection(StreamPtr s, std::shared_ptr<const FilemanagerState> st, rt::Clock clk)
      : stream(std::move(s)), state(std::move(st)), clock(clk) {}

  StreamPtr stream;
  // Received bytes not consumed yet: the start of a body, or of the next request.
  std::string read_buffer;
  // Set while the finishing step drains an unread body; the closing drain honours it.
  std::optional<rt::TimePoint> drain_deadline;
  std::shared_ptr<const FilemanagerState> state;
  rt::Clock clock;
};

// Handles one parsed request to its end; true keeps the connection for the next request.
using RequestHandler = std::function<asio::awaitable<bool>(const HttpRequest&, HttpConnection&)>;

namespace conn {

// The head limit, its terminator included, and the largest piece read for a head.
inline constexpr std::size_t kHeadLimit = 16384;
inline constexpr std::size_t kHeadReadPiece = 8192;
// How long a kept connection waits for the first byte of the next request (the writer announces
// it as "Keep-Alive: timeout=5").
inline constexpr rt::Duration kFollowUpWait = std::chrono::seconds(5);
inline constexpr std::size_t kClosingDrainPiece = 16384;
// Bytes of replies the socket may hold unsent. The write time-out only counts while a write
// waits; without this bound the kernel's send buffer keeps growing for a client that reads
// nothing, every write completes, and such a client holds its place for minutes. When clients
// that pipeline small requests hold every place, the writes stall only once the server has
// answered each of them this much, so the places come back that much later: 32 KiB keeps it to
// seconds on a slow server, and downloads over loopback keep their speed.
inline constexpr std::size_t kUnsentLimit = 32 * 1024;
// Requests with credentials in flight at once in safe mode; the discard piece of NoReply.
inline constexpr std::uint64_t kMaxLoginsInFlight = 8;
inline constexpr std::size_t kNoReplyPiece = 8192;
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The bytes of a canned reply; in safe mode with the security headers before the empty line.
std::string canned_reply_bytes(CannedReply kind, bool safe_mode);

// Runs the connection to its end.
asio::awaitable<void> serve_connection(StreamPtr stream, std::shared_ptr<const FilemanagerState> state,
                                       RequestHandler handler);

// Writes a canned reply (nothing for Silent); write errors are ignored.
asio::awaitable<void> write_canned_reply(HttpConnection& c, CannedReply kind);

// Sends a reply of a request that reached the handler: security headers in safe mode, the
// writer, then, when the connection stays open and the body was not read (`unread_body` set),
// the body is drained under the drain deadline. True keeps the connection.
asio::awaitable<bool> finish_request(HttpResponse response, std::optional<BodyFraming> unread_body, bool http10,
                                     bool head_only, bool keep_alive_wish, HttpConnection& c);

// The access gate with, in safe mode, the limits on requests that carry credentials: at most 8
// at once (the ninth gets 429 at once), checked one at a time in arrival order, and a refused
// login holds the lock for `auth_failure_delay`.
asio::awaitable<GateOutcome> check_access_metered(const HttpRequest& req, const FilemanagerState& state);

// Carries one parsed request to its end: framing, the gate, GET or POST, the finishing step.
// True keeps the connection for the next request.
asio::awaitable<bool> handle_request(const HttpRequest& req, HttpConnection& c);

// In safe mode appends "X-Content-Type-Options: nosniff" and "X-Frame-Options: DENY".
void add_security_headers(const FilemanagerState& state, HttpResponse& response);

}  // namespace conn
}  // namespace filemanager
