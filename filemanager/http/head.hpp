#pragma once
// Request heads: the request line and header lines of one head, cut out of the stream by the
// connection loop, turned into an HttpRequest or refused. Texts keep every byte: each byte is the
// character of the same code (Latin-1), held as UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace filemanager {

// The fixed raw replies of the connection loop; Silent closes without a reply.
enum class CannedReply : std::uint8_t { BadRequest, HeaderTooLarge, RequestTimeout, Silent };

struct HttpRequest {
  std::string method;
  std::string target;  // as received, Latin-1 as UTF-8
  bool http11 = true;
  // Lower-case names, each at most once (repeats merged), in order of first appearance.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the header with this lower-case name.
  const std::string* header(std::string_view name) const;
};

namespace http::head {

// The longest head the connection loop hands over (16384 bytes less the final "\r\n\r\n").
inline constexpr std::size_t kMaxHeadBytes = 16380;

using ParseResult = std::variant<HttpRequest, CannedReply>;

// One head without its final "\r\n\r\n": an HttpRequest, or the refusal (BadRequest or Silent).
ParseResult parse_head(std::string_view head);

// One header line without its "\r\n": the lower-cased name and the trimmed value, or nothing.
std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line);

// Every byte becomes the character of the same code, as UTF-8.
std::string latin1_to_text(std::string_view bytes);

// Whether `name` is "transfer-encoding", ignoring ASCII case.
bool is_transfer_encoding(std::string_view name);

// The HTTP token characters: letters, digits and "!#$%&'*+-.^_`|~".
bool is_token_char(unsigned char c);

// ASCII case-insensitive equality.
bool equals_ignore_case(std::string_view a, std::string_view b);

}  // namespace http::head

namespace http {

// Whether the comma-separated header value holds `token` (ASCII case folded), each piece trimmed
// of white space as Unicode defines it.
bool header_has_token(std::string_view value, std::string_view token);

}  // namespace http
}  // namespace filemanager
