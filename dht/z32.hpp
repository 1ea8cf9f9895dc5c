#pragma once
// Text forms of 32-byte keys: z-base-32 (how public keys are shared) and lower-case hexadecimal.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dht {

// The first character that is not a z-base-32 symbol, and its position in UTF-16 units.
struct Z32DecodeError {
  std::string character;
  std::size_t position = 0;
  friend bool operator==(const Z32DecodeError&, const Z32DecodeError&) = default;
};

namespace z32 {

inline constexpr std::string_view ALPHABET = "ybndrfg8ejkmcpqxot1uwisza345h769";

// 52 characters, most significant bit first; the last one carries the last bit and four zeros.
std::string encode(std::span<const std::uint8_t, 32> key);

// Decodes as many bytes as the text's length stands for (5 per 8 characters, then 0, 1, 1, 2,
// 2, 3, 4, 4 for the rest), completing a short tail with zero bits; characters beyond those
// needed are not looked at. Only the 32 lower-case symbols are accepted.
std::expected<std::vector<std::uint8_t>, Z32DecodeError> decode(std::string_view text);

}  // namespace z32

// 64 lower-case hexadecimal digits, high nibble first.
std::string key_to_hex(std::span<const std::uint8_t, 32> key);

}  // namespace dht
