/*
 * Runs one accepted connection as a loop: read a head, parse it, answer "expect", pass the request
 * to the handler, and go round again until a step says stop. The connection object is the shared
 * state: the head reader appends to its read buffer, the loop removes the head, and the body
 * readers take what follows, so a step must leave the buffer at the first byte it did not consume.
 * For one request the access gate comes first, then a GET is served or a POST body read, and the
 * finishing step writes the reply and drains an unread body. A false result ends the loop and
 * leads to the closing step.
 */
#include "filemanager/conn.hpp"

#include <array>
#include <cstdint>
#include <variant>

#include <asio/this_coro.hpp>

#include "filemanager/idle.hpp"
#include "filemanager/route/get.hpp"
#include "filemanager/route/post.hpp"
#include "rt/time.hpp"

namespace filemanager::conn {
namespace {

// One table for both the raw canned replies and the ordinary ones, so the two kinds carry the same
// headers.
constexpr std::string_view kSecurityHeaders[][2] = {{"X-Content-Type-Options", "nosniff"},
                                                    {"X-Frame-Options", "DENY"}};

// TooLarge is answered with 431; Closed and Failed end the connection without a reply.
enum class HeadOutcome : std::uint8_t { Complete, TooLarge, Closed, Failed };

struct HeadRead {
  HeadOutcome outcome;
  std::size_t end = 0;  // Complete: offset of the "\r\n\r\n"
};

// Reads until the read buffer holds a whole head. Empty lines before a request are dropped; the
// search for the terminator resumes three bytes before where it stopped, so a terminator split
// between reads is found.
asio::awaitable<HeadRead> read_head(HttpConnection& c) {
  std::array<std::uint8_t, kHeadReadPiece> piece;
  std::string& buf = c.read_buffer;
  std::size_t searched = 0;
  for (;;) {
    // `blank` moves only over pairs that matched, so it never passes the buffer's end, where
    // compare would throw.
    std::size_t blank = 0;
    while (buf.compare(blank, 2, "\r\n") == 0) blank += 2;
    if (blank > 0) {
      buf.erase(0, blank);
      // The erase shifts the bytes, so the offset shifts too. With "\r" searched and "\n" read
      // next, searched is 1 and blank 2, which gives 0 instead of wrapping below zero.
      searched = searched > blank ? searched - blank : 0;
    }
    const auto p = buf.find("\r\n\r\n", searched >= 3 ? searched - 3 : 0);
    // One read can bring the terminator and cross the limit together, so the size is checked here
    // too. A head of exactly 16384 bytes passes (p = 16380); p = 16381 is too large.
    if (p != std::string::npos)
      co_return p + 4 > kHeadLimit ? HeadRead{HeadOutcome::TooLarge} : HeadRead{HeadOutcome::Complete, p};
    // With no terminator in this many bytes, any later one would end past the limit, so reading on
    // is pointless.
    if (buf.size() > kHeadLimit) co_return HeadRead{HeadOutcome::TooLarge};
    searched = buf.size();
    auto n = co_await c.stream->read_some(piece);
    if (!n) co_return HeadRead{HeadOutcome::Failed};
    if (*n == 0) co_return HeadRead{HeadOutcome::Closed};
    buf.append(reinterpret_cast<const char*>(piece.data()), *n);
  }
}

// Reads and throws away what the peer still sends, until it closes, a read fails or `limit`.
asio::awaitable<void> closing_drain(HttpConnection& c, rt::TimePoint limit) {
  c.read_buffer.clear();
  idle::IdleTimer idle(c);
  // The lambda captures nothing and takes references as parameters: captures would live in the
  // lambda object, not in the coroutine frame.
  auto drain = [](HttpConnection& c, idle::IdleTimer& idle) -> asio::awaitable<void> {
    std::array<std::uint8_t, kClosingDrainPiece> sink;
    for (;;) {
      auto n = co_await idle::read_with_idle_timeout(c, sink, idle);
      if (!n || *n == 0) co_return;
    }
  };
  // The limit is a point in time, so only what is left of it is granted here.
  co_await rt::timeout(limit - c.clock.now(), drain(c, idle));
}

// Reads and throws away what the peer sends, until it closes or a read fails.
asio::awaitable<void> discard_until_close(HttpConnection& c) {
  std::array<std::uint8_t, kNoReplyPiece> sink;
  for (;;) {
    auto n = co_await c.stream->read_some(sink);
    if (!n || *n == 0) co_return;
  }
}

// Sending is shut down first, so the peer sees the end of the replies while safe mode still reads
// what it sends. Closing a TCP socket with received bytes unread can reset the connection and lose
// replies the peer has not read yet.
asio::awaitable<void> end_connection(HttpConnection& c) {
  c.stream->shutdown_send();
  if (c.state->safe_mode()) {
    // A deadline left by a finishing step that failed to drain is used again, so the peer does not
    // get a second full `body_timeout`.
    const auto limit = c.drain_deadline.value_or(c.clock.now() + c.state->body_timeout);
    co_await closing_drain(c, limit);
  }
  c.stream.reset();
}

// Answers "expect": true to go on with the request, false to end the connection.
asio::awaitable<bool> handle_expectation(HttpConnection& c, const HttpRequest& req) {
  const std::string* expect = req.header("expect");
  if (!expect) co_return true;
  if (http::head::equals_ignore_case(*expect, "100-continue")) {
    // An HTTP/1.0 client gets no interim reply; its request simply goes on.
    if (!req.http11) co_return true;
    auto w = co_await write_all(*c.stream, kContinue);
    // If even this short write fails, no final reply could get through, so the connection ends.
    co_return w.has_value();
  }
  // Any other expectation is refused with 417. The body is not read, so the connection cannot
  // carry another request. This reply bypasses finish_request and needs its security headers added
  // here.
  HttpResponse r;
  r.status = 417;
  add_security_headers(*c.state, r);
  co_await http::response::write_response(*c.stream, std::move(r), false, !req.http11, false);
  co_return false;
}

}  // namespace

std::string canned_reply_bytes(CannedReply kind, bool safe_mode) {
  std::string bytes;
  switch (kind) {
    case CannedReply::BadRequest:
      bytes = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
      break;
    case CannedReply::HeaderTooLarge:
      bytes = "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n";
      break;
    case CannedReply::RequestTimeout:
      bytes = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n";
      break;
    case CannedReply::Silent:
      // Returned before the header step, so Silent stays empty in safe mode too.
      return bytes;
  }
  if (safe_mode && bytes.ends_with("\r\n\r\n")) {
    // Cuts the empty line off, leaving "Connection: close\r\n", so that the added headers still
    // belong to the head; the empty line is put back after the loop.
    bytes.resize(bytes.size() - 2);
    for (const auto& [name, value] : kSecurityHeaders) {
      bytes += name;
      bytes += ": ";
      bytes += value;
      bytes += "\r\n";
    }
    bytes += "\r\n";
  }
  return bytes;
}

asio::awaitable<void> write_canned_reply(HttpConnection& c, CannedReply kind) {
  if (kind == CannedReply::Silent) co_return;
  // The string stays in the coroutine frame until the write is over.
  const std::string bytes = canned_reply_bytes(kind, c.state->safe_mode());
  co_await write_all(*c.stream, bytes);
}

// This appends without looking for headers already there, so a reply must pass through it once.
// Replies given to finish_request get it there and must not have it before.
void add_security_headers(const FilemanagerState& state, HttpResponse& response) {
  if (!state.safe_mode()) return;
  for (const auto& [name, value] : kSecurityHeaders) response.headers.emplace_back(name, value);
}

asio::awaitable<bool> finish_request(HttpResponse response, std::optional<BodyFraming> unread_body, bool http10,
                                     bool head_only, bool keep_alive_wish, HttpConnection& c) {
  add_security_headers(*c.state, response);
  auto keep = co_await http::response::write_response(*c.stream, std::move(response), keep_alive_wish, http10, head_only);
  // Either the write failed or the writer settled on closing; an unread body no longer matters
  // then.
  if (!keep || !*keep) co_return false;
  if (!unread_body) co_return true;
  // The rest of the body would otherwise be parsed as the next request's head.
  c.drain_deadline = c.clock.now() + c.state->body_timeout;
  idle::IdleTimer idle(c);
  auto drained = co_await rt::timeout(*c.drain_deadline - c.clock.now(), http::body::drain_body(*unread_body, c, idle));
  // The outer result is empty when the time ran out, the inner one when the read failed. Both
  // leave the deadline set for end_connection.
  if (!drained || !*drained) co_return false;
  // Cleared after a full drain, or a later close would go by a deadline of an earlier request.
  c.drain_deadline.reset();
  co_return true;
}

asio::awaitable<GateOutcome> check_access_metered(const HttpRequest& req, const FilemanagerState& state) {
  const std::string* authorization = req.header("authorization");
  if (!authorization || authorization->empty() || !state.safe_mode()) co_return route::check_access(req, state);
  // Gives its place back however the request ends, also when its task is aborted while waiting.
  struct InFlight {
    explicit InFlight(std::atomic<std::uint64_t>& n) : count(n) {}
    ~InFlight() { count.fetch_sub(1); }
    std::atomic<std::uint64_t>& count;
  };
  // fetch_add returns the count before this request: the eighth sees 7 and goes on, the ninth sees
  // 8 and takes its increment back. Adding before comparing keeps two requests from both taking
  // the last place.
  if (state.logins_in_flight.fetch_add(1) >= kMaxLoginsInFlight) {
    state.logins_in_flight.fetch_sub(1);
    co_return route::too_many_attempts();
  }
  // Built only after the place is granted, so the refusal above subtracts by hand and no path
  // subtracts twice.
  InFlight in_flight(state.logins_in_flight);
  auto permit = co_await state.login_lock.acquire();
  if (!permit) co_return route::too_many_attempts();
  GateOutcome outcome = route::check_access(req, state);
  // The 401 sits two variants deep; with any other outcome the pointers are null and there is no
  // delay.
  const auto* reply = std::get_if<RouteReply>(&outcome);
  const auto* r = reply ? std::get_if<Reply>(reply) : nullptr;
  // The permit is held while sleeping, so failed logins on all connections pass one per delay. If
  // eight wrong ones arrive together, the last waits for seven delays before its own.
  if (r && r->response.status == 401) co_await rt::sleep(state.auth_failure_delay);
  permit->release();
  co_return outcome;
}

asio::awaitable<bool> handle_request(const HttpRequest& req, HttpConnection& c) {
  const BodyFraming framing = http::body::framing_of(req);
  const std::string* connection = req.header("connection");
  const std::string_view connection_value = connection ? std::string_view(*connection) : std::string_view();
  // HTTP/1.1 keeps the connection unless "close" is listed, HTTP/1.0 only if "keep-alive" is. A
  // missing header counts as an empty list.
  const bool keep_wish = req.http11 ? !http::header_has_token(connection_value, "close")
                                    : http::header_has_token(connection_value, "keep-alive");
  const bool http10 = !req.http11;
  const bool head_only = req.method == "HEAD";

  GateOutcome gate = co_await check_access_metered(req, *c.state);
  RouteReply reply;
  std::optional<BodyFraming> unread_body;
  // Counts as unread until the POST branch has read it, so a GET with a body or a request refused
  // at the gate still has its body drained.
  if (framing.kind != BodyFraming::Kind::None) unread_body = framing;
  if (auto* r = std::get_if<RouteReply>(&gate)) {
    reply = std::move(*r);
  } else if (auto* get = std::get_if<GateGet>(&gate)) {
    const std::string* range = req.header("range");
    // Keeps a missing header (no value) apart from an empty one.
    std::optional<std::string> range_value;
    if (range) range_value = *range;
    reply = co_await route::get::serve_get(c.state, std::move(get->path), std::move(get->target), std::move(range_value));
  } else {
    auto& post = std::get<GatePost>(gate);
    auto body = co_await http::body::read_post_body(framing, c);
    if (!body) {
      switch (body.error()) {
        // The rest of the body is still to come and is not drained here, so the connection ends
        // whatever finish_request returns.
        case http::body::PostBodyEnd::TooLarge: {
          RouteReply too_large = route::plain(413, "Request entity too large");
          co_await finish_request(std::move(std::get<Reply>(too_large).response), std::nullopt, http10, head_only,
                                  keep_wish, c);
          co_return false;
        }
        // After a framing error nobody can tell where the next request starts, so the connection
        // has to end.
        case http::body::PostBodyEnd::Invalid:
          co_await write_canned_reply(c, CannedReply::BadRequest);
          co_return false;
        case http::body::PostBodyEnd::TimedOut:
          co_await write_canned_reply(c, CannedReply::RequestTimeout);
          co_return false;
        case http::body::PostBodyEnd::Closed:
          co_return false;
      }
    }
    // The body is consumed; draining it again would eat the next request.
    unread_body.reset();
    reply = co_await route::post::create_item(c.state, std::move(post.target), std::move(*body));
  }

  if (auto* r = std::get_if<Reply>(&reply))
    co_return co_await finish_request(std::move(r->response), unread_body, http10, head_only, keep_wish, c);
  // The body is still drained if the writer would keep the connection, but the result is ignored.
  if (auto* r = std::get_if<ReplyAndClose>(&reply)) {
    co_await finish_request(std::move(r->response), unread_body, http10, head_only, keep_wish, c);
    co_return false;
  }
  if (std::holds_alternative<NoReply>(reply)) {
    // Nothing is sent, so the peer may wait for ever: it gets the time a kept connection has for
    // its next head, and then its place goes to someone else.
    c.read_buffer.clear();
    co_await rt::timeout(c.state->head_timeout, discard_until_close(c));
    co_return false;
  }
  // A malformed target or credentials header is the client's fault: it gets 400 in both modes.
  // Ending the whole run on it would let anyone who reaches the port stop the file manager.
  RouteReply bad = route::plain(400, "Bad Request");
  co_await finish_request(std::move(std::get<Reply>(bad).response), std::nullopt, http10, head_only, false, c);
  co_return false;
}

asio::awaitable<void> serve_connection(StreamPtr stream, std::shared_ptr<const FilemanagerState> state,
                                       RequestHandler handler) {
  const rt::Clock clock = rt::clock_of(co_await asio::this_coro::executor);
  stream->set_no_delay();
  stream->limit_unsent(kUnsentLimit);
  // Read before `state` is moved from in the next statement, where the order of evaluating the
  // arguments is not fixed.
  const rt::Duration write_timeout = state->write_timeout;
  HttpConnection c(with_write_timeout(std::move(stream), write_timeout), std::move(state), clock);
  rt::TimePoint deadline = clock.now() + c.state->head_timeout;
  for (bool first = true;; first = false) {
    // Set before the wait for the first byte, so that wait uses up head time: after 4 seconds of
    // waiting, the head has `head_timeout` less 4 seconds.
    if (!first) deadline = clock.now() + c.state->head_timeout;
    // Pipelined bytes are already here, so there is nothing to wait for.
    if (c.read_buffer.empty()) {
      // The first byte of the next request, left in the socket.
      const rt::TimePoint limit = first ? deadline : clock.now() + kFollowUpWait;
      auto peeked = co_await rt::timeout(limit - clock.now(), c.stream->peek());
      // Time-out, error and end of stream all close without a reply, as no request has begun. Once
      // a byte has come, running late gets 408 below.
      if (!peeked || !*peeked || **peeked == 0) break;
    }
    auto head = co_await rt::timeout(deadline - clock.now(), read_head(c));
    if (!head) {
      co_await write_canned_reply(c, CannedReply::RequestTimeout);
      break;
    }
    if (head->outcome == HeadOutcome::TooLarge) {
      co_await write_canned_reply(c, CannedReply::HeaderTooLarge);
      break;
    }
    if (head->outcome != HeadOutcome::Complete) break;
    auto parsed = http::head::parse_head(std::string_view(c.read_buffer).substr(0, head->end));
    // Removes the terminator too, leaving the body or the next request in front. The view given to
    // the parser is invalid from here on.
    c.read_buffer.erase(0, head->end + 4);
    if (auto* refusal = std::get_if<CannedReply>(&parsed)) {
      co_await write_canned_reply(c, *refusal);
      break;
    }
    const auto& req = std::get<HttpRequest>(parsed);
    // Must come before the handler: the client may hold its body back until it sees the 100.
    const bool go_on = co_await handle_expectation(c, req);
    if (!go_on) break;
    const bool keep = co_await handler(req, c);
    if (!keep) break;
  }
  co_await end_connection(c);
}

}  // namespace filemanager::conn
