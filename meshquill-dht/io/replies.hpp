#pragma once
// Building, encoding and sending the node's responses.

#include <cstdint>
#include <optional>
#include <vector>

#include "meshquill-dht/io/state.hpp"

namespace meshquill_dht::io::replies {

// Error code of a response to a request whose token did not verify.
inline constexpr uint64_t ERROR_INVALID_TOKEN = 2;

struct ReplyDescription {
  std::optional<std::vector<uint8_t>> value;
  uint64_t error = 0;  // 0: none
  std::optional<DriftSocket> explicit_socket;  // the reply leaves on it when present
  uint16_t tid = 0;
  SocketKind socket_kind = SocketKind::Server;
  std::optional<Bytes32> closer_target;  // list the table's nodes closest to it
  bool include_token = false;
};

// Sends a response to `to` that tells the requester how it was seen (its `to` field). The own id
// goes with it only from the server socket of a node that is not ephemeral. Failures are only
// reported as WARN events; nothing is sent while suspended.
void send_reply_internal(IoState& io, const Ipv4Peer& to, ReplyDescription description);

}  // namespace meshquill_dht::io::replies
