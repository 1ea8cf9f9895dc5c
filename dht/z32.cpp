/*
 * Converts 32-byte keys to z-base-32 or hexadecimal text, and z-base-32 text of any length back to
 * bytes. Both z-base-32 directions push bits into a small accumulator and drain it from the top,
 * and a bad symbol comes back as an error value.
 */
#include "dht/z32.hpp"

#include "jsval/utf8.hpp"

namespace dht {

namespace z32 {

namespace {

int symbol_value(char16_t unit) {
  // Must come before the cast, which would fold U+0179 to 0x79 and accept it as 'y'.
  if (unit >= 0x80) return -1;
  const auto at = ALPHABET.find(static_cast<char>(unit));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The whole character that starts at `i`: a surrogate pair together, any other unit alone.
std::string character_at(const std::u16string& units, std::size_t i) {
  std::size_t len = 1;
  if (units[i] >= 0xD800 && units[i] <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
      units[i + 1] <= 0xDFFF) {
    len = 2;
  }
  return jsval::utf8::from_utf16(std::u16string_view(units).substr(i, len));
}

}  // namespace

std::string encode(std::span<const std::uint8_t, 32> key) {
  std::string out;
  out.reserve(52);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::uint8_t byte : key) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 5) {
      count -= 5;
      out += ALPHABET[(bits >> count) & 31];
    }
    bits &= (1u << count) - 1;
  }
  // 51 symbols carry 255 bits; the last bit moves up by 4, so a final 1 gives index 16, 'o'.
  if (count > 0) out += ALPHABET[(bits << (5 - count)) & 31];
  return out;
}

std::expected<std::vector<std::uint8_t>, Z32DecodeError> decode(std::string_view text) {
  static constexpr std::size_t TAIL[8] = {0, 1, 1, 2, 2, 3, 4, 4};
  const std::u16string units = jsval::utf8::to_utf16(text);
  const std::size_t n = units.size();
  // For 52 units this is 5 * 6 + TAIL[4] = 32 bytes.
  const std::size_t want = 5 * (n / 8) + TAIL[n % 8];
  std::vector<std::uint8_t> out;
  out.reserve(want);
  std::uint32_t bits = 0;
  int count = 0;
  // Counts bytes produced, not units read: a single symbol wants 1 byte, so the second pass has i
  // == n and feeds five zero bits.
  for (std::size_t i = 0; out.size() < want; ++i) {
    int value = 0;
    if (i < n) {
      value = symbol_value(units[i]);
      if (value < 0) return std::unexpected(Z32DecodeError{character_at(units, i), i});
    }
    bits = (bits << 5) | std::uint32_t(value);
    count += 5;
    if (count >= 8) {
      count -= 8;
      out.push_back(std::uint8_t(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  return out;
}

}  // namespace z32

std::string key_to_hex(std::span<const std::uint8_t, 32> key) {
  static constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t byte : key) {
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 15];
  }
  return out;
}

}  // namespace dht
