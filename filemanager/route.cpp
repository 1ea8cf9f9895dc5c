/*
 * Decides whether a request may go on to a route. check_access decodes the target and joins it to
 * the root, then checks the credentials, then in safe mode the Host, Origin and method rules; the
 * outcome is a finished RouteReply, or a GateGet or GatePost that carries the decoded target
 * onward. The order matters: the role, Host and path refusals come after the credentials, so a
 * caller without them gets the 401 and not those answers. The helpers work only on their arguments
 * and share no state.
 */
#include "filemanager/route.hpp"

#include <arpa/inet.h>
#include <sodium.h>

#include "filemanager/codec.hpp"
#include "filemanager/codec/jspath.hpp"
#include "filemanager/route/safe.hpp"
#include "jsval/utf8.hpp"

namespace filemanager::route {
namespace {

// Takes the standard and the URL-safe alphabet side by side; -1 marks a byte that carries no bits,
// which decode_basic_credentials skips.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Same length and bytes, without an early exit over the bytes.
bool text_matches(const jsval::Value& configured, std::string_view given) {
  if (!configured.is_string()) return false;
  const std::string& want = configured.as_string();
  // sodium_memcmp takes one length for both sides, so unequal lengths must be turned away first.
  if (want.size() != given.size()) return false;
  if (want.empty()) return true;
  return sodium_memcmp(want.data(), given.data(), want.size()) == 0;
}

bool all_digits(std::string_view s) {
  // An empty part counts as no number, which refuses "1..2.3" and a host that ends in a bare
  // colon.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ipv4(std::string_view s) {
  if (s.size() > 15) return false;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // These tests come before std::stoi, which throws on text without digits; the limit of three
    // digits also keeps the number small. "01" is refused, "0" is not.
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool is_ipv6(std::string_view s) {
  if (s.find('%') != std::string_view::npos) return false;
  in6_addr a{};
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

bool equals_ignore_case(std::string_view a, std::string_view b) { return http::head::equals_ignore_case(a, b); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

RouteReply plain(std::uint16_t status, std::string message) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body = std::move(message);
  return Reply{std::move(r)};
}

RouteReply authentication_required() {
  HttpResponse r;
  r.status = 401;
  r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Filemanager\"");
  r.body = std::string("Authentication required.");
  return Reply{std::move(r)};
}

RouteReply too_many_attempts() {
  HttpResponse r;
  r.status = 429;
  r.headers.emplace_back("Retry-After", "1");
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body = std::string("Too many login attempts.");
  return Reply{std::move(r)};
}

std::string decode_basic_credentials(std::string_view credentials) {
  std::string bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : credentials) {
    if (c == '=') break;
    const int v = base64_value(c);
    if (v < 0) continue;
    // Collects six bits per character and emits a byte once eight are there. "YTpi" gives 24, 19,
    // 41, 34: after the second, 12 bits yield 'a' and leave 4, the third yields ':' and leaves 2,
    // the fourth yields 'b' and leaves none. Bits left over at the end are dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return jsval::utf8::to_valid(bytes);
}

bool host_allowed(std::string_view v) {
  if (!v.empty() && v.front() == '[') {
    const std::size_t close = v.find(']');
    if (close == std::string_view::npos || !is_ipv6(v.substr(1, close - 1))) return false;
    // For "[::1]:8080" the address is "::1" and the rest ":8080"; other text after the bracket is
    // refused.
    const std::string_view rest = v.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && all_digits(rest.substr(1)));
  }
  const std::size_t colon = v.find(':');
  const std::string_view name = v.substr(0, colon);
  // An unbracketed IPv6 address fails here: in "::1" the text after the first colon is ":1", which
  // is not a port.
  if (colon != std::string_view::npos && !all_digits(v.substr(colon + 1))) return false;
  if (is_ipv4(name)) return true;
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    labels.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (auto label : labels) {
    // Also refuses an empty host and a trailing dot, as in "nas.local.".
    if (label.empty()) return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
  }
  return labels.size() == 1 || equals_ignore_case(labels.back(), "local") ||
         equals_ignore_case(labels.back(), "localhost");
}

bool origin_allowed(const HttpRequest& req) {
  const std::string* origin = req.header("origin");
  if (!origin) return true;
  const std::string* host = req.header("host");
  if (origin->empty() || !host) return false;
  const std::string lower = ascii_lower(*origin);
  std::string_view rest;
  if (lower.starts_with("http://")) rest = std::string_view(lower).substr(7);
  else if (lower.starts_with("https://")) rest = std::string_view(lower).substr(8);
  else return false;
  return rest == ascii_lower(*host);
}

GateOutcome check_access(const HttpRequest& req, const FilemanagerState& state) {
  auto decoded = codec::decode_uri_component(req.target);
  if (!decoded) return RouteReply{Failure{std::string(kUriMalformed)}};
  const std::string path = codec::jspath::join(state.root, *decoded);

  const std::string* authorization = req.header("authorization");
  if (!authorization || authorization->empty()) return authentication_required();
  const std::size_t space = authorization->find(' ');
  if (space == std::string::npos) return RouteReply{Failure{std::string(kAuthorizationWithoutSpace)}};
  std::string_view credentials = std::string_view(*authorization).substr(space + 1);
  credentials = credentials.substr(0, credentials.find(' '));
  const std::string text = decode_basic_credentials(credentials);
  const std::size_t colon = text.find(':');
  const std::string_view user = std::string_view(text).substr(0, colon);
  // Without a colon the whole text is the user name and password_ok stays false. Name and password
  // lead to one shared 401, so the reply does not tell which of them was wrong.
  const bool user_ok = text_matches(state.username, user);
  bool password_ok = false;
  if (colon != std::string::npos) {
    // Everything after the first colon: a configured password may hold colons itself.
    const std::string_view password = std::string_view(text).substr(colon + 1);
    password_ok = text_matches(state.password, password);
  }
  if (!user_ok || !password_ok) return authentication_required();
  // A NUL would cut the path short at the system call.
  if (decoded->find('\0') != std::string::npos) return plain(400, "Bad Request");

  const bool safe = state.safe_mode();
  if (safe) {
    const std::string* host = req.header("host");
    if (host && !host_allowed(*host)) return plain(403, "Forbidden: Host not allowed.");
  }
  if (req.method == "POST" && !state.is_admin) return plain(403, "Forbidden: Only admin users can create files.");
  if (safe && req.method == "POST" && !origin_allowed(req)) return plain(403, "Forbidden: Cross-origin request.");
  // Outside safe mode other methods fall through to the NoReply at the end.
  if (safe && req.method != "GET" && req.method != "POST") {
    HttpResponse r;
    r.status = 405;
    r.headers.emplace_back("Allow", "GET, POST");
    r.headers.emplace_back("Content-Type", "text/plain");
    r.body = std::string("Method Not Allowed");
    return RouteReply{Reply{std::move(r)}};
  }
  if (req.method == "POST") return GatePost{std::move(*decoded)};
  if (req.method == "GET") {
    // A path outside the root and a reserved name get the same 403, so the reply does not tell
    // them apart.
    if (safe::is_outside(state.root, path) || safe::is_reserved_name(state, path)) return plain(403, "Forbidden");
    return GateGet{path, std::move(*decoded)};
  }
  return RouteReply{NoReply{}};
}

}  // namespace filemanager::route
