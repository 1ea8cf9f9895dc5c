#pragma once
// What a route hands back for sending, and the plain-text reply that most routes give.

#include <cstdint>
#include <string>
#include <variant>

#include "filemanager/http/head.hpp"
#include "filemanager/http/response.hpp"
#include "filemanager/state.hpp"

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

// The access gate let a GET through: the file-system path and the decoded target.
struct GateGet {
  std::string path;
  std::string target;
};
// The access gate let a POST through, with the decoded target.
struct GatePost {
  std::string target;
};
using GateOutcome = std::variant<RouteReply, GateGet, GatePost>;

namespace route {

// A reply of `status` with "Content-Type: text/plain" and `message` as the body.
RouteReply plain(std::uint16_t status, std::string message);

inline constexpr std::string_view kUriMalformed = "URIError: URI malformed";
inline constexpr std::string_view kAuthorizationWithoutSpace =
    "TypeError [ERR_INVALID_ARG_TYPE]: The first argument must be of type string or an instance of Buffer, "
    "ArrayBuffer, or Array or an Array-like Object. Received undefined";

// The 401 reply: "WWW-Authenticate: Basic realm=\"Filemanager\"", body "Authentication required.".
RouteReply authentication_required();
// The 429 reply of too many credential checks at once.
RouteReply too_many_attempts();

// The credentials of an "authorization" value: the text after its first space up to the next,
// decoded as lenient Base64 (both alphabets, padding optional, other bytes skipped, "=" ends).
std::string decode_basic_credentials(std::string_view credentials);

// Whether a "host" value names this machine or a local name (safe mode): an IPv4 or bracketed
// IPv6 address, a single label, or a name ending in ".local" or ".localhost"; an optional port
// of digits.
bool host_allowed(std::string_view host);

// Whether a POST's "origin" (when present) is http(s):// followed by the "host" value.
bool origin_allowed(const HttpRequest& req);

// The access gate: target decoding, credentials, in safe mode the Host, Origin and method
// rules, the role rule for POST, and for GET the lexical containment of the path. No waiting.
GateOutcome check_access(const HttpRequest& req, const FilemanagerState& state);

}  // namespace route
}  // namespace filemanager
