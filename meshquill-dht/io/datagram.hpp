#pragma once
// One received DHT datagram turned into a message for the node: filtered, decoded, a response
// matched to its request by transaction id, a request's token checked.

#include <optional>
#include <span>
#include <variant>

#include "meshquill-dht/io/state.hpp"
#include "meshquill-dht/messages.hpp"

namespace meshquill_dht::io::datagram {

struct RequestMessage {
  RpcRequest request;
  Ipv4Peer from;
  // The request's id when it is the id a node at `from` has; none otherwise.
  std::optional<Bytes32> verified_id;
  SocketKind socket_kind = SocketKind::Server;
  std::optional<DriftSocket> explicit_socket;  // replies to the request leave on it
};

struct ResponseMessage {
  // Its `to` is emptied (host "", port 0) when the datagram came through an explicit socket: that
  // socket's address is not the node's.
  RpcResponse response;
  Ipv4Peer from;
  // From the matched request:
  Ipv4Peer request_to;
  uint64_t command = 0;
  uint16_t tid = 0;
  bool internal = false;
  std::optional<Bytes32> target;
  Duration elapsed{};  // since the request was created
  std::optional<Bytes32> verified_id;
  SocketKind socket_kind = SocketKind::Server;
};

using NodeMessage = std::variant<RequestMessage, ResponseMessage>;

// None when the datagram is not for the node: suspended, shorter than 2 bytes, from IPv6 or port
// 0, undecodable, a response nobody waits for, or a request with a token that does not verify
// (answered here with error 2). A matched response takes its request out of the in-flight list;
// the source address is not compared, so an answer from another address still counts.
std::optional<NodeMessage> process_datagram(IoState& io, std::span<const uint8_t> bytes,
                                             const SocketAddr& from,
                                             std::optional<DriftSocket> explicit_socket, SocketKind kind,
                                             Instant now);

}  // namespace meshquill_dht::io::datagram
