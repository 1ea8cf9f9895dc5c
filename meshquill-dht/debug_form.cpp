/*
 * Builds the quoted, escaped string form that debug texts embed.
 */
#include "meshquill-dht/debug_form.hpp"

#include <iterator>

#include "diag/fmt.hpp"

namespace meshquill_dht {

void debug_form::append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", unsigned(c));
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

}  // namespace meshquill_dht
