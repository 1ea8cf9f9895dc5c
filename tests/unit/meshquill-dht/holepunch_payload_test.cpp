/*
 * Tests the holepunch payload at two layers: its plain encoding, and the sealed form that carries
 * that encoding under a shared secret. Sealed bytes are a 24-byte nonce, a 16-byte tag and the
 * ciphertext. Opening can fail on length, on authentication or on decoding the recovered
 * plaintext, each with its own error, and the last test drives input into all three.
 * full_payload() supplies a value with every field set for both layers.
 */
#include "meshquill-dht/compact_encoding/holepunch_payload.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/error.hpp"
#include "unit/meshquill-dht/hex_util.hpp"

namespace meshquill_dht {
namespace {

using test::hex;
using test::unhex;
using Bytes = std::vector<std::uint8_t>;

// Sets every field, so all six flag bits are on. A round of 300 forces the 3-byte integer form fd
// 2c 01.
HolepunchPayload full_payload() {
  HolepunchPayload p;
  p.connected = true;
  p.punching = true;
  p.error = 3;
  p.firewall = 2;
  p.round = 300;
  p.addresses = std::vector<Ipv4Peer>{{"10.0.0.1", 49737}, {"192.168.1.20", 1}};
  p.remote_address = Ipv4Peer{"127.0.0.1", 49881};
  p.token = test::filled<32>(0x11);
  p.remote_token = test::filled<32>(0x22);
  return p;
}

TEST(HolepunchPayload, Layout) {
  struct Case {
    const char* what;
    HolepunchPayload payload;
    std::string encoded;
  };
  HolepunchPayload empty_list;
  // emplace() makes the optional hold an empty list, which sets flag 0x04 and writes a count of 0;
  // left unset, neither would appear.
  empty_list.addresses.emplace();
  HolepunchPayload one_address;
  one_address.firewall = 1;
  one_address.addresses = std::vector<Ipv4Peer>{{"1.2.3.4", 0x0102}};
  HolepunchPayload tokens;
  tokens.punching = true;
  tokens.token = test::filled<32>(0xaa);
  tokens.remote_token = test::filled<32>(0xbb);
  // The four leading values are flags, error, firewall and round. Flags are connected 0x01,
  // punching 0x02, addresses 0x04, remote_address 0x08, token 0x10 and remote_token 0x20, so
  // punching with both tokens is 0x32. Ports go low byte first: 0x0102 is written 02 01.
  const Case cases[] = {
      {"nothing", {}, "00000000"},
      {"addresses present but empty", empty_list, "0400000000"},
      {"one address", one_address, "040001000101020304" "0201"},
      {"tokens in order", tokens, "32000000" + std::string(64, 'a') + std::string(64, 'b')},
      {"everything", full_payload(),
       "3f0302fd2c01020a00000149c2c0a8011401007f000001d9c2" + std::string(64, '1') + std::string(64, '2')},
  };
  for (const auto& c : cases) {
    const auto encoded = compact_encoding::encode_holepunch_payload(c.payload);
    ASSERT_TRUE(encoded) << c.what;
    EXPECT_EQ(hex(*encoded), c.encoded) << c.what;
    EXPECT_EQ(compact_encoding::decode_holepunch_payload(*encoded).value(), c.payload) << c.what;
  }

  // Unknown flag bits and trailing bytes are ignored.
  HolepunchPayload connected;
  connected.connected = true;
  // c1 is 0x80 + 0x40 + 0x01, and only the last of these has a meaning.
  EXPECT_EQ(compact_encoding::decode_holepunch_payload(unhex("c10000000000ffff")).value(), connected);

  HolepunchPayload unparsable;
  unparsable.remote_address = Ipv4Peer{"1.2.3", 1};
  const auto bad_host = compact_encoding::encode_holepunch_payload(unparsable);
  ASSERT_FALSE(bad_host);
  EXPECT_EQ(bad_host.error(), EncodingError(EncodingError::InvalidIpv4{"1.2.3"}));
  // Flag 0x10 announces a 32-byte token, but two bytes follow the header.
  const auto truncated = compact_encoding::decode_holepunch_payload(unhex("10000000aaaa"));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), EncodingError(EncodingError::OutOfBounds{32, 2}));
}

class Sealing : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test and calls SetUp before its body, so each test
  // draws its own secret.
  void SetUp() override { crypto::random_bytes(secret); }
  std::array<std::uint8_t, 32> secret;
};

TEST_F(Sealing, RoundTripsWithAFreshNonceEachTime) {
  const auto empty = crypto::seal_holepunch_payload({}, secret).value();
  // 24 nonce + 16 tag + 4 bytes for the empty payload's header.
  EXPECT_EQ(empty.size(), 44u);
  EXPECT_EQ(crypto::open_holepunch_payload(empty, secret).value(), HolepunchPayload{});

  const auto a = crypto::seal_holepunch_payload(full_payload(), secret).value();
  const auto b = crypto::seal_holepunch_payload(full_payload(), secret).value();
  EXPECT_EQ(a.size(), 40 + compact_encoding::encode_holepunch_payload(full_payload())->size());
  EXPECT_NE(Bytes(a.begin(), a.begin() + 24), Bytes(b.begin(), b.begin() + 24));
  EXPECT_NE(a, b);
  EXPECT_EQ(crypto::open_holepunch_payload(a, secret).value(), full_payload());
  EXPECT_EQ(crypto::open_holepunch_payload(b, secret).value(), full_payload());

  // The layout is NaCl's secretbox under the nonce it carries.
  const auto plain = compact_encoding::encode_holepunch_payload(full_payload()).value();
  Bytes box(plain.size() + 16);
  // Sealing by hand with the nonce from the front of a must give the rest of a byte for byte, tag
  // included.
  crypto_secretbox_easy(box.data(), plain.data(), plain.size(), a.data(), secret.data());
  EXPECT_EQ(Bytes(a.begin() + 24, a.end()), box);
}

// A whole sealed payload against fixed bytes: the nonce comes from a seeded source.
TEST(SealingKnownAnswer, FixedNonceGivesFixedBytes) {
  std::array<std::uint8_t, 32> secret;
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  rt::SeededRandom nonce(7);
  // The extra argument supplies the nonce bytes; a fixed seed makes the nonce, and with it the
  // whole output, repeatable.
  const auto sealed = crypto::seal_holepunch_payload(full_payload(), secret, nonce).value();
  EXPECT_EQ(hex(sealed),
            "d70d3259e4e1cb631c663cf4d73c4c04022ab1ba804098e6430765d2efc362675f43c33515ff78bb6d2ce771b562be665d92ada851"
            "a99fe2fdd63a4047ee9e6d65869ffbf7976a1b369fdff49ddcd8afe498411dbcc4882c8c3222bc01d6e779517103d44e621827d35d"
            "0b98c5b7226414aa04e00341411102f762df45206d5d9d");
  // The nonce in front is the source's first 24 bytes.
  rt::SeededRandom again(7);
  std::array<std::uint8_t, 24> first;
  again.fill(first);
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 24), Bytes(first.begin(), first.end()));
  EXPECT_EQ(crypto::open_holepunch_payload(sealed, secret).value(), full_payload());
}

TEST_F(Sealing, OpeningRefusesShortForgedAndUndecodableInput) {
  // kind is passed only for its type. !r is tested first because error() may not be read on a
  // result that holds a value.
  auto is = [](const auto& r, auto kind) { return !r && r.error().template is<decltype(kind)>(); };
  EXPECT_TRUE(is(crypto::open_holepunch_payload(Bytes(40), secret), SecurePayloadError::BufferTooShort{}));
  EXPECT_TRUE(is(crypto::open_holepunch_payload(Bytes(), secret), SecurePayloadError::BufferTooShort{}));
  // 41 bytes is the shortest input that passes the length check, and it then fails authentication.
  EXPECT_TRUE(is(crypto::open_holepunch_payload(Bytes(41), secret), SecurePayloadError::DecryptionFailed{}));

  const auto sealed = crypto::seal_holepunch_payload(full_payload(), secret).value();
  // Flips one bit in each byte of the nonce, the tag and the ciphertext in turn; a change anywhere
  // must make authentication fail.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_TRUE(is(crypto::open_holepunch_payload(bad, secret), SecurePayloadError::DecryptionFailed{})) << i;
  }
  auto other = secret;
  other[0] ^= 1;
  EXPECT_TRUE(is(crypto::open_holepunch_payload(sealed, other), SecurePayloadError::DecryptionFailed{}));

  // Authentic but malformed plaintext: flags announce a token that is not there.
  const Bytes plain = unhex("1000000001");
  Bytes forged(40 + plain.size());
  // The nonce must be in place first, as the call below reads it from the same buffer it writes
  // to.
  crypto::random_bytes(std::span(forged).first(24));
  crypto_secretbox_easy(forged.data() + 24, plain.data(), plain.size(), forged.data(), secret.data());
  const auto r = crypto::open_holepunch_payload(forged, secret);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "encoding error: out of bounds: need 32 bytes, have 1");

  HolepunchPayload unparsable;
  unparsable.addresses = std::vector<Ipv4Peer>{{"x", 1}};
  const auto bad_host = crypto::seal_holepunch_payload(unparsable, secret);
  ASSERT_FALSE(bad_host);
  EXPECT_TRUE(bad_host.error().is<EncodingError>());
}

}  // namespace
}  // namespace meshquill_dht
