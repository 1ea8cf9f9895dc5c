/*
 * Converts between UTF-8 and UTF-16 and repairs invalid UTF-8. Each reader of bytes loops over
 * decode, which advances the pointer by at least one byte, so the loops end on malformed input
 * too.
 */
#include "jsval/utf8.hpp"

namespace jsval::utf8 {

std::string to_valid(std::string_view bytes) {
  std::string out;
  // Only a first guess: one invalid byte grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      out += static_cast<char>(*p++);
      continue;
    }
    const auto start = p;
    const char32_t cp = decode(p, end);
    // A genuine U+FFFD in the input is the three bytes EF BF BD. An invalid sequence starting with
    // EF ends after two bytes at most, so this test tells the two apart.
    if (cp == replacement && !(p - start == 3 && start[0] == 0xEF))
      append(out, replacement);
    else
      out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
  }
  return out;
}

std::u16string to_utf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto end = p + bytes.size();
  while (p < end) {
    const char32_t cp = decode(p, end);
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      // U+1F600 leaves 0xF600 after the subtraction, which splits into D83D and DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::size_t utf16_length(std::string_view bytes) noexcept {
  std::size_t n = 0;
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto end = p + bytes.size();
  while (p < end) n += decode(p, end) < 0x10000 ? 1 : 2;
  return n;
}

std::string from_utf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // The reverse of the split in to_utf16: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The extra step of i skips the low half.
      append(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append(out, replacement);
    } else {
      append(out, u);
    }
  }
  return out;
}

}  // namespace jsval::utf8
