// Key texts: z-base-32, hexadecimal and connection strings.

#include <gtest/gtest.h>

#include "dht/connection_string.hpp"
#include "dht/z32.hpp"
#include "meshquill-dht/crypto.hpp"

namespace {

using dht::Z32DecodeError;
using dht::connection_string::Mark;
namespace z32 = dht::z32;

// Gives a 32-byte array with the same byte throughout, used below both as a key and as a seed.
std::array<uint8_t, 32> filled(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return a;
}

TEST(Z32, EncodesTheEdgeKeys) {
  EXPECT_EQ(z32::encode(filled(0)), std::string(52, 'y'));
  // 256 bits make 51 symbols of five bits with one bit left over. Here that bit is 1 and is padded
  // with zeros to 10000, which is "o".
  EXPECT_EQ(z32::encode(filled(0xff)), std::string(51, '9') + "o");
  std::array<uint8_t, 32> key{};
  // The product wraps at 256, and as 37 is odd all 32 bytes differ, so a swapped or lost byte
  // would show in the round trip.
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 37 + 11);
  const std::string text = z32::encode(key);
  ASSERT_EQ(text.size(), 52u);
  auto back = z32::decode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, std::vector<uint8_t>(key.begin(), key.end()));
}

TEST(Z32, KnownBits) {
  // 0x80 then zeros: the first symbol holds 10000 (value 16, "o").
  std::array<uint8_t, 32> key{};
  key[0] = 0x80;
  EXPECT_EQ(z32::encode(key), "o" + std::string(51, 'y'));
  key = {};
  key[31] = 0x01;  // the last bit is the first bit of the last symbol: 10000
  EXPECT_EQ(z32::encode(key), std::string(51, 'y') + "o");
}

TEST(Z32, DecodedLengthFollowsTheTextLength) {
  const std::string full = z32::encode(filled(0xff));
  struct Case {
    std::string text;
    size_t bytes;
  };
  // Whole bytes come first, then the leftover bits decide. 50 symbols hold 250 bits: 31 bytes and
  // 2 bits, which are dropped. 51 hold 255: 31 bytes and 7 bits, which make a 32nd. A single "y"
  // has 5 bits and still gives one byte.
  for (const Case& c : std::vector<Case>{{full, 32},
                                         {full.substr(0, 51), 32},
                                         {full.substr(0, 50), 31},
                                         {full + "y", 33},
                                         {"", 0},
                                         {"y", 1},
                                         {"yy", 1},
                                         {"yyyyyyyy", 5}}) {
    SCOPED_TRACE(c.text);
    auto got = z32::decode(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), c.bytes);
  }
  // A 51-character text completes its last byte with one zero bit.
  auto short_key = z32::decode(full.substr(0, 51));
  ASSERT_TRUE(short_key.has_value());
  EXPECT_EQ(short_key->back(), 0xfe);
}

TEST(Z32, ReportsTheFirstInvalidCharacterWithItsUtf16Position) {
  struct Case {
    std::string text;
    Z32DecodeError want;
  };
  // Upper case is not folded, so "Y" fails. In "yyv0" both v and 0 are invalid and only v is
  // reported. A multi-byte character is reported whole, and since just ASCII symbols can come
  // before the first invalid one, its position equals the number of symbols before it.
  for (const Case& c : std::vector<Case>{{"Y", {"Y", 0}},
                                         {"ybl", {"l", 2}},
                                         {"yyv0", {"v", 2}},
                                         {"y 2", {" ", 1}},
                                         {"\xc3\xa9y", {"\xc3\xa9", 0}},
                                         {"\xf0\x9f\x98\x80yl", {"\xf0\x9f\x98\x80", 0}},
                                         {"y\xf0\x9f\x98\x80", {"\xf0\x9f\x98\x80", 1}}}) {
    SCOPED_TRACE(c.text);
    auto got = z32::decode(c.text);
    // error() may be read only when the result holds no value, so a wrong success must stop here.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(KeyHex, LowerCaseHighNibbleFirst) {
  std::array<uint8_t, 32> key{};
  key[0] = 0xab;
  key[1] = 0x0f;
  key[31] = 0xf0;
  // The 29 zero bytes between give 58 digits, 64 in all; 0x0f must keep its leading zero.
  EXPECT_EQ(dht::key_to_hex(key), "ab0f" + std::string(58, '0') + "f0");
}

TEST(ConnectionString, ParseCases) {
  using dht::connection_string::Parsed;
  using dht::connection_string::parse;
  const std::string key = z32::encode(filled(7));
  struct Case {
    std::string text;
    Parsed want;
  };
  for (const Case& c : std::vector<Case>{
           {"tw://0000" + key, {key, Mark::Unmarked}},
           {"tw://s000my secret", {"my secret", Mark::Private}},
           {"tw://s", {"tw://s", Mark::Private}},
           {"tw://s00", {"tw://s00", Mark::Private}},
           {"tw://sxyz", {"", Mark::Private}},
           {"tw://x000abc", {"abc", Mark::Unmarked}},
           {"http://x", {"http://x", Mark::Unmarked}},
           {"tx://s000abc", {"tx://s000abc", Mark::Private}},
           {key, {key, Mark::Unmarked}},
           {"", {"", Mark::Unmarked}},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text), c.want);
  }
  // A cut through a surrogate pair leaves U+FFFD for the unpaired half.
  const auto cut = parse("tw://000\xf0\x9f\x98\x80z");
  EXPECT_EQ(cut.key_text, "\xef\xbf\xbdz");
}

TEST(KeyPairFromSeed, SecretKeyIsSeedThenPublicKey) {
  const auto seed = filled(3);
  const auto kp = meshquill_dht::KeyPair::from_seed(seed);
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), kp.secret_key.begin()));
  // The public key starts at offset 32, right after the seed.
  EXPECT_TRUE(std::equal(kp.public_key.begin(), kp.public_key.end(), kp.secret_key.begin() + 32));
}

}  // namespace
