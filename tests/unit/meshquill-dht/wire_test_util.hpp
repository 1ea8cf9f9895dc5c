#pragma once
// Hex helpers for the wire-format tests: vectors are written as hex text, spaces allowed.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diag/fmt.hpp"

namespace wire_test {

inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(uint8_t(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) fmt::format_to(std::back_inserter(out), "{}{:02x}", i ? " " : "", bytes[i]);
  return out;
}

template <size_t N>
std::array<uint8_t, N> filled(uint8_t value) {
  std::array<uint8_t, N> out;
  out.fill(value);
  return out;
}

}  // namespace wire_test

namespace wire_test {

// `count` copies of a hex byte text ("11" -> "11 11 11 ...").
inline std::string repeat(std::string_view byte_hex, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += ' ';
    out += byte_hex;
  }
  return out + ' ';
}

}  // namespace wire_test
