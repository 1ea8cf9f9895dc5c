/*
 * Checks the wire format of RPC datagrams and of the handshake and holepunch messages, in both
 * directions and with malformed input. Datagrams share a head of type byte, flags, 2-byte tid and
 * 6-byte address; the other fields follow in a fixed order, the optional ones only when flagged.
 * The vector tests hold encoder and decoder to the same hand-written bytes, while the leniency
 * tests feed the decoder bytes the encoder wouldn't write.
 */
#include "meshquill-dht/messages.hpp"

#include <gtest/gtest.h>

#include "unit/meshquill-dht/wire_test_util.hpp"

namespace {

using namespace meshquill_dht;
using wire_test::filled;
using wire_test::hex;
using wire_test::repeat;
using wire_test::to_hex;
using OOB = EncodingError::OutOfBounds;

// The same address as wire bytes and as a value; the two constants must change together. 49737 is
// 0xC249, so the low byte 49 comes first. The spaces at both ends let it be joined to other hex.
const char* const kTo = " 0a 00 00 01 49 c2 ";  // 10.0.0.1:49737
const Ipv4Peer kToPeer{"10.0.0.1", 49737};

struct DatagramCase {
  const char* name;
  RpcMessage message;
  std::string wire;
};

// Request flags are id 0x01, token 0x02, internal 0x04, target 0x08 and value 0x10; a response
// uses 0x04 for closer nodes and 0x08 for an error instead. The full request has 0x01 + 0x02 +
// 0x08 + 0x10 = 1b, as internal is off.
std::vector<DatagramCase> datagram_cases() {
  RpcRequest ping;
  ping.tid = 0x1234;
  ping.to = kToPeer;
  ping.internal = true;
  ping.command = commands::PING;

  RpcRequest full;
  full.tid = 1;
  full.to = {"1.2.3.4", 80};
  full.id = filled<32>(0x11);
  full.token = filled<32>(0x22);
  full.command = commands::ANNOUNCE;
  full.target = filled<32>(0x33);
  full.value = hex("aa bb");

  RpcRequest big_command;
  big_command.tid = 0xFFFF;
  big_command.to = kToPeer;
  big_command.command = 1000;
  // A value that is present but empty still sets flag 0x10 and writes a length of 0, unlike no
  // value at all.
  big_command.value = std::vector<uint8_t>{};

  RpcResponse empty;
  empty.tid = 0xBEEF;
  empty.to = {"5.6.7.8", 65535};

  RpcResponse full_response;
  full_response.tid = 0x0102;
  full_response.to = kToPeer;
  full_response.id = filled<32>(0x44);
  full_response.token = filled<32>(0x55);
  full_response.closer_nodes = {{"1.1.1.1", 1}, {"2.2.2.2", 2}};
  full_response.error = 300;
  full_response.value = std::vector<uint8_t>{};

  return {
      {"PING", ping, std::string("03 04 34 12") + kTo + "00"},
      {"request with every field", full,
       "03 1b 01 00 01 02 03 04 50 00" + repeat("11", 32) + repeat("22", 32) + "04" +
           repeat("33", 32) + "02 aa bb"},
      {"request with a 3-byte command and an empty value", big_command,
       std::string("03 10 ff ff") + kTo + "fd e8 03 00"},
      {"response without optional fields", empty, "13 00 ef be 05 06 07 08 ff ff"},
      {"response with every field", full_response,
       std::string("13 1f 02 01") + kTo + repeat("44", 32) + repeat("55", 32) +
           "02 01 01 01 01 01 00 02 02 02 02 02 00 fd 2c 01 00"},
  };
}

// Picks the encoder by the alternative the variant holds; get_if gives null for a response, and
// control then falls through to the second return.
EncodingResult<std::vector<uint8_t>> encode(const RpcMessage& m) {
  if (auto* request = std::get_if<RpcRequest>(&m)) return messages::encode_request(*request);
  return messages::encode_response(std::get<RpcResponse>(m));
}

TEST(RpcMessages, DatagramVectorsBothWays) {
  for (const auto& c : datagram_cases()) {
    SCOPED_TRACE(c.name);
    const auto wire = hex(c.wire);
    const auto encoded = encode(c.message);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
    EXPECT_EQ(to_hex(*encoded), to_hex(wire));
    EXPECT_EQ(messages::decode_message(wire), c.message);
  }
}

TEST(RpcMessages, DecodeLeniencyAndFailures) {
  // Expected by three rows below: a set bit whose count or error code is 0 decodes to the same
  // response as a clear bit.
  RpcResponse from_0x23;
  from_0x23.tid = 1;
  from_0x23.to = kToPeer;
  RpcRequest ping;
  ping.tid = 0x1234;
  ping.to = kToPeer;
  ping.internal = true;

  struct Case {
    const char* name;
    std::string wire;
    EncodingResult<RpcMessage> expected;
  };
  // The errors give the bytes a read needed and the bytes left: in "three bytes" the tid wants 2
  // and has 1. A lone type byte gives 2 and 0, so a missing flags byte isn't reported by itself.
  // Type byte 04 comes back as InvalidIpFamily holding that byte, although no address is involved.
  // A count of 1048577 is refused before the nodes are read, and an error code of 2^53 is refused
  // though its 8 bytes are all there.
  const Case cases[] = {
      {"any non-zero high nibble is a response", std::string("23 00 01 00") + kTo, from_0x23},
      {"flag bits 5-7 and trailing bytes are ignored", std::string("03 e4 34 12") + kTo + "00 ff ff",
       ping},
      {"a set error bit with error 0 reads as no error", std::string("13 08 01 00") + kTo + "00",
       from_0x23},
      {"a set closer-nodes bit with count 0 reads as empty", std::string("13 04 01 00") + kTo + "00",
       from_0x23},
      {"wrong type byte", "04 00 00 00", std::unexpected(EncodingError{EncodingError::InvalidIpFamily{4}})},
      {"empty datagram", "", std::unexpected(EncodingError{OOB{1, 0}})},
      {"one byte", "03", std::unexpected(EncodingError{OOB{2, 0}})},
      {"three bytes", "03 00 00", std::unexpected(EncodingError{OOB{2, 1}})},
      {"address cut", "03 00 00 00 0a 00", std::unexpected(EncodingError{OOB{4, 2}})},
      {"id announced but missing", std::string("03 01 00 00") + kTo,
       std::unexpected(EncodingError{OOB{32, 0}})},
      {"token cut", std::string("03 02 00 00") + kTo + repeat("22", 31),
       std::unexpected(EncodingError{OOB{32, 31}})},
      {"command missing", std::string("03 00 00 00") + kTo, std::unexpected(EncodingError{OOB{1, 0}})},
      {"target cut", std::string("03 08 00 00") + kTo + "00 01",
       std::unexpected(EncodingError{OOB{32, 1}})},
      {"value longer than the datagram", std::string("03 10 00 00") + kTo + "00 05 aa",
       std::unexpected(EncodingError{OOB{5, 1}})},
      {"closer-node count over the limit", std::string("13 04 00 00") + kTo + "fe 01 00 10 00",
       std::unexpected(EncodingError{EncodingError::ArrayTooLarge{1048577}})},
      {"closer node cut", std::string("13 04 00 00") + kTo + "02 01 01 01 01 01 00 02 02",
       std::unexpected(EncodingError{OOB{4, 2}})},
      {"error value out of range", std::string("13 08 00 00") + kTo + "ff 00 00 00 00 00 00 20 00",
       std::unexpected(EncodingError{EncodingError::UintOutOfRange{9007199254740992ULL}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messages::decode_message(hex(c.wire)), c.expected);
  }
}

TEST(RpcMessages, EncodingRefusesNonIpv4Hosts) {
  RpcRequest request;
  // Hosts must be IPv4 literals; a name isn't resolved.
  request.to = {"localhost", 1};
  EXPECT_EQ(messages::encode_request(request),
            std::unexpected(EncodingError{EncodingError::InvalidIpv4{"localhost"}}));
  RpcResponse response;
  response.to = kToPeer;
  // The first node is valid; one bad host still fails the whole message.
  response.closer_nodes = {{"1.2.3.4", 1}, {"::1", 2}};
  EXPECT_EQ(messages::encode_response(response),
            std::unexpected(EncodingError{EncodingError::InvalidIpv4{"::1"}}));
}

TEST(RpcMessages, PeerCommandNames) {
  EXPECT_EQ(commands::peer_command_name(commands::PEER_HANDSHAKE), "PEER_HANDSHAKE");
  EXPECT_EQ(commands::peer_command_name(commands::MUTABLE_GET), "MUTABLE_GET");
  EXPECT_EQ(commands::peer_command_name(commands::PLUGIN), "PLUGIN");
  EXPECT_EQ(commands::peer_command_name(11), "unknown command");
}

TEST(PeerMessages, HandshakeVectorsBothWays) {
  const Ipv4Peer a{"1.2.3.4", 80}, b{"5.6.7.8", 443};
  struct Case {
    HandshakeMessage message;
    const char* wire;
  };
  // Flag 0x01 stands for the first address and 0x02 for the second, independently: the last row
  // has only the second. The payload bytes carry a length, so an empty payload is a single 00. 443
  // is 0x01BB, written bb 01.
  const Case cases[] = {
      {{0, hex("aa bb cc"), std::nullopt, std::nullopt}, "00 00 03 aa bb cc"},
      {{0, hex("aa bb cc"), a, std::nullopt}, "01 00 03 aa bb cc 01 02 03 04 50 00"},
      {{4, hex("aa bb cc"), a, b}, "03 04 03 aa bb cc 01 02 03 04 50 00 05 06 07 08 bb 01"},
      {{2, {}, std::nullopt, b}, "02 02 00 05 06 07 08 bb 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    const auto encoded = messages::encode_handshake(c.message);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(to_hex(*encoded), to_hex(hex(c.wire)));
    EXPECT_EQ(messages::decode_handshake(hex(c.wire)), c.message);
  }
}

TEST(PeerMessages, HolepunchVectorsBothWays) {
  const Ipv4Peer a{"1.2.3.4", 80};
  struct Case {
    HolepunchMessage message;
    const char* wire;
  };
  // The single optional address uses flag 0x01 and comes last. 70000 doesn't fit in two bytes, so
  // it takes the fe form with four bytes after the prefix.
  const Case cases[] = {
      {{1, 7, hex("01 02"), std::nullopt}, "00 01 07 02 01 02"},
      {{1, 7, hex("01 02"), a}, "01 01 07 02 01 02 01 02 03 04 50 00"},
      {{0, 70000, {}, std::nullopt}, "00 00 fe 70 11 01 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    const auto encoded = messages::encode_holepunch(c.message);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(to_hex(*encoded), to_hex(hex(c.wire)));
    EXPECT_EQ(messages::decode_holepunch(hex(c.wire)), c.message);
  }
}

TEST(PeerMessages, DecodeLeniencyAndFailures) {
  // Holepunch flags 3: the address is read, bit 1 ignored, trailing bytes ignored.
  EXPECT_EQ(messages::decode_holepunch(hex("03 01 07 00 01 02 03 04 50 00 99")),
            (HolepunchMessage{1, 7, {}, Ipv4Peer{"1.2.3.4", 80}}));

  EXPECT_EQ(messages::decode_handshake(hex("00 00 05 aa bb")), std::unexpected(EncodingError{OOB{5, 2}}));
  // An address is read as host and then port: the 4 host bytes are taken, and the 2-byte port
  // finds none left.
  EXPECT_EQ(messages::decode_handshake(hex("01 00 00 01 02 03 04")),
            std::unexpected(EncodingError{OOB{2, 0}}));
  EXPECT_EQ(messages::decode_handshake(hex("02 00 00 01 02 03 04 50")),
            std::unexpected(EncodingError{OOB{2, 1}}));
  EXPECT_EQ(messages::decode_handshake(hex("")), std::unexpected(EncodingError{OOB{1, 0}}));
  // The prefix fe is already consumed, so the read needs 4 more bytes, not 5.
  EXPECT_EQ(messages::decode_holepunch(hex("00 01 fe 01")), std::unexpected(EncodingError{OOB{4, 1}}));
  EXPECT_EQ(messages::decode_holepunch(hex("01 01 07 00 01 02 03")),
            std::unexpected(EncodingError{OOB{4, 3}}));

  // A three-part host is refused, even though some address parsers accept that short form.
  EXPECT_EQ(messages::encode_handshake({0, {}, Ipv4Peer{"1.2.3", 1}, std::nullopt}),
            std::unexpected(EncodingError{EncodingError::InvalidIpv4{"1.2.3"}}));
  EXPECT_EQ(messages::encode_holepunch({0, 0, {}, Ipv4Peer{"", 1}}),
            std::unexpected(EncodingError{EncodingError::InvalidIpv4{""}}));
}

}  // namespace
