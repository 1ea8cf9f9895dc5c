// The server start's helpers that need no network: the seed text reader, the secret mask, the
// protocol mode, the private firewall, and the key and server error texts.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "dht/key_error.hpp"
#include "server/error.hpp"
#include "server/start.hpp"

namespace {

using jsval::Value;
namespace start = server::start;

// Checks pure helper functions with fixed inputs and outputs, without a runtime or a DHT. The seed
// reader returns whatever bytes it could read and reports no error, so a wrong length shows up as
// a vector that is not 32 bytes long. The other tests cover masking for the log, the mode taken
// from a loosely typed udp value, the firewall predicate and the error texts. The tests share no
// state and can run in any order.
TEST(DecodeSeedHex, ReadsPairsUntilTheFirstThatIsNoByte) {
  const std::string all(64, 'a');
  EXPECT_EQ(start::decode_seed_hex(all), std::vector<uint8_t>(32, 0xaa));
  // The pairs are 00, ff, 7F and +f. Upper-case digits count, and a plus before a single digit
  // reads as that digit, so the last pair gives 15.
  EXPECT_EQ(start::decode_seed_hex("00ff7F+f"), (std::vector<uint8_t>{0x00, 0xff, 0x7f, 15}));
  EXPECT_EQ(start::decode_seed_hex(std::string(63, '1')).size(), 31u);  // the odd last one is ignored
  // 66 / 2 = 33: the reader does not stop at 32 bytes, so a caller has to check the length.
  EXPECT_EQ(start::decode_seed_hex(std::string(66, '1')).size(), 33u);
  EXPECT_EQ(start::decode_seed_hex(all + "zz").size(), 32u);           // stops at zz: 32, accepted
  // The pairs are 01, -1 and 02. Reading stops at -1, so the valid 02 after it is not returned.
  EXPECT_EQ(start::decode_seed_hex("01-102"), (std::vector<uint8_t>{1}));
  EXPECT_EQ(start::decode_seed_hex("01 1"), (std::vector<uint8_t>{1}));
  // A pair with one bad character is dropped whole: the leading 0 gives no byte, and 11 is not
  // reached.
  EXPECT_EQ(start::decode_seed_hex("0g11"), (std::vector<uint8_t>{}));
  EXPECT_EQ(start::decode_seed_hex("f+11"), (std::vector<uint8_t>{}));   // "+" only leads
  // The literal is split because a hex escape takes in every hex digit that follows, so an unsplit
  // \xa911 would be one escape.
  EXPECT_EQ(start::decode_seed_hex("\xc3\xa9" "11"), (std::vector<uint8_t>{}));  // one 2-byte character
  EXPECT_EQ(start::decode_seed_hex(""), (std::vector<uint8_t>{}));
}

// A text of up to eight characters comes back unchanged, and each character after the eighth
// becomes one star, so the 64 digits keep 8 and get 56 stars. In the last case the first eight
// characters take ten bytes, and the two characters left over become two stars.
TEST(MaskSecret, KeepsEightCharactersAndStarsTheRest) {
  const std::string seed_hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string masked = start::mask_secret(seed_hex);
  EXPECT_EQ(masked, "01234567" + std::string(56, '*'));
  EXPECT_EQ(masked.size(), 64u);
  EXPECT_EQ(start::mask_secret("12345678"), "12345678");
  EXPECT_EQ(start::mask_secret("short"), "short");
  EXPECT_EQ(start::mask_secret(""), "");
  // Characters, not bytes: a two-byte character is kept whole or becomes one star.
  EXPECT_EQ(start::mask_secret("\xc3\xa9" "234567" "\xc3\xa9" "\xc3\xa9" "x"), "\xc3\xa9" "234567" "\xc3\xa9" "**");
}

TEST(ProtocolMode, FollowsTheUdpValue) {
  // Each row holds the udp value, the expected mode and whether it counts as both. Absent, empty,
  // false, 0, NaN and "" give 0, as JavaScript truthiness would have it. Other values give 1, even
  // an empty array or object, and the exact text "both" gives 2. The match is case-sensitive, so
  // "BOTH" gives 1.
  const struct {
    std::optional<Value> udp;
    uint8_t mode;
    bool both;
  } cases[] = {
      {std::nullopt, 0, false},      {Value(), 0, false},           {Value(true), 1, false},
      {Value(false), 0, false},      {Value(0), 0, false},          {Value(NAN), 0, false},
      {Value(7), 1, false},          {Value("both"), 2, true},      {Value("BOTH"), 1, false},
      {Value(""), 0, false},         {Value("udp"), 1, false},      {Value::array(), 1, false},
      {Value::object(), 1, false},
  };
  for (const auto& c : cases) {
    // An absent value has nothing to dereference, so it gets a name of its own in the failure
    // message.
    const std::string shown = c.udp ? jsval::value::to_json_string(*c.udp) : "absent";
    EXPECT_EQ(static_cast<uint8_t>(start::protocol_mode(c.udp)), c.mode) << shown;
    EXPECT_EQ(start::is_both(c.udp), c.both) << shown;
  }
}

// The predicate answers "refuse?": false lets a key in and true turns it away.
TEST(PrivateFirewall, AdmitsOnlyTheServersOwnKey) {
  std::array<uint8_t, 32> own{};
  own.fill(7);
  const auto firewall = start::private_firewall(own);
  EXPECT_FALSE((*firewall)(own));
  // One flipped bit in the first or the last byte (7 becomes 6) must be enough for a refusal, so a
  // comparison that leaves out either end fails here.
  for (size_t i : {size_t{0}, size_t{31}}) {
    auto other = own;
    other[i] ^= 1;
    EXPECT_TRUE((*firewall)(other));
  }
}

TEST(KeyErrorText, NamesTheCharacterOrTheLength) {
  auto upper = dht::decode_key("A");
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().message(), "Invalid character in base32 input: \"A\" at position 0");
  // Positions count from 0: y and b are accepted, and the l at index 2 is the first bad character.
  auto el = dht::decode_key("ybl");
  ASSERT_FALSE(el.has_value());
  EXPECT_EQ(el.error().message(), "Invalid character in base32 input: \"l\" at position 2");
  auto short_key = dht::decode_key(std::string(50, 'y'));
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().message(), "seed must be 'crypto_sign_SEEDBYTES' bytes");
  EXPECT_TRUE(dht::decode_key(std::string(52, 'y')).has_value());
  // A base32 character carries 5 bits. 52 characters give 260 bits and 51 give 255, and both are
  // accepted as a 256-bit key, while 50 (250 bits) and 53 (265 bits) are refused.
  EXPECT_TRUE(dht::decode_key(std::string(51, 'y')).has_value());
  EXPECT_FALSE(dht::decode_key(std::string(53, 'y')).has_value());

  // ServerError passes on the text of the error it wraps without adding to it. A destroyed DHT
  // brings its code prefix along, while a backend text has none.
  EXPECT_EQ(server::ServerError(dht::KeyError(dht::KeyError::SeedLength{})).message(),
            "seed must be 'crypto_sign_SEEDBYTES' bytes");
  EXPECT_EQ(server::ServerError(server::ServerError::NotStarted{}).message(), "server is not started");
  EXPECT_EQ(server::ServerError(dht::DhtError(dht::DhtError::Destroyed{})).message(), "NODE_DESTROYED: Node destroyed");
  EXPECT_EQ(server::ServerError(dht::DhtError::backend("Only one server per node is supported")).message(),
            "Only one server per node is supported");
}

}  // namespace
