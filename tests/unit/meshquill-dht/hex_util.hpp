/*
 * Converts between bytes and lowercase hex text and fills fixed-size arrays; a bad digit or a
 * wrong array length aborts the process instead of returning an error.
 */
#pragma once
// Hex helpers for the crypto tests.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace meshquill_dht::test {

// Accepts only digits and lowercase a to f, with no spaces. Two characters make a byte, high
// nibble first: "4f" gives 4 << 4 | 15 = 79.
inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    std::abort();
  };
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view hex) {
  auto v = unhex(hex);
  // The length must match N exactly, so a mistyped key stops here.
  if (v.size() != N) std::abort();
  std::array<std::uint8_t, N> out;
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t value) {
  std::array<std::uint8_t, N> out;
  out.fill(value);
  return out;
}

}  // namespace meshquill_dht::test
