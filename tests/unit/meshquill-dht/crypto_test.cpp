/*
 * Checks key pairs, signatures, namespace derivation and hashing against fixed vectors and against
 * each other. The namespace tests compare three routes to one value: an expected digest,
 * derivation from a base and an id, and the lazily built accessor. The signable test combines the
 * rest, recomputing the digest with hash32 and signing with a generated pair. Generated keys
 * differ on each run, so assertions on them test relations, not bytes.
 */
#include "meshquill-dht/crypto.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "unit/meshquill-dht/hex_util.hpp"

namespace meshquill_dht {
namespace {

using test::hex;
using test::unhex;

TEST(KeyPair, FromSeedIsTheStandardEd25519Derivation) {
  struct Case {
    const char* seed;
    const char* public_key;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29"},
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
  };
  for (const auto& c : cases) {
    const auto seed = test::unhex_array<32>(c.seed);
    const KeyPair kp = KeyPair::from_seed(seed);
    EXPECT_EQ(hex(kp.public_key), c.public_key);
    // The secret key is 64 bytes, the 32-byte seed followed by the public key, so its hex is the
    // two strings joined.
    EXPECT_EQ(hex(kp.secret_key), std::string(c.seed) + c.public_key);
  }
}

TEST(KeyPair, GenerateGivesFreshPairsThatSign) {
  const KeyPair a = KeyPair::generate();
  const KeyPair b = KeyPair::generate();
  EXPECT_NE(a.public_key, b.public_key);
  for (const KeyPair* kp : {&a, &b}) {
    EXPECT_TRUE(std::equal(kp->public_key.begin(), kp->public_key.end(), kp->secret_key.begin() + 32));
    // seed() has to return enough to rebuild the pair, so deriving from it again must land on the
    // same public key.
    EXPECT_EQ(KeyPair::from_seed(kp->seed()).public_key, kp->public_key);
  }
  const std::uint8_t msg[] = {1, 2, 3};
  const auto sig = crypto::sign(a, msg);
  EXPECT_TRUE(crypto::verify(a.public_key, msg, sig));
  EXPECT_FALSE(crypto::verify(b.public_key, msg, sig));
}

TEST(Namespaces, DhtValuesMatchIndependentDigests) {
  // BLAKE2b-256(base ‖ id), computed with Python's hashlib.
  const char* expected[] = {
      "36386adddf9f6fd60db83a6f42fc159d1146aa8644037664230aaa1f0179d497",  // 4 announce
      "ded293cd93fb395e756ecf5fff426529e72c36eacc22e5ed944d9099a2561e32",  // 5 unannounce
      "668e823edd5ce7f5338d68bf1161f4a3c28ce437ee2ab49efd30d99366039b1e",  // 6 mutable put
      "14d6d4b49214ab1033ed204976caa258bae9e1e8543b9ad1fd996a910b0c4e3a",  // 0 peer handshake
      "f1191cd5e67b10b54a507033280ed1ff0e12278268d5679c8f93d417210d168b",  // 1 peer holepunch
  };
  // The order here ties three arrays together: ids[i], expected[i] and lazy[i] must describe the
  // same namespace. Index 3, for example, is id 0, the peer handshake.
  const std::uint8_t ids[] = {4, 5, 6, 0, 1};
  const auto derived = crypto::namespaces_from_base(crypto::DHT_NAMESPACE_BASE, ids);
  const crypto::Namespace* lazy[] = {&crypto::lazy_ns_announce(), &crypto::lazy_ns_unannounce(),
                                     &crypto::lazy_ns_mutable_put(), &crypto::lazy_ns_peer_handshake(),
                                     &crypto::lazy_ns_peer_holepunch()};
  ASSERT_EQ(derived.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(hex(derived[i]), expected[i]) << i;
    EXPECT_EQ(*lazy[i], derived[i]) << i;
  }

  const std::uint8_t ss_ids[] = {0, 1};
  const auto ss = crypto::namespaces_from_base(crypto::SECRET_STREAM_NAMESPACE_BASE, ss_ids);
  EXPECT_EQ(hex(ss[0]), "a931a0155b5c09e6d28628236af83c4b8a6af9af60986edeede9dc5d63192bf7");
  EXPECT_EQ(hex(ss[1]), "742c9d833d430af4c48a8705e91631eecf295442bbca18996e597097723b1061");

  // From a name: its BLAKE2b-256 is the base.
  const std::string name = "some/name";
  const std::uint8_t one[] = {7};
  const std::span<const std::uint8_t> name_bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  EXPECT_EQ(crypto::namespace_(name_bytes, one), crypto::namespaces_from_base(crypto::hash32(name_bytes), one));
}

TEST(Namespaces, ConcurrentFirstUseSeesOneValue) {
  std::vector<const crypto::Namespace*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread writes its own slot of a vector sized beforehand, so the writes need no lock;
    // the joins below must finish before seen is read.
    threads.emplace_back([&, i] { seen[i] = &crypto::lazy_ns_mutable_put(); });
  }
  for (auto& t : threads) t.join();
  // Comparing addresses is stricter than comparing values: each thread must get the one shared
  // object, not an equal copy.
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(hex(*seen[0]), "668e823edd5ce7f5338d68bf1161f4a3c28ce437ee2ab49efd30d99366039b1e");
}

TEST(HashParts, IsTheDigestOfTheConcatenation) {
  std::vector<std::uint8_t> all(200);
  // The cast keeps the low 8 bits, so i = 9 gives 284 - 256 = 28. As 31 is odd, the 200 values all
  // differ, and slices hashed in the wrong order would show.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = std::uint8_t(i * 31 + 5);
  const auto whole = crypto::hash32(all);
  const std::span<const std::uint8_t> s(all);
  // Slices of 32, 32, 32, 104 and 0 bytes cover all 200; the empty one must add nothing.
  EXPECT_EQ(crypto::hash_parts({s.subspan(0, 32), s.subspan(32, 32), s.subspan(64, 32), s.subspan(96), {}}), whole);
  // Moving bytes across the slice boundaries does not change the digest.
  EXPECT_EQ(crypto::hash_parts({s.subspan(0, 1), s.subspan(1, 90), s.subspan(91, 9), s.subspan(100, 50), s.subspan(150)}),
            whole);
  EXPECT_EQ(hex(crypto::hash_parts({})), hex(crypto::hash32({})));
}

TEST(AnnounceSignable, BindsEveryInputAndTheCommand) {
  const auto target = test::filled<32>(1), node = test::filled<32>(2), token = test::filled<32>(3);
  const auto record = unhex("aa00");
  // The signable is the 32-byte namespace followed by a digest of the inputs, so only the first
  // half tells the two commands apart.
  const auto announce = crypto::announce_signable(crypto::lazy_ns_announce(), target, node, token, record, {});
  const auto unannounce = crypto::announce_signable(crypto::lazy_ns_unannounce(), target, node, token, record, {});
  // Same digest, different namespace.
  EXPECT_TRUE(std::equal(announce.begin() + 32, announce.end(), unannounce.begin() + 32));
  EXPECT_FALSE(std::equal(announce.begin(), announce.begin() + 32, unannounce.begin()));
  EXPECT_TRUE(std::equal(announce.begin(), announce.begin() + 32, crypto::lazy_ns_announce().begin()));
  // The second half hashes a plain concatenation in this order, 32 + 32 + 32 + 2 = 98 bytes; the
  // empty last argument adds nothing.
  std::vector<std::uint8_t> concat;
  for (auto part : {std::span<const std::uint8_t>(target), std::span<const std::uint8_t>(node),
                    std::span<const std::uint8_t>(token), std::span<const std::uint8_t>(record)}) {
    concat.insert(concat.end(), part.begin(), part.end());
  }
  const auto digest = crypto::hash32(concat);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), announce.begin() + 32));

  const KeyPair kp = KeyPair::generate();
  const auto sig = crypto::sign(kp, announce);
  EXPECT_TRUE(crypto::verify(kp.public_key, announce, sig));
  const auto other_token = test::filled<32>(4);
  const auto forged = crypto::announce_signable(crypto::lazy_ns_announce(), target, node, other_token, record, {});
  EXPECT_FALSE(crypto::verify(kp.public_key, forged, sig));
  // Here the digest half is identical and the namespace alone makes the signature fail, so a
  // signed announce can't serve as an unannounce.
  EXPECT_FALSE(crypto::verify(kp.public_key, unannounce, sig));
}

}  // namespace
}  // namespace meshquill_dht
