#pragma once
// DHT datagrams (requests and responses) and the values of the PEER_HANDSHAKE and PEER_HOLEPUNCH
// requests, in the layout of the public DHT network.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "meshquill-dht/compact_encoding.hpp"

namespace meshquill_dht {

// Command numbers. The DHT's own commands travel with the internal flag set; the peer commands
// without it, so the two sets share numbers.
namespace commands {
// internal
inline constexpr uint64_t PING = 0;
inline constexpr uint64_t PING_NAT = 1;
inline constexpr uint64_t FIND_NODE = 2;
inline constexpr uint64_t DOWN_HINT = 3;
inline constexpr uint64_t DELAYED_PING = 4;  // a PING answered after the delay its value gives
// peer
inline constexpr uint64_t PEER_HANDSHAKE = 0;
inline constexpr uint64_t PEER_HOLEPUNCH = 1;
inline constexpr uint64_t FIND_PEER = 2;
inline constexpr uint64_t LOOKUP = 3;
inline constexpr uint64_t ANNOUNCE = 4;
inline constexpr uint64_t UNANNOUNCE = 5;
inline constexpr uint64_t MUTABLE_PUT = 6;
inline constexpr uint64_t MUTABLE_GET = 7;
inline constexpr uint64_t IMMUTABLE_PUT = 8;
inline constexpr uint64_t IMMUTABLE_GET = 9;
inline constexpr uint64_t PLUGIN = 10;

// "PEER_HANDSHAKE" .. "PLUGIN" for a peer command, "unknown command" for any other number.
std::string_view peer_command_name(uint64_t command) noexcept;
}  // namespace commands

// A DHT request datagram.
struct RpcRequest {
  uint16_t tid = 0;
  Ipv4Peer to;  // where it is sent, as the sender sees it
  std::optional<Bytes32> id;
  std::optional<Bytes32> token;
  bool internal = false;
  uint64_t command = 0;
  std::optional<Bytes32> target;
  std::optional<std::vector<uint8_t>> value;

  friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};

// A DHT response datagram.
struct RpcResponse {
  uint16_t tid = 0;
  Ipv4Peer to;  // the requester's address as the responder saw it
  std::optional<Bytes32> id;
  std::optional<Bytes32> token;
  std::vector<Ipv4Peer> closer_nodes;
  uint64_t error = 0;  // 0: none
  std::optional<std::vector<uint8_t>> value;

  friend bool operator==(const RpcResponse&, const RpcResponse&) = default;
};

using RpcMessage = std::variant<RpcRequest, RpcResponse>;

// Who sent a copy of a PEER_HANDSHAKE or PEER_HOLEPUNCH value.
namespace modes {
inline constexpr uint64_t FROM_CLIENT = 0;        // client, toward the node holding the announcement
inline constexpr uint64_t FROM_SERVER = 1;        // the server's answer, to be passed back
inline constexpr uint64_t FROM_RELAY = 2;         // a mode-0 message forwarded by the first node
inline constexpr uint64_t FROM_SECOND_RELAY = 3;  // a mode-2 message forwarded again
inline constexpr uint64_t REPLY = 4;              // the routing node's reply to the client
}  // namespace modes

// The value of a PEER_HANDSHAKE request.
struct HandshakeMessage {
  uint64_t mode = 0;
  std::vector<uint8_t> noise;
  std::optional<Ipv4Peer> peer_address;
  std::optional<Ipv4Peer> relay_address;

  friend bool operator==(const HandshakeMessage&, const HandshakeMessage&) = default;
};

// The value of a PEER_HOLEPUNCH request.
struct HolepunchMessage {
  uint64_t mode = 0;
  uint64_t id = 0;
  std::vector<uint8_t> payload;  // a sealed holepunch payload
  std::optional<Ipv4Peer> peer_address;

  friend bool operator==(const HolepunchMessage&, const HolepunchMessage&) = default;
};

namespace messages {

inline constexpr uint8_t REQUEST_TYPE = 0x03;
inline constexpr uint8_t RESPONSE_TYPE = 0x13;

// Fail only with InvalidIpv4 when an address's host is not dotted IPv4 text.
EncodingResult<std::vector<uint8_t>> encode_request(const RpcRequest& request);
EncodingResult<std::vector<uint8_t>> encode_response(const RpcResponse& response);

// A received datagram: a request, a response, or the first field's error. Bytes after the last
// field and unknown flag bits are ignored.
EncodingResult<RpcMessage> decode_message(std::span<const uint8_t> datagram);

// The counted Ipv4Peer array of a response's closer nodes.
EncodingResult<std::vector<Ipv4Peer>> decode_closer_nodes(EncodingState& state);

EncodingResult<std::vector<uint8_t>> encode_handshake(const HandshakeMessage& message);
EncodingResult<HandshakeMessage> decode_handshake(std::span<const uint8_t> bytes);
EncodingResult<std::vector<uint8_t>> encode_holepunch(const HolepunchMessage& message);
EncodingResult<HolepunchMessage> decode_holepunch(std::span<const uint8_t> bytes);

}  // namespace messages
}  // namespace meshquill_dht
