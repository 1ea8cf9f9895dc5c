#pragma once
// The payload that client and server exchange inside the two Noise handshake messages: version,
// error code, NAT class, reachable addresses, hole-punching relays, the transport stream to use
// and the pairing relay to meet at.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "meshquill-dht/compact_encoding.hpp"

namespace meshquill_dht {

struct HolepunchRelay {
  Ipv4Peer relay_address;  // a DHT node that relays PEER_HOLEPUNCH messages
  Ipv4Peer peer_address;   // the sender's address as that node sees it
  friend bool operator==(const HolepunchRelay&, const HolepunchRelay&) = default;
};

struct HolepunchInfo {
  uint64_t id = 0;  // the hole-punching attempt
  std::vector<HolepunchRelay> relays;
  friend bool operator==(const HolepunchInfo&, const HolepunchInfo&) = default;
};

struct DriftInfo {
  uint64_t version = 1;  // written as 1
  bool reusable_socket = false;
  uint64_t id = 0;   // the sender's transport stream id
  uint64_t seq = 0;  // the sender's initial transport sequence number
  friend bool operator==(const DriftInfo&, const DriftInfo&) = default;
};

struct SecretStreamInfo {
  uint64_t version = 1;  // written as 1
  friend bool operator==(const SecretStreamInfo&, const SecretStreamInfo&) = default;
};

struct RelayThroughInfo {
  uint64_t version = 1;  // written as 1
  Bytes32 public_key{};  // the pairing relay to meet at
  Bytes32 token{};       // the pairing token for that relay
  friend bool operator==(const RelayThroughInfo&, const RelayThroughInfo&) = default;
};

struct HandshakePayload {
  static constexpr uint64_t VERSION = 1;

  uint64_t version = VERSION;  // the only version written is 1
  uint64_t error = 0;          // 0: none
  uint64_t firewall = 0;       // 0 unknown, 1 open, 2 consistent, 3 random
  std::optional<HolepunchInfo> holepunch;
  std::vector<Ipv4Peer> addresses4;
  std::vector<Ipv6Peer> addresses6;
  std::optional<DriftInfo> drift;
  std::optional<SecretStreamInfo> secret_stream;
  std::optional<RelayThroughInfo> relay_through;
  std::optional<std::vector<Ipv4Peer>> relay_addresses;  // present-but-empty differs from absent

  friend bool operator==(const HandshakePayload&, const HandshakePayload&) = default;
};

namespace compact_encoding {

// Fails only with InvalidIpv4 / InvalidIpv6 for an address whose host text does not parse.
EncodingResult<std::vector<uint8_t>> encode_handshake_payload(const HandshakePayload& payload);

// A payload whose version is not 1 decodes as that version with every other field at its default,
// without looking at the rest of the bytes; what to do with it is the caller's decision.
EncodingResult<HandshakePayload> decode_handshake_payload(std::span<const uint8_t> bytes);

// The parts, each over a state.
EncodingResult<HolepunchInfo> decode_holepunch_info(EncodingState& state);
EncodingResult<DriftInfo> decode_drift_info(EncodingState& state);
EncodingResult<RelayThroughInfo> decode_relay_through(EncodingState& state);

}  // namespace compact_encoding
}  // namespace meshquill_dht
