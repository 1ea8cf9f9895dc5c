/*
 * Turns a text into the codeword sequence that the matrix code places. The text becomes bytes, the
 * smallest fitting version is chosen, and a bit stream of mode, count and data is padded to that
 * version's capacity. The stream is then cut into the version's blocks, each block gets its own
 * error correction, and the blocks are interleaved. The field arithmetic rests on one pair of exp
 * and log tables, built on first use and constant afterwards.
 */
#include "cli/qr/encode.hpp"

#include <algorithm>

#include "cli/qr.hpp"
#include "jsval/utf8.hpp"

namespace cli::qr::encode {

namespace {

// Level L of the standard's table of error-correction characteristics: per version one or two
// groups of (block count, total codewords, data codewords).
struct Row {
  std::uint8_t count1;
  std::uint16_t total1;
  std::uint16_t data1;
  std::uint8_t count2;
  std::uint16_t total2;
  std::uint16_t data2;
};

// Indexed by version - 1. Version 10 has two blocks of 68 data codewords and two of 69, so 274 in
// all; total minus data is the error correction per block, 18 there.
constexpr Row kLevelL[40] = {
    {1, 26, 19, 0, 0, 0},       {1, 44, 34, 0, 0, 0},       {1, 70, 55, 0, 0, 0},
    {1, 100, 80, 0, 0, 0},      {1, 134, 108, 0, 0, 0},     {2, 86, 68, 0, 0, 0},
    {2, 98, 78, 0, 0, 0},       {2, 121, 97, 0, 0, 0},      {2, 146, 116, 0, 0, 0},
    {2, 86, 68, 2, 87, 69},     {4, 101, 81, 0, 0, 0},      {2, 116, 92, 2, 117, 93},
    {4, 133, 107, 0, 0, 0},     {3, 145, 115, 1, 146, 116}, {5, 109, 87, 1, 110, 88},
    {5, 122, 98, 1, 123, 99},   {1, 135, 107, 5, 136, 108}, {5, 150, 120, 1, 151, 121},
    {3, 141, 113, 4, 142, 114}, {3, 135, 107, 5, 136, 108}, {4, 144, 116, 4, 145, 117},
    {2, 139, 111, 7, 140, 112}, {4, 151, 121, 5, 152, 122}, {6, 147, 117, 4, 148, 118},
    {8, 132, 106, 4, 133, 107}, {10, 142, 114, 2, 143, 115}, {8, 152, 122, 4, 153, 123},
    {3, 147, 117, 10, 148, 118}, {7, 146, 116, 7, 147, 117}, {5, 145, 115, 10, 146, 116},
    {13, 145, 115, 3, 146, 116}, {17, 145, 115, 0, 0, 0},   {17, 145, 115, 1, 146, 116},
    {13, 145, 115, 6, 146, 116}, {12, 151, 121, 7, 152, 122}, {6, 151, 121, 14, 152, 122},
    {17, 152, 122, 4, 153, 123}, {4, 152, 122, 18, 153, 123}, {20, 147, 117, 4, 148, 118},
    {19, 148, 118, 6, 149, 119},
};

GfTables make_tables() {
  GfTables t;
  for (int i = 0; i < 8; ++i) t.exp[i] = static_cast<std::uint8_t>(1u << i);
  // Applies x^8 = x^4 + x^3 + x^2 + 1 to get each power from earlier ones: exp[8] = 16 ^ 8 ^ 4 ^ 1
  // = 29.
  for (int i = 8; i < 256; ++i) t.exp[i] = t.exp[i - 4] ^ t.exp[i - 5] ^ t.exp[i - 6] ^ t.exp[i - 8];
  // Stops at 254 because exp[255] is 1 again and would overwrite log[1] = 0 with 255. log[0] has
  // no meaning, so gf_mul must handle zero before using the table.
  for (int i = 0; i < 255; ++i) t.log[t.exp[i]] = static_cast<std::uint8_t>(i);
  return t;
}

class BitWriter {
 public:
  // Highest bit first: put(0b0100, 4) appends 0, 1, 0, 0.
  void put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) bits_.push_back(((value >> i) & 1u) != 0);
  }
  std::size_t size() const { return bits_.size(); }
  std::vector<std::uint8_t> bytes() const {
    // A trailing partial byte is dropped, so the caller must first fill the stream to a byte
    // boundary.
    std::vector<std::uint8_t> out(bits_.size() / 8, 0);
    for (std::size_t i = 0; i < out.size() * 8; ++i)
      if (bits_[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
    return out;
  }

 private:
  std::vector<bool> bits_;
};

}  // namespace

// The version must be 1 to 40, since it indexes the table unchecked. The shorter blocks come
// first, the order in which encode_bytes cuts the data.
std::vector<Block> block_layout(int version) {
  const Row& r = kLevelL[version - 1];
  std::vector<Block> out;
  for (int i = 0; i < r.count1; ++i) out.push_back({r.total1, r.data1});
  for (int i = 0; i < r.count2; ++i) out.push_back({r.total2, r.data2});
  return out;
}

std::size_t data_capacity(int version) {
  const Row& r = kLevelL[version - 1];
  return static_cast<std::size_t>(r.count1) * r.data1 + static_cast<std::size_t>(r.count2) * r.data2;
}

const GfTables& gf_tables() {
  static const GfTables tables = make_tables();
  return tables;
}

std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  const GfTables& t = gf_tables();
  // The logs add up to at most 508, so the sum is reduced to the cycle of 255: 2 times 128 gives
  // logs 1 + 7 = 8, and exp[8] is 29.
  return t.exp[(t.log[a] + t.log[b]) % 255];
}

std::vector<std::uint8_t> ec_codewords(const std::vector<std::uint8_t>& data, std::size_t ec_count) {
  const GfTables& t = gf_tables();
  // Generator: the product of (x - 2^i), highest degree first, leading 1.
  std::vector<std::uint8_t> gen{1};
  for (std::size_t i = 0; i < ec_count; ++i) {
    std::vector<std::uint8_t> next(gen.size() + 1, 0);
    for (std::size_t j = 0; j < gen.size(); ++j) {
      // Multiplying by x keeps a coefficient's place in the longer array, and multiplying by 2^i
      // moves it one place on; subtraction is XOR in this field. The first two rounds turn {1}
      // into {1, 1} and then {1, 3, 2}.
      next[j] ^= gen[j];
      next[j + 1] ^= gf_mul(gen[j], t.exp[i % 255]);
    }
    gen = std::move(next);
  }
  // Long division of data · x^e by the generator.
  std::vector<std::uint8_t> rem(data);
  rem.resize(data.size() + ec_count, 0);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint8_t factor = rem[i];
    if (factor == 0) continue;
    // The generator's leading 1 makes rem[i] cancel to zero, so after the last round only the
    // final ec_count places hold the remainder.
    for (std::size_t j = 0; j < gen.size(); ++j) rem[i + j] ^= gf_mul(gen[j], factor);
  }
  return {rem.begin() + static_cast<std::ptrdiff_t>(data.size()), rem.end()};
}

std::vector<std::uint8_t> text_bytes(std::string_view text) {
  const std::u16string units = jsval::utf8::to_utf16(text);
  std::vector<std::uint8_t> out;
  out.reserve(units.size());
  for (char16_t u : units) out.push_back(static_cast<std::uint8_t>(u & 0xFF));
  return out;
}

std::expected<Encoded, std::string> encode(std::string_view text) { return encode_bytes(text_bytes(text)); }

std::expected<Encoded, std::string> encode_bytes(const std::vector<std::uint8_t>& data) {
  const std::size_t n = data.size();
  int version = 40;
  for (int v = 1; v <= 39; ++v) {
    // The mode takes 4 bits and the count 8 bits up to version 9, 16 from version 10. So 17 bytes
    // need 148 of version 1's 152 bits, while 18 need 156 and move to version 2.
    const std::size_t header = v <= 9 ? 12 : 20;
    if (8 * n + header <= 8 * data_capacity(v)) {
      version = v;
      break;
    }
  }
  const std::size_t capacity_bits = 8 * data_capacity(version);
  BitWriter bits;
  bits.put(0b0100, 4);
  // Past 65535 bytes the count would not fit its field; such a text overflows anyway.
  if (n > 0xFFFF) return std::unexpected(std::string(kCodeLengthOverflow));
  bits.put(static_cast<std::uint32_t>(n), version <= 9 ? 8 : 16);
  for (std::uint8_t b : data) bits.put(b, 8);
  // Only the fallback to version 40 can fail here, as the loop has checked the others: 2954 bytes
  // need 23652 bits against 23648.
  if (bits.size() > capacity_bits) return std::unexpected(std::string(kCodeLengthOverflow));
  // Mode and count end 4 bits short of a byte boundary, so a stream that fits has room for this
  // terminator, which also completes the byte.
  if (bits.size() + 4 <= capacity_bits) bits.put(0, 4);
  if (bits.size() % 8 != 0) bits.put(0, static_cast<int>(8 - bits.size() % 8));
  std::vector<std::uint8_t> codes = bits.bytes();
  // The XOR switches the filler between 0xEC and 0x11, starting with 0xEC, until the data capacity
  // is exactly full; the block split below relies on that length.
  for (std::uint8_t pad = 0xEC; codes.size() < data_capacity(version); pad ^= 0xEC ^ 0x11) codes.push_back(pad);

  const std::vector<Block> blocks = block_layout(version);
  std::vector<std::vector<std::uint8_t>> data_blocks;
  std::vector<std::vector<std::uint8_t>> ec_blocks;
  std::size_t at = 0;
  for (const Block& b : blocks) {
    std::vector<std::uint8_t> d(codes.begin() + static_cast<std::ptrdiff_t>(at),
                                codes.begin() + static_cast<std::ptrdiff_t>(at + b.data));
    at += b.data;
    ec_blocks.push_back(ec_codewords(d, static_cast<std::size_t>(b.total - b.data)));
    data_blocks.push_back(std::move(d));
  }
  Encoded out;
  out.version = version;
  const auto interleave = [&out](const std::vector<std::vector<std::uint8_t>>& parts) {
    std::size_t longest = 0;
    for (const auto& p : parts) longest = std::max(longest, p.size());
    // Takes one codeword from each block per round and skips blocks that have run out: in version
    // 10, round 68 draws only from the two longer blocks.
    for (std::size_t i = 0; i < longest; ++i)
      for (const auto& p : parts)
        if (i < p.size()) out.codewords.push_back(p[i]);
  };
  interleave(data_blocks);
  interleave(ec_blocks);
  return out;
}

}  // namespace cli::qr::encode
