/*
 * Pins the byte layout of the compact encoding primitives with fixed vectors: variable-length
 * integers, length-prefixed and fixed buffers, IPv4 and IPv6 peers and arrays of them, plus the
 * texts of errors and addresses and the node id hash. Encoders write into an EncodingState created
 * with the exact size, which finish() then gives up as bytes; decoders read from a state made from
 * bytes and advance its start, so successive calls on one state read successive fields. Failures
 * come back as EncodingError values and are compared exactly, including their byte counts.
 */
#include "meshquill-dht/compact_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "meshquill-dht/ip_text.hpp"
#include "meshquill-dht/peer.hpp"
#include "unit/meshquill-dht/wire_test_util.hpp"

namespace {

using namespace meshquill_dht;
namespace ce = meshquill_dht::compact_encoding;
using wire_test::hex;
using wire_test::to_hex;
using OOB = EncodingError::OutOfBounds;

TEST(CompactEncoding, UintVectorsBothWays) {
  struct Case {
    uint64_t value;
    const char* wire;
  };
  // The values sit on both sides of each change of width: up to 252 the byte is the value itself,
  // then fd, fe and ff announce 2, 4 and 8 little-endian bytes. So 300, which is 0x012c, becomes
  // fd 2c 01. The last row is 2^53 - 1, the largest integer accepted.
  const Case cases[] = {
      {0, "00"},
      {252, "fc"},
      {253, "fd fd 00"},
      {300, "fd 2c 01"},
      {65535, "fd ff ff"},
      {65536, "fe 00 00 01 00"},
      {4294967295ULL, "fe ff ff ff ff"},
      {4294967296ULL, "ff 00 00 00 00 01 00 00 00"},
      {9007199254740991ULL, "ff ff ff ff ff ff ff 1f 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto wire = hex(c.wire);
    EXPECT_EQ(to_hex(ce::encode_uint_vec(c.value)), to_hex(wire));
    // The size helper has to agree with the encoder, because callers add up such sizes to create
    // the output state before they write.
    EXPECT_EQ(ce::uint_size(c.value), wire.size());
    auto state = EncodingState::from_bytes(wire);
    EXPECT_EQ(ce::decode_uint(state), c.value);
    // The decoder must stop right after the integer, or the next field would be read from the
    // wrong offset.
    EXPECT_EQ(state.start, wire.size());
  }
}

TEST(CompactEncoding, UintDecodeEdges) {
  struct Case {
    const char* wire;
    EncodingResult<uint64_t> expected;
  };
  // The prefix byte is already consumed when the payload is found short, so fd 01 needs 2 and has
  // 1. The two range errors come from complete 8-byte payloads: the first is 2^53, one above the
  // limit, the second has all 64 bits set.
  const Case cases[] = {
      {"", std::unexpected(EncodingError{OOB{1, 0}})},
      {"fd 01", std::unexpected(EncodingError{OOB{2, 1}})},
      {"fe 01 02", std::unexpected(EncodingError{OOB{4, 2}})},
      {"ff 01 02 03 04 05 06 07", std::unexpected(EncodingError{OOB{8, 7}})},
      {"ff 00 00 00 00 00 00 20 00",
       std::unexpected(EncodingError{EncodingError::UintOutOfRange{9007199254740992ULL}})},
      {"ff ff ff ff ff ff ff ff ff",
       std::unexpected(EncodingError{EncodingError::UintOutOfRange{UINT64_MAX}})},
      // Longer forms than needed are accepted.
      {"fd 05 00", 5},
      {"fe 05 00 00 00", 5},
      {"ff 05 00 00 00 00 00 00 00", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto state = EncodingState::from_bytes(hex(c.wire));
    EXPECT_EQ(ce::decode_uint(state), c.expected);
  }
}

TEST(CompactEncoding, ErrorTexts) {
  struct Case {
    EncodingError error;
    const char* message;
    const char* debug;
  };
  // The rows must stay in the order of the kind() numbers, since the loop below counts them up
  // from 0. The two address rows contain a quote and a newline to show that the message keeps the
  // host text raw while the debug form escapes it.
  const Case cases[] = {
      {OOB{4, 2}, "out of bounds: need 4 bytes, have 2", "OutOfBounds { need: 4, have: 2 }"},
      {EncodingError::IncorrectBufferSize{32, 31}, "incorrect buffer size: expected 32, got 31",
       "IncorrectBufferSize { expected: 32, got: 31 }"},
      {EncodingError::ArrayTooLarge{1048577}, "array too large: 1048577 elements (max 1048576)",
       "ArrayTooLarge(1048577)"},
      {EncodingError::InvalidIpFamily{4}, "invalid IP family: 4", "InvalidIpFamily(4)"},
      {EncodingError::InvalidIpv4{"a.b\"c"}, "invalid IPv4 address: a.b\"c",
       "InvalidIpv4(\"a.b\\\"c\")"},
      {EncodingError::InvalidIpv6{"::g\n"}, "invalid IPv6 address: ::g\n",
       "InvalidIpv6(\"::g\\n\")"},
      {EncodingError::UintOutOfRange{9007199254740992ULL},
       "uint must be between 0 and 9007199254740991, got 9007199254740992",
       "UintOutOfRange(9007199254740992)"},
  };
  size_t kind = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), kind++);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The plain format gives the message and the ? format the debug text, so both must work
    // through fmt as well as through the methods.
    EXPECT_EQ(fmt::format("{} / {:?}", c.error, c.error), fmt::format("{} / {}", c.message, c.debug));
  }
}

TEST(CompactEncoding, Ipv4HostTexts) {
  struct Case {
    const char* text;
    const char* wire;  // nullptr: invalid
  };
  // An octet may have one leading plus sign and leading zeros, and is read as decimal, so 001 is
  // 1. There must be exactly four parts, each with at least one digit and at most 255. The dotted
  // tail of an IPv6 text is stricter: Ipv6TextGrammar rejects a leading zero there.
  const Case cases[] = {
      {"1.2.3.4", "01 02 03 04"},
      {"+1.2.3.4", "01 02 03 04"},
      {"001.002.003.004", "01 02 03 04"},
      {"255.255.255.255", "ff ff ff ff"},
      {"0.0.0.0", "00 00 00 00"},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1..3.4", nullptr},
      {"256.1.1.1", nullptr},
      {"-1.2.3.4", nullptr},
      {"a.b.c.d", nullptr},
      {"+.1.2.3", nullptr},
      {"++1.2.3.4", nullptr},
      {"1.2.3.4.", nullptr},
      {"1.2.3. 4", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto state = EncodingState::with_size(4);
    auto r = ce::encode_ipv4_host(state, c.text);
    if (c.wire) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(to_hex(std::move(state).finish()), to_hex(hex(c.wire)));
    } else {
      // The error returns the host text unchanged, not just the octet that failed.
      EXPECT_EQ(r, std::unexpected(EncodingError{EncodingError::InvalidIpv4{c.text}}));
    }
  }
}

TEST(CompactEncoding, Ipv4PeerBothWays) {
  // The host is in network order but the port is little-endian: d9 c2 is 0xc2d9, or 49881.
  auto state = EncodingState::from_bytes(hex("7f 00 00 01 d9 c2"));
  const auto peer = ce::decode_ipv4_peer(state);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(*peer, (Ipv4Peer{"127.0.0.1", 49881}));

  auto out = EncodingState::with_size(ce::IPV4_PEER_SIZE);
  ASSERT_TRUE(ce::encode_ipv4_peer(out, *peer).has_value());
  EXPECT_EQ(to_hex(std::move(out).finish()), "7f 00 00 01 d9 c2");

  EXPECT_EQ(peer->debug(), "Ipv4Peer { host: \"127.0.0.1\", port: 49881 }");
  EXPECT_EQ(debug_ipv4_peer(*peer), peer->debug());
  const std::vector<Ipv4Peer> two{{"1.2.3.4", 80}, {"5.6.7.8", 443}};
  EXPECT_EQ(debug_list(two),
            "[Ipv4Peer { host: \"1.2.3.4\", port: 80 }, Ipv4Peer { host: \"5.6.7.8\", port: 443 }]");
  EXPECT_EQ(debug_list(std::vector<Ipv4Peer>{}), "[]");

  // A host cut short, then a port cut short.
  auto short_host = EncodingState::from_bytes(hex("7f 00 00"));
  // Host and port are separate reads with separate needs: 3 bytes fail the host's 4, while 5 bytes
  // satisfy the host and leave 1 of the port's 2.
  EXPECT_EQ(ce::decode_ipv4_peer(short_host), std::unexpected(EncodingError{OOB{4, 3}}));
  auto short_port = EncodingState::from_bytes(hex("7f 00 00 01 d9"));
  EXPECT_EQ(ce::decode_ipv4_peer(short_port), std::unexpected(EncodingError{OOB{2, 1}}));
}

TEST(CompactEncoding, FixedAndLengthPrefixedBuffers) {
  // Three buffers read in turn from one state: length 3 with its bytes, length 0, then a length of
  // 5 with a single byte behind it.
  auto state = EncodingState::from_bytes(hex("03 aa bb cc 00 05 01"));
  EXPECT_EQ(ce::decode_buffer(state), hex("aa bb cc"));
  EXPECT_EQ(ce::decode_buffer(state), std::vector<uint8_t>{});
  // The length prefix asks for more than is left: the length is the need.
  EXPECT_EQ(ce::decode_buffer(state), std::unexpected(EncodingError{OOB{5, 1}}));

  // A huge length is refused before anything is allocated.
  auto huge = EncodingState::from_bytes(hex("ff ff ff ff ff ff ff 1f 00 01"));
  EXPECT_EQ(ce::decode_buffer(huge), std::unexpected(EncodingError{OOB{9007199254740991ULL, 1}}));

  // Fixed-width fields have no length prefix, so the need reported is the width of the type.
  auto fixed = EncodingState::from_bytes(std::vector<uint8_t>(31, 7));
  EXPECT_EQ(ce::decode_fixed32(fixed), std::unexpected(EncodingError{OOB{32, 31}}));
  auto u32 = EncodingState::from_bytes(hex("01 02 03"));
  EXPECT_EQ(ce::decode_u32(u32), std::unexpected(EncodingError{OOB{4, 3}}));

  // The size is 1 prefix byte plus 3 data bytes plus 32 fixed bytes, which gives the 36 checked
  // below.
  auto out = EncodingState::with_size(ce::buffer_size(3) + 32);
  ce::encode_buffer(out, hex("aa bb cc"));
  ce::encode_fixed32(out, wire_test::filled<32>(0x11));
  const auto bytes = std::move(out).finish();
  EXPECT_EQ(to_hex(std::span(bytes).first(4)), "03 aa bb cc");
  EXPECT_EQ(bytes.size(), 36u);
}

TEST(CompactEncoding, ArrayCountLimit) {
  // 1048576 is accepted and the elements are then read (here: the first is missing).
  auto at_limit = EncodingState::from_bytes(hex("fe 00 00 10 00"));
  EXPECT_EQ(ce::decode_ipv4_peer_array(at_limit), std::unexpected(EncodingError{OOB{4, 0}}));
  auto at_limit6 = EncodingState::from_bytes(hex("fe 00 00 10 00 01"));
  EXPECT_EQ(ce::decode_ipv6_peer_array(at_limit6), std::unexpected(EncodingError{OOB{16, 1}}));
  // One more fails before any element is read.
  for (auto* decode : {+[](EncodingState& s) { return ce::decode_ipv4_peer_array(s).error(); },
                       +[](EncodingState& s) { return ce::decode_ipv6_peer_array(s).error(); }}) {
    // The count is 1048577 and no elements follow, so an out-of-bounds error here would mean that
    // the limit was checked too late. Each decoder gets its own state because reading moves the
    // start.
    auto over = EncodingState::from_bytes(hex("fe 01 00 10 00"));
    EXPECT_EQ(decode(over), EncodingError{EncodingError::ArrayTooLarge{1048577}});
  }

  const std::vector<Ipv4Peer> peers{{"10.0.0.1", 1}, {"192.168.1.254", 65535}};
  auto out = EncodingState::with_size(ce::ipv4_peer_array_size(peers.size()));
  ASSERT_TRUE(ce::encode_ipv4_peer_array(out, peers).has_value());
  const auto bytes = std::move(out).finish();
  // One count byte and 6 bytes for each peer: 13 in all.
  EXPECT_EQ(to_hex(bytes), "02 0a 00 00 01 01 00 c0 a8 01 fe ff ff");
  auto in = EncodingState::from_bytes(bytes);
  EXPECT_EQ(ce::decode_ipv4_peer_array(in), peers);

  // The first peer whose host does not parse ends the encoding.
  const std::vector<Ipv4Peer> bad{{"10.0.0.1", 1}, {"example.org", 2}, {"x", 3}};
  // The third host is invalid too, so the error must name the second to show that encoding stopped
  // there.
  auto bad_out = EncodingState::with_size(ce::ipv4_peer_array_size(bad.size()));
  EXPECT_EQ(ce::encode_ipv4_peer_array(bad_out, bad),
            std::unexpected(EncodingError{EncodingError::InvalidIpv4{"example.org"}}));
}

TEST(CompactEncoding, Ipv6TextFollowsRfc5952) {
  struct Case {
    const char* octets;
    const char* text;
  };
  // Groups print in lowercase without leading zeros, and the longest run of at least two zero
  // groups becomes a double colon. Only addresses that begin with 80 zero bits and then ffff get a
  // dotted tail; the two rows after the mapped one differ in just that prefix and stay in hex.
  const Case cases[] = {
      {"00000000000000000000000000000000", "::"},
      {"00000000000000000000000000000001", "::1"},
      {"20010db8000000000000000000000001", "2001:db8::1"},
      {"20010db8000000000001000000000001", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"20010db8000000010000000000000001", "2001:db8:0:1::1"},      // the longer run wins
      {"20010db8000000010001000100010001", "2001:db8:0:1:1:1:1:1"},  // one zero group: not shortened
      {"20010db8000000000000000000000000", "2001:db8::"},
      {"fe800000000000000202b3fffe1e8329", "fe80::202:b3ff:fe1e:8329"},
      {"00010002000300040005000600070008", "1:2:3:4:5:6:7:8"},
      {"000000000000000000000000000ab0c0", "::a:b0c0"},
      {"00000000000000000000ffff01020304", "::ffff:1.2.3.4"},
      {"0000000000000000ffff000001020304", "::ffff:0:102:304"},  // translated, not mapped
      {"00000000000000000000000001020304", "::102:304"},       // compatible form is not mixed
      {"ABCD000000000000000000000000ABCD", "abcd::abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bytes = hex(c.octets);
    // The copy below trusts this length, so a mistyped row has to end the test here instead of
    // running past the array.
    ASSERT_EQ(bytes.size(), 16u);
    ip_text::Ipv6Octets octets;
    std::copy(bytes.begin(), bytes.end(), octets.begin());
    EXPECT_EQ(ip_text::format_ipv6(octets), c.text);
    // Parsing the printed text must give back the same octets, so shortening loses nothing.
    EXPECT_EQ(ip_text::parse_ipv6(c.text), octets);
  }
}

TEST(CompactEncoding, Ipv6TextGrammar) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: invalid
  };
  const Case cases[] = {
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::ffff:192.168.0.1", "::ffff:192.168.0.1"},
      {"0:0:0:0:0:ffff:c0a8:1", "::ffff:192.168.0.1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"::1.2.3.4", "::102:304"},
      {"", nullptr},
      {":", nullptr},
      {":::", nullptr},
      {"1:::2", nullptr},
      {"1::2::3", nullptr},
      {":1::", nullptr},
      {"1::2:", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7:8::", nullptr},
      {"::1:2:3:4:5:6:7:8", nullptr},
      {"12345::", nullptr},
      {"g::", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"::1.2.3", nullptr},
      {"::1.2.3.256", nullptr},
      {"::01.2.3.4", nullptr},
      {"::1.2.3.4:5", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"1.2.3.4", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ip_text::parse_ipv6(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    // Comparing the reprinted text checks the parsed value and lets several spellings share one
    // expected form.
    EXPECT_EQ(ip_text::format_ipv6(*parsed), c.canonical);
  }
}

TEST(CompactEncoding, Ipv6PeersBothWays) {
  const std::vector<Ipv6Peer> peers{{"2001:db8::1", 443}, {"::ffff:1.2.3.4", 80}};
  auto out = EncodingState::with_size(ce::ipv6_peer_array_size(peers.size()));
  ASSERT_TRUE(ce::encode_ipv6_peer_array(out, peers).has_value());
  const auto bytes = std::move(out).finish();
  // After the count each peer has 16 address octets in network order and a little-endian port, 443
  // being bb 01; two peers make 37 bytes.
  EXPECT_EQ(to_hex(bytes),
            "02 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 bb 01 "
            "00 00 00 00 00 00 00 00 00 00 ff ff 01 02 03 04 50 00");
  auto in = EncodingState::from_bytes(bytes);
  // The wire holds only octets, so the decoder has to make the host text anew. The comparison
  // succeeds because the hosts above are already in canonical form; another spelling would not
  // come back as written.
  EXPECT_EQ(ce::decode_ipv6_peer_array(in), peers);
  EXPECT_EQ(peers[0].debug(), "Ipv6Peer { host: \"2001:db8::1\", port: 443 }");

  auto bad = EncodingState::with_size(ce::ipv6_peer_array_size(1));
  // A plain IPv4 text is not converted to a mapped address; it needs the ::ffff: prefix to be an
  // IPv6 host.
  EXPECT_EQ(ce::encode_ipv6_peer_array(bad, std::vector<Ipv6Peer>{{"1.2.3.4", 1}}),
            std::unexpected(EncodingError{EncodingError::InvalidIpv6{"1.2.3.4"}}));

  // The count and all 16 address octets are there, so the failure belongs to the port, with 1 of
  // its 2 bytes left.
  auto short_port = EncodingState::from_bytes(hex("01 00000000000000000000000000000001 05"));
  EXPECT_EQ(ce::decode_ipv6_peer_array(short_port), std::unexpected(EncodingError{OOB{2, 1}}));
}

TEST(CompactEncoding, NodeIdIsBlake2bOfTheWireAddress) {
  // Expected values computed independently (BLAKE2b, 32-byte digest, over the 6 wire bytes).
  EXPECT_EQ(to_hex(peer::node_id("127.0.0.1", 49881)),
            to_hex(hex("5db2ad5bcbdf5502fc7e521b77763f6a4dfdce4caec3f3f89380a01a1663a59f")));
  // Uses the overload that takes a peer, which must hash the same layout as the one with separate
  // host and port.
  EXPECT_EQ(to_hex(peer::node_id(Ipv4Peer{"10.0.0.1", 49737})),
            to_hex(hex("bbd461e5795939ba88d7aeb6e1de094613ce29a160a6e0c4f48981b4cf6fb579")));
}

}  // namespace
