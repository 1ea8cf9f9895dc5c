/*
 * Turns the raw bytes of a request head into a checked HttpRequest, or into a refusal. parse_head
 * splits the bytes into lines, checks the request line, then passes each remaining line through
 * parse_header_line and add_header, which lower-case names and merge repeats; the checks across
 * headers come last because they need the merged list. Names, values and the target are validated
 * as raw bytes and only then widened to UTF-8. header_has_token stands apart and searches a
 * comma-separated UTF-8 value for one token.
 */
#include "filemanager/http/head.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace filemanager {

// Compares names exactly, so asking for "Host" finds nothing. The pointer leads into headers and
// is good only until that list changes; null means absent, while an empty value gives a pointer to
// an empty string.
const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

namespace http::head {
namespace {

constexpr std::array<std::string_view, 35> kMethods = {
    "ACL",       "BIND",     "CHECKOUT",  "CONNECT", "COPY",        "DELETE", "GET",
    "HEAD",      "LINK",     "LOCK",      "M-SEARCH", "MERGE",      "MKACTIVITY", "MKCALENDAR",
    "MKCOL",     "MOVE",     "NOTIFY",    "OPTIONS", "PATCH",       "POST",   "PROPFIND",
    "PROPPATCH", "PURGE",    "PUT",       "QUERY",   "REBIND",      "REPORT", "SEARCH",
    "SOURCE",    "SUBSCRIBE", "TRACE",    "UNBIND",  "UNLINK",      "UNLOCK", "UNSUBSCRIBE"};

// Names whose repeats are dropped (besides every name that starts with "if-").
constexpr std::array<std::string_view, 16> kSingleValue = {
    "age",      "authorization", "content-length", "content-type", "etag",  "expires",
    "from",     "host",          "last-modified",  "location",     "max-forwards",
    "proxy-authorization", "referer", "retry-after", "server", "user-agent"};

bool is_single_value(std::string_view name) {
  if (name.starts_with("if-")) return true;
  return std::find(kSingleValue.begin(), kSingleValue.end(), name) != kSingleValue.end();
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Adds one header by the merge rule; false when the head must be refused.
bool add_header(std::vector<std::pair<std::string, std::string>>& list, std::string name, std::string value) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& h) { return h.first == name; });
  if (it == list.end()) {
    list.emplace_back(std::move(name), std::move(value));
    return true;
  }
  // A second length is refused even when it equals the first, so two lines can never disagree
  // about the body size.
  if (name == "content-length") return false;
  // The first value stands and later ones are dropped without an error: of two host lines only the
  // first is kept.
  if (is_single_value(name)) return true;
  // Two accept lines a and b become "a, b"; cookie pairs are separated by semicolons instead.
  it->second += name == "cookie" ? "; " : ", ";
  it->second += value;
  return true;
}

bool valid_content_length(std::string_view v) {
  if (v.empty()) return false;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n = 1844674407370955161 a final 5 gives
    // exactly UINT64_MAX and passes, while a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  return true;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x21 && c != 0x7F;
  });
}

}  // namespace

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_transfer_encoding(std::string_view name) { return equals_ignore_case(name, "transfer-encoding"); }

std::string latin1_to_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      // 0xE9 becomes 0xC3 0xA9: the top two bits go into the first byte, the low six into the
      // second.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto name = line.substr(0, colon);
  // A blank is no token character, so both a space before the colon and a continuation line that
  // starts with a blank are refused.
  for (char c : name)
    if (!is_token_char(static_cast<unsigned char>(c))) return std::nullopt;
  const auto value = trim_blanks(line.substr(colon + 1));
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return std::nullopt;
  }
  std::string lname(name);
  for (auto& c : lname) c = lower(c);
  return std::pair{std::move(lname), latin1_to_text(value)};
}

ParseResult parse_head(std::string_view head) {
  // Lines end at "\r\n" only; a lone CR or LF stays inside its line and is refused there.
  std::vector<std::string_view> lines;
  // At least one line is always pushed, even for an empty head, so lines[0] below exists.
  for (std::size_t start = 0;;) {
    const auto end = head.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(head.substr(start));
      break;
    }
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }

  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  // Splits at every single space: "GET  / HTTP/1.1" with two spaces yields an empty second piece
  // and is refused when a fourth piece turns up.
  for (std::size_t start = 0;;) {
    const auto sp = lines[0].find(' ', start);
    if (count == parts.size()) return CannedReply::BadRequest;
    parts[count++] = lines[0].substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (count != 3) return CannedReply::BadRequest;
  const auto [method, target, version] = parts;
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) return CannedReply::BadRequest;
  // Comes before the version and target checks, so a CONNECT line with three pieces is dropped
  // silently whatever the other two hold.
  if (method == "CONNECT") return CannedReply::Silent;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return CannedReply::BadRequest;
  if (!valid_target(target)) return CannedReply::BadRequest;

  HttpRequest req;
  req.method = std::string(method);
  req.target = latin1_to_text(target);
  req.http11 = version == "HTTP/1.1";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto h = parse_header_line(lines[i]);
    if (!h || !add_header(req.headers, std::move(h->first), std::move(h->second))) return CannedReply::BadRequest;
  }

  // length points into req.headers, which must not change from here on.
  const auto* length = req.header("content-length");
  if (length && !valid_content_length(*length)) return CannedReply::BadRequest;
  if (const auto* te = req.header("transfer-encoding")) {
    if (length) return CannedReply::BadRequest;
    std::string_view v = *te;
    // Looks at the final coding only, after repeats were joined: "gzip, chunked" passes and
    // "chunked, gzip" does not.
    const auto comma = v.rfind(',');
    if (comma != std::string_view::npos) v.remove_prefix(comma + 1);
    if (!equals_ignore_case(trim_blanks(v), "chunked")) return CannedReply::BadRequest;
  }
  // Only presence counts; an empty host value passes.
  if (req.http11 && !req.header("host")) return CannedReply::BadRequest;
  return req;
}

}  // namespace http::head

namespace http {
namespace {

// The length of the white-space character (UTF-8) that starts at `s[i]`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto is = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") ||
      is("\xE2\x81\x9F") || is("\xE3\x80\x80"))
    return 3;
  if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size()) {
    const auto c3 = static_cast<unsigned char>(s[i + 2]);
    if (c3 >= 0x80 && c3 <= 0x8A) return 3;  // U+2000 to U+200A
  }
  return 0;
}

// The length of the white space that ends at `s[end - 1]`.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Tries each start from one to three bytes back and demands that the character fill the gap
  // exactly; for 0xC2 0xA0 length 1 fails and length 2 matches.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (space_at(s, end - len) == len) return len;
  return 0;
}

}  // namespace

bool header_has_token(std::string_view value, std::string_view token) {
  // For "keep-alive, Upgrade" and token "upgrade" the second piece is " Upgrade"; trimming moves b
  // to 1 and the comparison matches.
  for (std::size_t start = 0;;) {
    const auto comma = value.find(',', start);
    std::string_view piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::size_t b = 0;
    std::size_t e = piece.size();
    while (b < e) {
      const auto n = space_at(piece, b);
      if (n == 0) break;
      b += n;
    }
    while (e > b) {
      const auto n = space_before(piece.substr(0, e), e);
      if (n == 0) break;
      e -= n;
    }
    if (head::equals_ignore_case(piece.substr(b, e - b), token)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

}  // namespace http
}  // namespace filemanager
