#pragma once
// What two peers tell each other while hole punching. It travels sealed with the holepunch secret
// of their handshake (crypto::seal_holepunch_payload), so the relaying DHT node sees only noise.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "meshquill-dht/compact_encoding.hpp"

namespace meshquill_dht {

struct HolepunchPayload {
  bool connected = false;  // the sender already holds a working path
  bool punching = false;   // the sender is sending probes
  std::uint64_t error = 0;
  std::uint64_t firewall = 0;  // the sender's Firewall class
  std::uint64_t round = 0;     // the probe round this message belongs to
  std::optional<std::vector<Ipv4Peer>> addresses;  // present-but-empty is kept apart from absent
  std::optional<Ipv4Peer> remote_address;          // where the sender sees the receiver
  std::optional<Bytes32> token;                    // the sender's own token
  std::optional<Bytes32> remote_token;             // the receiver's token echoed back

  friend bool operator==(const HolepunchPayload&, const HolepunchPayload&) = default;
};

namespace compact_encoding {

// Fails only with InvalidIpv4 for an address whose host text does not parse.
EncodingResult<std::vector<std::uint8_t>> encode_holepunch_payload(const HolepunchPayload& payload);
// Unknown flag bits and bytes after the last part are ignored.
EncodingResult<HolepunchPayload> decode_holepunch_payload(std::span<const std::uint8_t> bytes);

}  // namespace compact_encoding
}  // namespace meshquill_dht
