// Request heads: the accepted forms with what they yield, and the refusal table.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "filemanager/http/head.hpp"

namespace {

using filemanager::CannedReply;
using filemanager::HttpRequest;
using filemanager::http::head::parse_head;
using filemanager::http::head::parse_header_line;
using Headers = std::vector<std::pair<std::string, std::string>>;

HttpRequest accepted(std::string_view head) {
  auto r = parse_head(head);
  if (std::holds_alternative<CannedReply>(r)) {
    ADD_FAILURE() << "refused: " << head;
    return {};
  }
  return std::get<HttpRequest>(r);
}

TEST(HeadParse, AcceptedHeads) {
  struct Case {
    std::string head;
    std::string method, target;
    bool http11;
    Headers headers;
  };
  const Case cases[] = {
      {"GET / HTTP/1.0", "GET", "/", false, {}},
      {"M-SEARCH * HTTP/1.1\r\nHost: x", "M-SEARCH", "*", true, {{"host", "x"}}},
      {"GET /\xE9 HTTP/1.1\r\nHost: x", "GET", "/\xC3\xA9", true, {{"host", "x"}}},
      {"GET / HTTP/1.1\r\nHost:    a b   ", "GET", "/", true, {{"host", "a b"}}},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Empty:", "GET", "/", true, {{"host", "x"}, {"x-empty", ""}}},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Type: Text/HTML", "GET", "/", true,
       {{"host", "x"}, {"content-type", "Text/HTML"}}},
      // Merging: a list joins with ", ", cookies with "; ", single-value names keep the first.
      {"GET / HTTP/1.1\r\nAccept: a\r\nHost: x\r\naccept: b", "GET", "/", true, {{"accept", "a, b"}, {"host", "x"}}},
      {"GET / HTTP/1.1\r\nHost: x\r\nCookie: a=1\r\nCookie: b=2", "GET", "/", true,
       {{"host", "x"}, {"cookie", "a=1; b=2"}}},
      {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\nIf-None-Match: 1\r\nIf-None-Match: 2\r\nSet-Cookie: a\r\n"
       "Set-Cookie: b\r\nTE: p\r\nTE: q",
       "GET", "/", true,
       {{"host", "x"}, {"if-none-match", "1"}, {"set-cookie", "a, b"}, {"te", "p, q"}}},
      {"POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 007", "POST", "/f", true,
       {{"host", "x"}, {"content-length", "007"}}},
      {"POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked", "POST", "/f", true,
       {{"host", "x"}, {"transfer-encoding", "gzip, chunked"}}},
      {"POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\tCHUNKED\t", "POST", "/f", true,
       {{"host", "x"}, {"transfer-encoding", "CHUNKED"}}},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Latin: caf\xE9", "GET", "/", true, {{"host", "x"}, {"x-latin", "caf\xC3\xA9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto req = accepted(c.head);
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.http11, c.http11);
    EXPECT_EQ(req.headers, c.headers);
  }
}

TEST(HeadParse, EveryMethodOfTheTable) {
  for (const char* m : {"ACL", "BIND", "CHECKOUT", "COPY", "DELETE", "GET", "HEAD", "LINK", "LOCK", "M-SEARCH",
                        "MERGE", "MKACTIVITY", "MKCALENDAR", "MKCOL", "MOVE", "NOTIFY", "OPTIONS", "PATCH", "POST",
                        "PROPFIND", "PROPPATCH", "PURGE", "PUT", "QUERY", "REBIND", "REPORT", "SEARCH", "SOURCE",
                        "SUBSCRIBE", "TRACE", "UNBIND", "UNLINK", "UNLOCK", "UNSUBSCRIBE"}) {
    EXPECT_EQ(accepted(std::string(m) + " / HTTP/1.0").method, m);
  }
}

TEST(HeadParse, Refusals) {
  struct Case {
    std::string head;
    CannedReply kind;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1", CannedReply::BadRequest},  // no host
      {"GET  / HTTP/1.0", CannedReply::BadRequest},
      {" GET / HTTP/1.0", CannedReply::BadRequest},
      {"GET / HTTP/1.0 ", CannedReply::BadRequest},
      {"GET /", CannedReply::BadRequest},
      {"GET / HTTP/1.0 x", CannedReply::BadRequest},
      {"", CannedReply::BadRequest},
      {"get / HTTP/1.0", CannedReply::BadRequest},
      {"FETCH / HTTP/1.0", CannedReply::BadRequest},
      {"CONNECT host:443 HTTP/1.1\r\nHost: host", CannedReply::Silent},
      {"CONNECT / HTTP/9.9", CannedReply::Silent},
      {"GET / HTTP/2.0", CannedReply::BadRequest},
      {"GET / http/1.1\r\nHost: x", CannedReply::BadRequest},
      {"GET /a\x7F HTTP/1.0", CannedReply::BadRequest},
      {"GET /a\x01 HTTP/1.0", CannedReply::BadRequest},
      {"\nGET / HTTP/1.0", CannedReply::BadRequest},          // a lone LF before the request
      {"GET / HTTP/1.0\nHost: x", CannedReply::BadRequest},  // LF does not end a line
      {"GET / HTTP/1.0\r\nHost: x\ry", CannedReply::BadRequest},
      {"GET / HTTP/1.0\r\nNo colon", CannedReply::BadRequest},
      {"GET / HTTP/1.0\r\n: empty name", CannedReply::BadRequest},
      {"GET / HTTP/1.0\r\nHost : x", CannedReply::BadRequest},
      {"GET / HTTP/1.0\r\nHost: x\r\n folded", CannedReply::BadRequest},
      {"GET / HTTP/1.0\r\nX: a\x7F", CannedReply::BadRequest},
      {"GET / HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 1", CannedReply::BadRequest},
      {"GET / HTTP/1.0\r\nContent-Length: +1", CannedReply::BadRequest},
      {"GET / HTTP/1.0\r\nContent-Length: 1 2", CannedReply::BadRequest},
      {"GET / HTTP/1.0\r\nContent-Length:", CannedReply::BadRequest},
      {"GET / HTTP/1.0\r\nContent-Length: 18446744073709551616", CannedReply::BadRequest},
      {"GET / HTTP/1.0\r\nTransfer-Encoding: chunked, gzip", CannedReply::BadRequest},
      {"GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3", CannedReply::BadRequest},
      {"GET / HTTP/1.0\r\nContent-Length: 3\r\nTransfer-Encoding: chunked", CannedReply::BadRequest},
      {"GET / HTTP/1.0\r\nTransfer-Encoding: xchunked", CannedReply::BadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto r = parse_head(c.head);
    ASSERT_TRUE(std::holds_alternative<CannedReply>(r));
    EXPECT_EQ(std::get<CannedReply>(r), c.kind);
  }
  // The largest length that fits in 64 bits passes.
  EXPECT_TRUE(std::holds_alternative<HttpRequest>(
      parse_head("GET / HTTP/1.0\r\nContent-Length: 18446744073709551615")));
}

TEST(HeadParse, HeaderLine) {
  EXPECT_EQ(parse_header_line("X-Note: 1"), std::make_optional(std::pair<std::string, std::string>("x-note", "1")));
  EXPECT_EQ(parse_header_line("a:\tb\t"), std::make_optional(std::pair<std::string, std::string>("a", "b")));
  EXPECT_FALSE(parse_header_line("not a header"));
  EXPECT_FALSE(parse_header_line(" X: 1"));
  EXPECT_FALSE(parse_header_line("X(1): 1"));
}

TEST(HeadParse, HeaderHasToken) {
  using filemanager::http::header_has_token;
  EXPECT_TRUE(header_has_token("Upgrade , CLOSE", "close"));
  EXPECT_TRUE(header_has_token("\xC2\xA0keep-alive\xE2\x80\x80", "keep-alive"));
  EXPECT_FALSE(header_has_token("closed", "close"));
  EXPECT_FALSE(header_has_token("", "close"));
  EXPECT_TRUE(header_has_token("a,,close", "close"));
}

}  // namespace
