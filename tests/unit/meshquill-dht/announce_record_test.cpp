/*
 * Checks the wire form of announce messages and of the peer records inside them against fixed hex
 * vectors. The first test runs encoder and decoder over the same vectors, so neither is judged by
 * the other's output. The second covers what the decoder tolerates, the error it gives when input
 * stops early, and one encoding failure. In the layout the vectors fix, a flags byte comes first,
 * then the fields whose bits are set, in the order peer record (1), refresh (2), signature (4),
 * bump (8).
 */
#include "meshquill-dht/compact_encoding/announce_record.hpp"

#include <gtest/gtest.h>

#include "unit/meshquill-dht/wire_test_util.hpp"

namespace {

using namespace meshquill_dht;
namespace ce = meshquill_dht::compact_encoding;
using wire_test::filled;
using wire_test::hex;
using wire_test::repeat;
using wire_test::to_hex;
using OOB = EncodingError::OutOfBounds;

TEST(AnnounceRecords, VectorsBothWays) {
  const auto key = filled<32>(0x4b);
  const auto signature = filled<64>(0x53);
  const PeerRecord bare{key, {}};
  const PeerRecord with_relays{key, {{"1.2.3.4", 80}, {"10.0.0.1", 49737}, {"5.6.7.8", 1}}};

  struct Case {
    const char* name;
    AnnounceMessage message;
    std::string wire;
  };
  // Flags 05 are peer plus signature, 0f all four fields. Each relay takes 6 bytes, the port low
  // byte first: 49737 is 0xc249, hence 49 c2.
  const Case cases[] = {
      {"unannounce", {bare, std::nullopt, signature, 0},
       "05" + repeat("4b", 32) + "00" + repeat("53", 64)},
      {"announce with relays", {with_relays, std::nullopt, signature, 0},
       "05" + repeat("4b", 32) + "03 01 02 03 04 50 00 0a 00 00 01 49 c2 05 06 07 08 01 00" +
           repeat("53", 64)},
      {"every field", {bare, filled<32>(0x52), signature, 300},
       "0f" + repeat("4b", 32) + "00" + repeat("52", 32) + repeat("53", 64) + "fd 2c 01"},
      {"empty", {}, "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wire = hex(c.wire);
    const auto encoded = ce::encode_announce(c.message);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(to_hex(*encoded), to_hex(wire));
    EXPECT_EQ(ce::decode_announce(wire), c.message);
  }
  // 1 flags byte, 32 of key, 1 relay count and 64 of signature; an absent refresh and a bump of 0
  // add nothing.
  EXPECT_EQ(ce::encode_announce({bare, std::nullopt, signature, 0})->size(), 98u);

  const auto record = ce::encode_peer_record(with_relays);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(to_hex(*record),
            to_hex(hex(repeat("4b", 32) + "03 01 02 03 04 50 00 0a 00 00 01 49 c2 05 06 07 08 01 00")));
  EXPECT_EQ(ce::decode_peer_record(*record), with_relays);
}

TEST(AnnounceRecords, DecodeLeniencyAndFailures) {
  // A set bump bit with bump 0, unknown flag bits and trailing bytes read as absent / ignored.
  EXPECT_EQ(ce::decode_announce(hex("18 00 ff")), AnnounceMessage{});

  struct Case {
    const char* name;
    std::string wire;
    EncodingError error;
  };
  // The pair in OOB is what the failing field needs and what is left at that point, not the total
  // length: the cut relay has used its 4 host bytes, so its port needs 2 and finds 1.
  const Case cases[] = {
      {"empty", "", OOB{1, 0}},
      {"key cut", "01" + repeat("4b", 31), OOB{32, 31}},
      {"relay count missing", "01" + repeat("4b", 32), OOB{1, 0}},
      {"relay count over the limit", "01" + repeat("4b", 32) + "fe 01 00 10 00",
       EncodingError::ArrayTooLarge{1048577}},
      {"relay cut", "01" + repeat("4b", 32) + "01 01 02 03 04 50", OOB{2, 1}},
      {"refresh cut", "02" + repeat("52", 5), OOB{32, 5}},
      {"signature cut", "04" + repeat("53", 63), OOB{64, 63}},
      {"bump missing", "08", OOB{1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ce::decode_announce(hex(c.wire)), std::unexpected(c.error));
  }

  // The first relay is valid, yet the whole record fails, and the error carries the text of the
  // host that did not parse.
  EXPECT_EQ(ce::encode_peer_record({filled<32>(0), {{"1.2.3.4", 1}, {"relay.example", 2}}}),
            std::unexpected(EncodingError{EncodingError::InvalidIpv4{"relay.example"}}));
}

}  // namespace
