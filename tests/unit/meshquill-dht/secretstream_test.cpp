/*
 * Holds the secret stream to libsodium's implementation of the same construction, with one side
 * pushing and the other pulling, in both directions. Push and Pull each carry a state of key,
 * message counter and nonce that moves on with every accepted message, so messages must be read in
 * the order they were written. Besides the bytes, many tests compare that state with libsodium's,
 * since a difference there would surface only in a later message. Fixed sizes come first, then
 * tampering, buffer layouts, log lines and the counter wrap, and at the end seeded random streams.
 */
#include "meshquill-dht/secretstream.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "diag/diag.hpp"
#include "meshquill-dht/crypto.hpp"
#include "unit/meshquill-dht/hex_util.hpp"

namespace meshquill_dht::secretstream {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // Wraps modulo 256; pattern(3, 0) is 0, 13, 26. As 13 is odd, a value repeats only after 256
  // bytes, so shifted or swapped blocks show up.
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + i * 13);
  return b;
}

// googletest builds a new fixture for each test, so no two tests share a key and header.
class SecretstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::random_bytes(key);
    crypto::random_bytes(header);
  }
  Key key;
  Header header;
};

TEST_F(SecretstreamTest, EmptyPlaintextIsA17ByteKeepalive) {
  Push push = Push::with_header(key, header);
  Pull pull(key, header);
  const Bytes m = push.push(Bytes{});
  // One encrypted tag byte and a 16-byte MAC frame every message, so 17 bytes is the shortest
  // there can be.
  ASSERT_EQ(m.size(), 17u);
  const auto r = pull.pull(m);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->plaintext.empty());
  EXPECT_EQ(r->tag, TAG_MESSAGE);
}

// Sizes around the 16-byte padding and 64-byte block boundaries of the construction.
constexpr std::size_t kSizes[] = {0, 1, 15, 16, 17, 63, 64, 65, 1000, 70000};

TEST_F(SecretstreamTest, PullReadsWhatLibsodiumPushes) {
  crypto_secretstream_xchacha20poly1305_state ref;
  Header h;
  // libsodium picks the header itself and writes it to h, so the fixture's header is not used
  // here.
  crypto_secretstream_xchacha20poly1305_init_push(&ref, h.data(), key.data());
  Pull pull(key, h);
  // The rekey comes with the fifth message of the first round. The second round therefore repeats
  // every size under the new key.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t n : kSizes) {
      // A rekey tag in the middle makes both sides switch keys after that message.
      const std::uint8_t tag = (n == 17 && round == 0) ? TAG_REKEY : TAG_MESSAGE;
      const Bytes m = pattern(n, std::uint8_t(n));
      Bytes c(n + ABYTES);
      crypto_secretstream_xchacha20poly1305_push(&ref, c.data(), nullptr, m.data(), m.size(), nullptr, 0, tag);
      const auto r = pull.pull(c);
      ASSERT_TRUE(r) << n;
      EXPECT_EQ(r->plaintext, m);
      EXPECT_EQ(r->tag, tag);
    }
  }
  // Compares key, counter and nonce at once. The rekey puts the counter back to 1 and 15 messages
  // follow it, 5 in the first round and 10 in the second, so both sides should stand at 16.
  EXPECT_EQ(0, sodium_memcmp(&ref, &pull.state(), sizeof ref));
}

TEST_F(SecretstreamTest, LibsodiumPullsWhatPushWrites) {
  Push push = Push::with_header(key, header);
  crypto_secretstream_xchacha20poly1305_state ref;
  ASSERT_EQ(0, crypto_secretstream_xchacha20poly1305_init_pull(&ref, header.data(), key.data()));
  for (int round = 0; round < 2; ++round) {
    for (std::size_t n : kSizes) {
      const Bytes m = pattern(n, std::uint8_t(n + 1));
      const Bytes c = push.push(m);
      ASSERT_EQ(c.size(), n + ABYTES);
      Bytes out(n);
      // 0xff is none of the four tags, so a tag that was never written cannot pass for a real one.
      unsigned char tag = 0xff;
      ASSERT_EQ(0, crypto_secretstream_xchacha20poly1305_pull(&ref, out.data(), nullptr, &tag, c.data(),
                                                              c.size(), nullptr, 0));
      EXPECT_EQ(out, m);
      EXPECT_EQ(tag, TAG_MESSAGE);
    }
  }
}

TEST_F(SecretstreamTest, TamperedMessageFailsAndTheNextStillDecrypts) {
  Push push = Push::with_header(key, header);
  Pull pull(key, header);
  const Bytes first = push.push(pattern(40, 1));
  const Bytes second = push.push(pattern(5, 2));
  // The 57 bytes are the encrypted tag, 40 bytes of ciphertext and the 16-byte MAC, so this
  // damages every part in turn. All the copies go to the same Pull.
  for (std::size_t i = 0; i < first.size(); ++i) {
    Bytes bad = first;
    bad[i] ^= 0x10;
    const auto r = pull.pull(bad);
    ASSERT_FALSE(r) << i;
    EXPECT_TRUE(r.error().is<SecretstreamError::DecryptionFailed>());
  }
  // Succeeds only if none of the 57 refusals advanced the counter or changed the nonce.
  EXPECT_EQ(pull.pull(first)->plaintext, pattern(40, 1));
  // Replaying a message or skipping one fails too: each is bound to its position.
  EXPECT_FALSE(pull.pull(first));
  // The refused replay must not have used up a position either, or this message would be out of
  // step.
  EXPECT_EQ(pull.pull(second)->plaintext, pattern(5, 2));

  // One byte short of the minimum. It gets its own error, since there is no complete tag and MAC
  // to check.
  const auto short_msg = pull.pull(Bytes(16));
  ASSERT_FALSE(short_msg);
  EXPECT_TRUE(short_msg.error().is<SecretstreamError::CiphertextTooShort>());
  EXPECT_EQ(short_msg.error().message(), "ciphertext too short");
}

TEST_F(SecretstreamTest, InPlaceAndHeaderSeparation) {
  // Plaintext placed at out + 1 is encrypted and decrypted in place.
  const Bytes m = pattern(100, 9);
  Bytes buf(m.size() + ABYTES);
  // The sealed message puts its tag byte at index 0 and the ciphertext from index 1. With the
  // plaintext already there, each byte is encrypted where it lies and the MAC fills the last 16
  // bytes.
  std::copy(m.begin(), m.end(), buf.begin() + 1);
  Push a = Push::with_header(key, header);
  a.push(std::span<const std::uint8_t>(buf.data() + 1, m.size()), buf);
  // A stream that has sent nothing yet, with the same key and header, must give the same bytes
  // from a separate input buffer. Reusing the first Push would not do, as its counter has moved
  // on.
  EXPECT_EQ(buf, Push::with_header(key, header).push(m));
  Pull pull(key, header);
  // The output overlaps the ciphertext being read, so buf holds the plaintext from index 1
  // afterwards.
  ASSERT_EQ(pull.pull(buf, std::span<std::uint8_t>(buf.data() + 1, m.size())).value(), TAG_MESSAGE);
  EXPECT_TRUE(std::equal(m.begin(), m.end(), buf.begin() + 1));

  // Same key, another header: unrelated ciphertext, and the other header's Pull refuses it.
  Header other = header;
  // Byte 23 is the last of the header. The construction derives the subkey from the first 16 bytes
  // and puts the other 8 into the nonce, so both streams have the same subkey here and the nonce
  // alone must separate them.
  other[23] ^= 1;
  const Bytes c1 = Push::with_header(key, header).push(m);
  const Bytes c2 = Push::with_header(key, other).push(m);
  std::size_t equal = 0;
  for (std::size_t i = 0; i < c1.size(); ++i) equal += c1[i] == c2[i];
  // Unrelated bytes agree once in 256 times, which is about 0.5 of these 117. The bound of 8
  // leaves room for chance without hiding a reused keystream.
  EXPECT_LT(equal, 8u);
  EXPECT_FALSE(Pull(key, other).pull(c1));
}

TEST_F(SecretstreamTest, DebugEvents) {
  // The writer below holds a reference to this vector, so it must outlive the installed log;
  // reset() ends that before the lines are examined.
  std::vector<std::string> lines;
  diag::install(diag::Filter::parse("meshquill_dht::secretstream=debug"),
                {.colour = false, .writer = [&](std::string_view l) { lines.emplace_back(l); }});
  Push push = Push::with_header(key, header);
  Pull pull(key, header);
  ASSERT_TRUE(pull.pull(push.push(pattern(3, 0))));
  diag::reset();
  ASSERT_EQ(lines.size(), 4u);
  // Only the endings are compared, because the text before them is not fixed here. The escaped
  // bytes are an en dash in UTF-8, and the length of 20 is 3 bytes of plaintext plus 17.
  const char* expected[] = {
      "meshquill_dht::secretstream: Push::with_header \xe2\x80\x93 subkey derived\n",
      "meshquill_dht::secretstream: Pull::new \xe2\x80\x93 subkey derived\n",
      "meshquill_dht::secretstream: Push::push tag=0 plaintext_len=3 ciphertext_len=20\n",
      "meshquill_dht::secretstream: Pull::pull tag=0 message_len=20\n",
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(lines[i].find(" DEBUG "), std::string::npos) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(expected[i])) << lines[i];
  }
}

// The counter is 4 bytes: after 2^32 - 1 messages it wraps, and both directions rekey on their own,
// no tag asking for it. Started two messages short of the wrap, each side must match libsodium's
// secretstream message for message and state for state through it.
TEST_F(SecretstreamTest, BothDirectionsRekeyWhenTheCounterWraps) {
  crypto_secretstream_xchacha20poly1305_state near_wrap;
  Header h;
  crypto_secretstream_xchacha20poly1305_init_push(&near_wrap, h.data(), key.data());
  const std::uint8_t counter_before_wrap[4] = {0xfe, 0xff, 0xff, 0xff};  // little-endian 2^32 - 2
  // The counter is the first 4 bytes of the nonce field. Overwriting it alone leaves the key and
  // the rest of the nonce as init_push made them.
  std::memcpy(near_wrap.nonce, counter_before_wrap, sizeof counter_before_wrap);

  // A pusher and a puller start from the same state in this construction, so one prepared state
  // can seed all four parties.
  crypto_secretstream_xchacha20poly1305_state ref_push = near_wrap;
  crypto_secretstream_xchacha20poly1305_state ref_pull = near_wrap;
  Push push = Push::from_state(near_wrap);
  Pull pull = Pull::from_state(near_wrap);
  // The first message takes the counter from 2^32 - 2 to 2^32 - 1. The second takes it to 0, which
  // triggers the rekey and sets it to 1. The last two run under the new key and leave it at 3.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Bytes m = pattern(std::size_t(30 + i), std::uint8_t(i));
    Bytes theirs(m.size() + ABYTES);
    crypto_secretstream_xchacha20poly1305_push(&ref_push, theirs.data(), nullptr, m.data(), m.size(), nullptr, 0,
                                               TAG_MESSAGE);
    EXPECT_EQ(push.push(m), theirs);
    const auto got = pull.pull(theirs);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->plaintext, m);
    // libsodium's puller reads the message too, so that there is a reference state to compare with
    // ours on the receiving side.
    Bytes out(m.size());
    unsigned char tag = 0xff;
    ASSERT_EQ(0, crypto_secretstream_xchacha20poly1305_pull(&ref_pull, out.data(), nullptr, &tag, theirs.data(),
                                                            theirs.size(), nullptr, 0));
    ASSERT_EQ(0, std::memcmp(&ref_push, &push.state(), sizeof ref_push));
    ASSERT_EQ(0, std::memcmp(&ref_pull, &pull.state(), sizeof ref_pull));
    if (i == 1) {  // the wrapping message: new keys and the counter back at 1
      EXPECT_NE(0, std::memcmp(push.state().k, near_wrap.k, sizeof near_wrap.k));
      const std::uint8_t one[4] = {1, 0, 0, 0};
      EXPECT_EQ(0, std::memcmp(push.state().nonce, one, sizeof one));
    }
  }
}

// Random keys, headers, sizes (0 to 64 KiB, more of them near the padding and block edges),
// libsodium's four tags and both buffer layouts (in place and apart), in both directions: the
// messages and the states must match libsodium's after every message.
class SecretstreamDifferential : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  // Seeded from the test parameter, so a failing stream comes out the same on the next run. Every
  // draw moves the generator on, so adding or reordering one changes all the data after it.
  std::mt19937_64 rng{GetParam()};

  std::size_t random_size() {
    switch (rng() % 4) {
      // 0 to 129, enough to cross the second 64-byte block boundary by one byte.
      case 0: return rng() % 130;
      // The shift runs from 0 to 16. The smallest result is 1 + 0 - 1 = 0, and the largest is
      // 65536 + 2 - 1 = 65537, one byte above 64 KiB.
      case 1: return (std::size_t{1} << (rng() % 17)) + (rng() % 3) - 1;  // powers of two, give or take one
      default: return rng() % (64 * 1024 + 1);
    }
  }
  Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = std::uint8_t(rng());
    return b;
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> random_array() {
    std::array<std::uint8_t, N> a;
    for (auto& x : a) x = std::uint8_t(rng());
    return a;
  }
};

TEST_P(SecretstreamDifferential, LibsodiumPushOurPull) {
  for (int stream = 0; stream < 8; ++stream) {
    const Key key = random_array<KEY_BYTES>();
    Header header;
    crypto_secretstream_xchacha20poly1305_state ref;
    crypto_secretstream_xchacha20poly1305_init_push(&ref, header.data(), key.data());
    Pull pull(key, header);
    for (int i = 0; i < 40; ++i) {
      // FINAL contains the REKEY bit, so about half of these messages switch keys. The stream
      // simply goes on after a FINAL, as neither side stops at it.
      static constexpr std::uint8_t kTags[] = {
          crypto_secretstream_xchacha20poly1305_TAG_MESSAGE, crypto_secretstream_xchacha20poly1305_TAG_PUSH,
          crypto_secretstream_xchacha20poly1305_TAG_REKEY, crypto_secretstream_xchacha20poly1305_TAG_FINAL};
      const std::uint8_t tag = kTags[rng() % 4];
      const Bytes m = random_bytes(random_size());
      Bytes c(m.size() + ABYTES);
      crypto_secretstream_xchacha20poly1305_push(&ref, c.data(), nullptr, m.data(), m.size(), nullptr, 0, tag);
      Bytes got(m.size());
      std::expected<std::uint8_t, SecretstreamError> r;
      const bool in_place = rng() % 2 == 0;
      if (in_place) {
        r = pull.pull(c, std::span(c.data() + 1, m.size()));
        // Drops the tag byte in front and the 16-byte MAC behind, leaving the plaintext that was
        // written over the ciphertext.
        got.assign(c.begin() + 1, c.end() - 16);
      } else {
        r = pull.pull(c, got);
      }
      ASSERT_TRUE(r) << "stream " << stream << " message " << i << " size " << m.size();
      EXPECT_EQ(*r, tag);
      ASSERT_EQ(got, m) << "stream " << stream << " message " << i << " in place " << in_place;
      ASSERT_EQ(0, std::memcmp(&ref, &pull.state(), sizeof ref)) << "stream " << stream << " message " << i;
      if (rng() % 8 == 0) {  // an explicit rekey of the state as it stands
        // Both rekeys work on copies. Changing the live Pull state would put it out of step with
        // libsodium's pusher and break the next message.
        State ours = pull.state();
        crypto_secretstream_xchacha20poly1305_state theirs = ref;
        rekey(ours);
        crypto_secretstream_xchacha20poly1305_rekey(&theirs);
        ASSERT_EQ(0, std::memcmp(&ours, &theirs, sizeof ours));
      }
    }
  }
}

TEST_P(SecretstreamDifferential, OurPushLibsodiumPull) {
  for (int stream = 0; stream < 8; ++stream) {
    const Key key = random_array<KEY_BYTES>();
    const Header header = random_array<HEADER_BYTES>();
    Push push = Push::with_header(key, header);
    crypto_secretstream_xchacha20poly1305_state ref;
    ASSERT_EQ(0, crypto_secretstream_xchacha20poly1305_init_pull(&ref, header.data(), key.data()));
    for (int i = 0; i < 40; ++i) {
      const Bytes m = random_bytes(random_size());
      Bytes c(m.size() + ABYTES);
      // About half of the messages are sealed over their own plaintext and half from a separate
      // buffer; libsodium must be able to read either.
      if (rng() % 2 == 0) {
        std::copy(m.begin(), m.end(), c.begin() + 1);
        push.push(std::span<const std::uint8_t>(c.data() + 1, m.size()), c);
      } else {
        push.push(m, c);
      }
      Bytes got(m.size());
      unsigned char tag = 0xff;
      ASSERT_EQ(0, crypto_secretstream_xchacha20poly1305_pull(&ref, got.data(), nullptr, &tag, c.data(), c.size(),
                                                              nullptr, 0))
          << "stream " << stream << " message " << i << " size " << m.size();
      EXPECT_EQ(tag, TAG_MESSAGE);
      ASSERT_EQ(got, m);
      // Push sends plain message tags here, so no rekey takes place in these 40 messages, and the
      // comparison follows the counter and nonce under one key.
      ASSERT_EQ(0, std::memcmp(&ref, &push.state(), sizeof ref)) << "stream " << stream << " message " << i;
    }
  }
}

// With 8 streams of 40 messages, each seed checks 320 messages per direction, 1280 over the four
// seeds.
INSTANTIATE_TEST_SUITE_P(Seeds, SecretstreamDifferential, ::testing::Values(1, 2, 3, 0x53c));

}  // namespace
}  // namespace meshquill_dht::secretstream
