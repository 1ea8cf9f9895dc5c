// The pairing-relay messages and the choice of a relay.

#include <gtest/gtest.h>

#include <map>

#include "meshquill-dht/pair_relay/messages.hpp"
#include "meshquill-dht/peerdht/relay/select.hpp"

namespace {

using namespace meshquill_dht;
using pair_relay::PairMessage;
using Bytes = std::vector<std::uint8_t>;

// The bytes run from 0xA0 to 0xBF, all different, so a token that is shifted, cut or reordered on
// the wire cannot compare equal by chance.
Bytes32 sample_token() {
  Bytes32 t;
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(0xA0 + i);
  return t;
}

// Lays out the expected bytes by hand, without calling the encoder under test: one flags byte, the
// 32 token bytes, then the tail. With an empty tail this is 33 bytes, which is also the whole
// Unpair message.
Bytes with_token(std::uint8_t flags, const Bytes& tail) {
  Bytes out{flags};
  const Bytes32 t = sample_token();
  out.insert(out.end(), t.begin(), t.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(PairMessage, EncodesFlagsTokenStreamIdAndSeq) {
  struct Case {
    bool is_initiator;
    std::uint64_t stream_id;
    std::uint64_t seq;
    Bytes tail;  // after flags and token
  };
  // The ids sit on both sides of each change in length: 252 still fits in one byte, 253 needs the
  // prefix 0xFD and two bytes, 65536 needs 0xFE and four. The bytes after a prefix are
  // little-endian, so 65536 is FE 00 00 01 00. The last byte of each tail is seq.
  const Case cases[] = {
      {true, 7, 0, {0x07, 0x00}},
      {false, 252, 0, {0xFC, 0x00}},
      {false, 253, 0, {0xFD, 0xFD, 0x00, 0x00}},
      {true, 65535, 0, {0xFD, 0xFF, 0xFF, 0x00}},
      {true, 65536, 0, {0xFE, 0x00, 0x00, 0x01, 0x00, 0x00}},
      {false, 4294967295u, 1, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    const PairMessage m{c.is_initiator, sample_token(), c.stream_id, c.seq};
    const Bytes wire = pair_relay::encode_pair(m);
    EXPECT_EQ(wire, with_token(c.is_initiator ? 1 : 0, c.tail)) << c.stream_id;
    auto back = pair_relay::decode_pair(wire);
    ASSERT_TRUE(back) << c.stream_id;
    // Compares the whole message, so seq and the token must survive the round trip as well as the
    // id.
    EXPECT_EQ(*back, m);
  }
  // The usual request: 35 bytes.
  EXPECT_EQ(pair_relay::encode_pair(PairMessage{true, sample_token(), 7, 0}).size(), 35u);
}

TEST(PairMessage, ReadsOnlyBitZeroOfTheFlagsAndIgnoresTrailingBytes) {
  struct Case {
    Bytes wire;
    bool is_initiator;
    std::uint64_t stream_id;
  };
  // 0x02 has a flag bit set but bit zero clear, so it reads as false. The last row needs the
  // eight-byte form: 0xFF, then 00 00 00 00 01 00 00 00 for 2^32, then seq.
  const Case cases[] = {
      {with_token(0x03, {0x05, 0x00}), true, 5},
      {with_token(0x02, {0x05, 0x00}), false, 5},
      {with_token(0xFF, {0x05, 0x00}), true, 5},
      {with_token(0x01, {0x09, 0x00, 0xAA, 0xBB, 0xCC}), true, 9},
      {with_token(0x00, {0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}), false, 4294967296ull},
  };
  for (const Case& c : cases) {
    auto m = pair_relay::decode_pair(c.wire);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->is_initiator, c.is_initiator);
    EXPECT_EQ(m->token, sample_token());
    EXPECT_EQ(m->stream_id, c.stream_id);
  }
}

TEST(PairMessage, RefusesShortPayloadsWithTheFirstFailingRead) {
  using OOB = EncodingError::OutOfBounds;
  struct Case {
    std::size_t length;  // a prefix of a valid 37-byte payload
    EncodingError error;
    const char* text;
  };
  // Flags are at offset 0, the token at 1 to 32, the 0xFD prefix at 33, its two id bytes at 34 and
  // 35, and seq at 36. Each length below cuts off one of these reads.
  const Bytes full = with_token(0x01, {0xFD, 0x00, 0x01, 0x00});
  // The error counts only the field being read, not the whole message. At length 32 the flags are
  // consumed and 31 of 32 token bytes remain; at length 34 the prefix is read and its two bytes
  // are missing.
  const Case cases[] = {
      {0, EncodingError{OOB{1, 0}}, "out of bounds: need 1 bytes, have 0"},
      {1, EncodingError{OOB{32, 0}}, "out of bounds: need 32 bytes, have 0"},
      {32, EncodingError{OOB{32, 31}}, "out of bounds: need 32 bytes, have 31"},
      {33, EncodingError{OOB{1, 0}}, "out of bounds: need 1 bytes, have 0"},
      {34, EncodingError{OOB{2, 0}}, "out of bounds: need 2 bytes, have 0"},
      {36, EncodingError{OOB{1, 0}}, "out of bounds: need 1 bytes, have 0"},
  };
  for (const Case& c : cases) {
    auto m = pair_relay::decode_pair(std::span(full).first(c.length));
    ASSERT_FALSE(m) << c.length;
    EXPECT_EQ(m.error(), c.error) << c.length;
    EXPECT_EQ(m.error().message(), c.text);
  }
  // A stream id of 2^53 or more is refused by the uint reader.
  auto big = pair_relay::decode_pair(with_token(0, {0xFF, 0, 0, 0, 0, 0, 0, 0x20, 0, 0}));
  // The little-endian bytes put 0x20 at position 6, which is 0x20 shifted left by 48, exactly
  // 2^53. The payload is complete, so the refusal is about the value and not the length.
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().get_if<EncodingError::UintOutOfRange>());
}

TEST(UnpairMessage, IsAZeroByteAndTheToken) {
  const Bytes wire = pair_relay::encode_unpair(sample_token());
  EXPECT_EQ(wire.size(), 33u);
  EXPECT_EQ(wire, with_token(0x00, {}));
}

TEST(ChooseRelay, FollowsTheSetting) {
  using peerdht::RelayThrough;
  using peerdht::relay::select::choose_relay;
  // The seed is fixed so that the counts checked at the end do not vary between runs.
  rt::SeededRandom random(7);
  Bytes32 a{}, b{}, c{};
  a[0] = 1;
  b[0] = 2;
  c[0] = 3;
  EXPECT_EQ(choose_relay(RelayThrough{RelayThrough::Fixed{a}}, random), a);
  // An empty list has nothing to draw from and must give no relay.
  EXPECT_EQ(choose_relay(RelayThrough{RelayThrough::List{{}}}, random), std::nullopt);
  EXPECT_EQ(choose_relay(RelayThrough{RelayThrough::List{{b}}}, random), b);
  // The lambda holds c by reference, so c must outlive every call made through this callback.
  auto answer = std::make_shared<std::function<std::optional<Bytes32>()>>([&] { return std::optional(c); });
  EXPECT_EQ(choose_relay(RelayThrough{RelayThrough::Callback{answer}}, random), c);
  auto none = std::make_shared<std::function<std::optional<Bytes32>()>>([] { return std::optional<Bytes32>(); });
  EXPECT_EQ(choose_relay(RelayThrough{RelayThrough::Callback{none}}, random), std::nullopt);

  // Three keys: each drawn about a third of the time.
  const RelayThrough three{RelayThrough::List{{a, b, c}}};
  std::map<std::uint8_t, int> seen;
  constexpr int N = 3000;
  // The first byte tells the three keys apart and serves as the map key. Dereferencing is fine
  // here because the list is not empty.
  for (int i = 0; i < N; ++i) ++seen[(*choose_relay(three, random))[0]];
  ASSERT_EQ(seen.size(), 3u);
  // The expected count is 1000 and the accepted range is 851 to 1149. The standard deviation is
  // about 26, so the margin is nearly six of them and still catches a skewed draw.
  for (const auto& [key, n] : seen) {
    EXPECT_GT(n, N / 3 - 150) << int(key);
    EXPECT_LT(n, N / 3 + 150) << int(key);
  }
}

}  // namespace
