/*
 * Splits a connection string into key text and mark, counting positions in UTF-16 units.
 */
#include "dht/connection_string.hpp"

#include "jsval/utf8.hpp"

namespace dht::connection_string {

Parsed parse(std::string_view text) {
  if (text.empty()) return {};
  const std::u16string units = jsval::utf8::to_utf16(text);
  Parsed out;
  if (text.starts_with(SCHEME) && units.size() >= 9) {
    out.key_text = jsval::utf8::from_utf16(std::u16string_view(units).substr(9));
  } else {
    out.key_text = std::string(text);
  }
  if (units.size() >= 6 && units[5] == u's') out.mark = Mark::Private;
  return out;
}

}  // namespace dht::connection_string
