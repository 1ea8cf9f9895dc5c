#pragma once
// UTF-8 and UTF-16 helpers with the lossy rule used throughout: every maximal invalid UTF-8
// subsequence, and every unpaired UTF-16 surrogate, becomes one U+FFFD.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace jsval::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

// Decodes one character at p (p < end) and advances p past it. An invalid sequence yields
// U+FFFD and advances past its maximal valid prefix (at least one byte).
inline char32_t decode(const unsigned char*& p, const unsigned char* end) noexcept {
  const unsigned b0 = *p++;
  if (b0 < 0x80) return b0;
  unsigned need;
  unsigned lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return replacement;
  }
  for (unsigned i = 0; i < need; ++i) {
    if (p == end || *p < lo || *p > hi) return replacement;
    cp = (cp << 6) | (*p++ & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return cp;
}

inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text with every invalid sequence replaced by U+FFFD.
std::string to_valid(std::string_view bytes);

// UTF-8 (lossy) to UTF-16 code units.
std::u16string to_utf16(std::string_view bytes);
// Number of UTF-16 code units of the (lossily decoded) text.
std::size_t utf16_length(std::string_view bytes) noexcept;
// UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
std::string from_utf16(std::u16string_view units);

}  // namespace jsval::utf8
