#pragma once
// A request handler for exercising the connection loop and the body reader: POST bodies are
// collected under the cap and answered with their size; every other request is answered with its
// method and target, its body left to the finishing step's drain. Replies carry a length.

#include <string>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "filemanager/conn.hpp"
#include "filemanager/http/body.hpp"

namespace tw_test {

inline filemanager::HttpResponse text_reply(std::uint16_t status, std::string text) {
  filemanager::HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(text.size())}};
  r.body = std::move(text);
  return r;
}

inline asio::awaitable<bool> echo_handler(const filemanager::HttpRequest& req, filemanager::HttpConnection& c) {
  using namespace filemanager;
  const std::string* connection = req.header("connection");
  const std::string_view value = connection ? std::string_view(*connection) : std::string_view();
  const bool keep_wish =
      req.http11 ? !http::header_has_token(value, "close") : http::header_has_token(value, "keep-alive");
  const bool http10 = !req.http11;
  const BodyFraming framing = http::body::framing_of(req);
  if (req.method == "POST") {
    auto body = co_await http::body::read_post_body(framing, c);
    if (body) {
      co_return co_await conn::finish_request(text_reply(200, fmt::format("POST {} {}", req.target, body->size())),
                                              std::nullopt, http10, false, keep_wish, c);
    }
    switch (body.error()) {
      case http::body::PostBodyEnd::TooLarge:
        co_await conn::finish_request(text_reply(413, "Request entity too large"), std::nullopt, http10, false,
                                      keep_wish, c);
        break;
      case http::body::PostBodyEnd::Invalid:
        co_await conn::write_canned_reply(c, CannedReply::BadRequest);
        break;
      case http::body::PostBodyEnd::TimedOut:
        co_await conn::write_canned_reply(c, CannedReply::RequestTimeout);
        break;
      case http::body::PostBodyEnd::Closed:
        break;
    }
    co_return false;
  }
  std::optional<BodyFraming> unread;
  if (framing.kind != BodyFraming::Kind::None) unread = framing;
  co_return co_await conn::finish_request(text_reply(200, req.method + " " + req.target), unread, http10,
                                          req.method == "HEAD", keep_wish, c);
}

}  // namespace tw_test
