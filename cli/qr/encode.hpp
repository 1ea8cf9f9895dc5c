#pragma once
// The QR code's codewords: byte-mode bit stream, padding, Reed-Solomon error correction over
// GF(256) and interleaving, at error-correction level L.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace cli::qr::encode {

struct Block {
  std::uint16_t total = 0;  // codewords
  std::uint16_t data = 0;   // of which data codewords
  friend bool operator==(const Block&, const Block&) = default;
};

struct Encoded {
  int version = 1;
  std::vector<std::uint8_t> codewords;  // data then error correction, interleaved
};

// The level-L blocks of a version (1 to 40), group by group.
std::vector<Block> block_layout(int version);
// The sum of the data codewords of a version's blocks.
std::size_t data_capacity(int version);

// exp and log over GF(256) with the polynomial 0x11D; built once, shared.
struct GfTables {
  std::array<std::uint8_t, 256> exp{};
  std::array<std::uint8_t, 256> log{};
};
const GfTables& gf_tables();
std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b);

// The error-correction codewords of one block's data.
std::vector<std::uint8_t> ec_codewords(const std::vector<std::uint8_t>& data, std::size_t ec_count);

// The data bytes of a text: the low byte of each UTF-16 code unit.
std::vector<std::uint8_t> text_bytes(std::string_view text);

// Version choice, bit stream, padding, error correction, interleaving.
std::expected<Encoded, std::string> encode(std::string_view text);
std::expected<Encoded, std::string> encode_bytes(const std::vector<std::uint8_t>& data);

}  // namespace cli::qr::encode
