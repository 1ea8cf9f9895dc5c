// The LAN probe and reply datagrams and the checks each side makes.

#include <gtest/gtest.h>

#include "lan/interfaces.hpp"
#include "lan/messages.hpp"
#include "meshquill-dht/crypto.hpp"

namespace {

using lan::Digest;
using lan::LanProbe;
using lan::LanReply;

// Eight different bytes, so a change in byte order shows: written little-endian, as the layout
// test expects, the nonce starts 8, 7, 6.
constexpr uint64_t kNonce = 0x0102030405060708ull;

Digest digest_of(uint8_t seed) {
  std::array<uint8_t, 32> key;
  key.fill(seed);
  return lan::key_digest(key);
}

TEST(LanMessages, ProbeLayout) {
  std::array<uint8_t, 32> key;
  key.fill(9);
  const Digest digest = lan::key_digest(key);
  EXPECT_EQ(digest, meshquill_dht::crypto::hash32(key));
  // The 45 bytes are 4 of magic, 1 of version, 8 of nonce and 32 of digest, so the digest starts
  // at offset 13.
  const auto probe = LanProbe::encode(kNonce, digest);
  ASSERT_EQ(probe.size(), 45u);
  // Room for 47 bytes means the two port bytes of a reply fit behind the probe without a
  // reallocation.
  EXPECT_GE(probe.capacity(), 47u);
  EXPECT_EQ(std::vector<uint8_t>(probe.begin(), probe.begin() + 13),
            (std::vector<uint8_t>{'P', 'R', 'L', 'D', 1, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), probe.begin() + 13));

  const auto reply = LanReply::encode(kNonce, digest, 40001);
  ASSERT_EQ(reply.size(), 47u);
  EXPECT_TRUE(std::equal(probe.begin(), probe.end(), reply.begin()));
  // 40001 is 0x9C41, and the port goes high byte first, unlike the nonce.
  EXPECT_EQ(reply[45], 0x9C);
  EXPECT_EQ(reply[46], 0x41);
}

TEST(LanMessages, ProbeParsing) {
  const Digest digest = digest_of(1);
  auto probe = LanProbe::encode(kNonce, digest);
  auto parsed = LanProbe::parse(probe);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->nonce, kNonce);
  EXPECT_EQ(parsed->digest, digest);

  auto longer = probe;
  longer.push_back(0xee);
  EXPECT_TRUE(LanProbe::parse(longer).has_value());
  // One byte short cuts into the digest, while the extra byte above is simply ignored.
  EXPECT_FALSE(LanProbe::parse(std::span(probe).first(44)).has_value());
  auto bad_magic = probe;
  bad_magic[3] = 'X';
  EXPECT_FALSE(LanProbe::parse(bad_magic).has_value());
  auto bad_version = probe;
  bad_version[4] = 2;
  EXPECT_FALSE(LanProbe::parse(bad_version).has_value());
}

TEST(LanMessages, ReplyChecks) {
  const Digest digest = digest_of(2);
  const lan::Ipv4Octets from = {192, 168, 1, 20};
  const auto reply = LanReply::encode(kNonce, digest, 40001);

  auto dial = LanReply::parse(reply, from, kNonce, digest);
  ASSERT_TRUE(dial.has_value());
  EXPECT_EQ(*dial, (meshquill_dht::Ipv4Peer{"192.168.1.20", 40001}));

  auto longer = reply;
  longer.push_back(0);
  EXPECT_TRUE(LanReply::parse(longer, from, kNonce, digest).has_value());

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Works on a copy, so each case differs from the accepted reply in one byte.
  auto with = [&](size_t at, uint8_t b) {
    auto r = reply;
    r[at] = b;
    return r;
  };
  auto reversed_nonce = reply;
  // Bytes 5 to 12 hold the nonce, behind the magic and the version.
  std::reverse(reversed_nonce.begin() + 5, reversed_nonce.begin() + 13);
  for (const Case& c : std::vector<Case>{
           {"46 bytes", std::vector<uint8_t>(reply.begin(), reply.end() - 1)},
           {"port 0", LanReply::encode(kNonce, digest, 0)},
           {"nonce big-endian", reversed_nonce},
           {"other key", LanReply::encode(kNonce, digest_of(3), 40001)},
           {"other nonce", LanReply::encode(kNonce + 1, digest, 40001)},
           {"magic", with(0, 'p')},
           {"version", with(4, 0)},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(LanReply::parse(c.bytes, from, kNonce, digest).has_value());
  }
}

TEST(LanInterfaces, LoopbackAndRepeatsAreLeftOut) {
  const std::vector<lan::Ipv4Octets> listed = {{127, 0, 0, 1}, {10, 0, 0, 5}, {10, 0, 0, 5}, {127, 1, 2, 3},
                                               {192, 168, 0, 2}};
  EXPECT_EQ(lan::interfaces::usable(listed), (std::vector<lan::Ipv4Octets>{{10, 0, 0, 5}, {192, 168, 0, 2}}));
  // The result depends on the host: with no address to list, the loop checks nothing.
  for (const auto& ip : lan::interfaces::local_ipv4_addresses()) EXPECT_NE(ip[0], 127);
}

}  // namespace
