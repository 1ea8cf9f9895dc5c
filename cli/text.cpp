/*
 * Walks UTF-8 text by code point to check and trim it, and cuts it at single bytes to split it.
 * Positions are byte indexes that the decoder moves forward, so trimming never cuts inside a code
 * point. Trimmed texts and pieces are views into the caller's bytes, which must outlive them.
 */
#include "cli/text.hpp"

#include "jsval/utf8.hpp"

namespace cli::text {

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  // `i` must be below s.size(), as the loops here check before each call.
  const unsigned char* p = begin + i;
  const char32_t cp = jsval::utf8::decode(p, begin + s.size());
  i = static_cast<std::size_t>(p - begin);
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    // The decoder turns every invalid sequence into U+FFFD; a genuine U+FFFD is EF BF BD.
    if (next_code_point(s, i) == jsval::utf8::replacement && s.substr(start, i - start) != "\xEF\xBF\xBD") {
      return false;
    }
  }
  return true;
}

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start_if(std::string_view s, bool (*pred)(char32_t)) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!pred(next_code_point(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_if(std::string_view s, bool (*pred)(char32_t)) {
  s = trim_start_if(s, pred);
  // Walk forward remembering where the last kept code point ends; lines are short.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // With white space as `pred`, "a b " moves `end` to 1 and then 3; the last space leaves it at
    // 3, so inner spaces stay.
    if (!pred(next_code_point(s, i))) end = i;
  }
  return s.substr(0, end);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    // Without a separator this takes the whole rest, so an empty text gives one empty piece.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace cli::text
