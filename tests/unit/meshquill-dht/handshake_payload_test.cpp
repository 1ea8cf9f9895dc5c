/*
 * Checks the handshake payload codec in both directions against hand-written bytes. A payload
 * starts with version, flags, error and firewall, and the flagged parts follow in bit order:
 * holepunch 0x01, addresses4 0x02, addresses6 0x04, drift 0x08, secret_stream 0x10, relay_through
 * 0x20 and relay_addresses 0x40. The vector test holds encoder and decoder to the same bytes, so a
 * mistake mirrored in both can't pass. The remaining tests cover what the writer normalises, what
 * the reader tolerates and which errors come back.
 */
#include "meshquill-dht/compact_encoding/handshake_payload.hpp"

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

HandshakePayload with_firewall(uint64_t firewall) {
  HandshakePayload p;
  p.firewall = firewall;
  return p;
}

TEST(HandshakePayload, VectorsBothWays) {
  HandshakePayload relay_addresses_empty;
  // This list is optional, so present but empty is a state of its own: it sets flag 0x40 and
  // writes a count of 0.
  relay_addresses_empty.relay_addresses = std::vector<Ipv4Peer>{};

  HandshakePayload full;
  full.error = 2;
  full.firewall = 3;
  full.holepunch = HolepunchInfo{9, {{{"1.1.1.1", 1}, {"2.2.2.2", 2}}}};
  full.addresses4 = {{"3.3.3.3", 3}};
  full.addresses6 = {{"::1", 4}};
  full.drift = DriftInfo{1, true, 7, 9};
  full.secret_stream = SecretStreamInfo{1};
  full.relay_through = RelayThroughInfo{1, filled<32>(0xaa), filled<32>(0xbb)};
  full.relay_addresses = std::vector<Ipv4Peer>{{"4.4.4.4", 5}};

  HandshakePayload large_error;  // error codes relayed from a peer need not stay below 253
  large_error.error = 300;

  HandshakePayload drift_only;
  drift_only.drift = DriftInfo{1, false, 70000, 0};

  struct Case {
    const char* name;
    HandshakePayload payload;
    std::string wire;
  };
  // Small integers take one byte; 300 becomes fd 2c 01 and 70000 becomes fe 70 11 01 00, low byte
  // first. In the full row, 7f is all seven flags together.
  const Case cases[] = {
      {"firewall only", with_firewall(1), "01 00 00 01"},
      {"relay addresses present but empty", relay_addresses_empty, "01 40 00 00 00"},
      {"every part", full,
       "01 7f 02 03"
       " 09 01 01 01 01 01 01 00 02 02 02 02 02 00"
       " 01 03 03 03 03 03 00"
       " 01" + repeat("00", 15) + "01 04 00"
       " 01 01 07 09"
       " 01"
       " 01 00" + repeat("aa", 32) + repeat("bb", 32) +
       " 01 04 04 04 04 05 00"},
      {"error of 300", large_error, "01 00 fd 2c 01 00"},
      {"drift with a 5-byte id", drift_only, "01 08 00 00 01 00 fe 70 11 01 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wire = hex(c.wire);
    const auto encoded = ce::encode_handshake_payload(c.payload);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
    EXPECT_EQ(to_hex(*encoded), to_hex(wire));
    EXPECT_EQ(ce::decode_handshake_payload(wire), c.payload);
  }
}

TEST(HandshakePayload, WriterNormalisesVersionsAndEmptyLists) {
  HandshakePayload p;
  p.version = 5;
  p.drift = DriftInfo{9, false, 0, 0};
  p.secret_stream = SecretStreamInfo{9};
  p.relay_through = RelayThroughInfo{7, filled<32>(1), filled<32>(2)};
  // Unlike relay_addresses, these plain lists can't record presence, so when empty they get
  // neither a flag nor a count.
  p.addresses4 = {};
  p.addresses6 = {};
  const auto encoded = ce::encode_handshake_payload(p);
  ASSERT_TRUE(encoded.has_value());
  // Version 1 always; flags drift|secret_stream|relay_through only; every sub-version 1; the
  // relay_through part starts with 01 00.
  EXPECT_EQ(to_hex(*encoded),
            to_hex(hex("01 38 00 00  01 00 00 00  01  01 00" + repeat("01", 32) + repeat("02", 32))));
}

TEST(HandshakePayload, DecodeLeniency) {
  HandshakePayload foreign;
  foreign.version = 2;
  // An unknown version ends decoding: only the version is kept and the rest, which wouldn't parse
  // as a version 1 body, is ignored.
  EXPECT_EQ(ce::decode_handshake_payload(hex("02 ff ff ff")), foreign);

  auto drift_state = EncodingState::from_bytes(hex("01 03 07 09"));
  EXPECT_EQ(ce::decode_drift_info(drift_state), (DriftInfo{1, true, 7, 9}));

  // The reader keeps the sub-versions it finds, 5 and 2 here, whereas the writer would put 1, so
  // such a payload doesn't re-encode to the same bytes.
  HandshakePayload kept_versions;
  kept_versions.drift = DriftInfo{5, false, 7, 9};  // only bit 0 of the features counts
  kept_versions.relay_through = RelayThroughInfo{2, filled<32>(0xaa), filled<32>(0xbb)};
  EXPECT_EQ(ce::decode_handshake_payload(hex("01 28 00 00  05 02 07 09  02 05" + repeat("aa", 32) +
                                             repeat("bb", 32))),
            kept_versions);

  // Bits above bit 6, an announced but empty address list, and trailing bytes.
  EXPECT_EQ(ce::decode_handshake_payload(hex("01 82 00 01 00 ee ee")), with_firewall(1));
}

TEST(HandshakePayload, DecodeFailures) {
  struct Case {
    const char* name;
    std::string wire;
    EncodingError error;
  };
  // OutOfBounds holds the size of the failing read and the bytes left at that point, not the total
  // length: in "drift cut" three of four fields are read and the last needs 1 with 0 left. fe 01
  // 00 10 00 is 1048577, one over the limit, and is refused by its count although no entries
  // follow.
  const Case cases[] = {
      {"empty", "", OOB{1, 0}},
      {"header cut", "01 00 00", OOB{1, 0}},
      {"relay count over the limit", "01 01 00 00 05 fe 01 00 10 00",
       EncodingError::ArrayTooLarge{1048577}},
      {"holepunch relay cut", "01 01 00 00 05 01 01 01 01 01 01 00 02 02", OOB{4, 2}},
      {"short relay key", "01 20 00 00 01 00" + repeat("aa", 10), OOB{32, 10}},
      {"short relay token", "01 20 00 00 01 00" + repeat("aa", 32) + "bb", OOB{32, 1}},
      {"addresses6 cut", "01 04 00 00 01 00 00", OOB{16, 2}},
      {"drift cut", "01 08 00 00 01 01 07", OOB{1, 0}},
      {"relay addresses over the limit", "01 40 00 00 fe 01 00 10 00",
       EncodingError::ArrayTooLarge{1048577}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ce::decode_handshake_payload(hex(c.wire)), std::unexpected(c.error));
  }
}

TEST(HandshakePayload, EncodeRefusesUnparsableHosts) {
  HandshakePayload v6;
  v6.addresses6 = {{"1.2.3.4", 1}};
  EXPECT_EQ(ce::encode_handshake_payload(v6),
            std::unexpected(EncodingError{EncodingError::InvalidIpv6{"1.2.3.4"}}));
  HandshakePayload v4;
  // The first address is valid and the second isn't, so the error must name the second.
  v4.holepunch = HolepunchInfo{1, {{{"1.2.3.4", 1}, {"::1", 2}}}};
  EXPECT_EQ(ce::encode_handshake_payload(v4),
            std::unexpected(EncodingError{EncodingError::InvalidIpv4{"::1"}}));
}

}  // namespace
