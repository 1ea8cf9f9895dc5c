#pragma once
// What a route hands back for sending, and the plain-text reply that most routes give.

#include <cstdint>
#include <string>
#include <variant>

#include "filemanager/http/response.hpp"

namespace filemanager {

// Send the reply; the connection stays open when the finishing step says so.
struct Reply {
  HttpResponse response;
};
// Send the reply, then close.
struct ReplyAndClose {
  HttpResponse response;
};
// Send nothing; read and throw away what the peer sends until it closes.
struct NoReply {};
// An error text that no route turned into a reply.
struct Failure {
  std::string text;
};

using RouteReply = std::variant<Reply, ReplyAndClose, NoReply, Failure>;

namespace route {

// A reply of `status` with "Content-Type: text/plain" and `message` as the body.
RouteReply plain(std::uint16_t status, std::string message);

}  // namespace route
}  // namespace filemanager
