/*
 * Builds a response from a description, encodes it and sends it in one call, with no retry and no
 * result for the caller. The routing table is read inside one callback, which fills in both the
 * own id and the closer nodes.
 */
#include "meshquill-dht/io/replies.hpp"

#include "diag/diag.hpp"
#include "meshquill-dht/io/tokens.hpp"
#include "meshquill-dht/messages.hpp"

namespace meshquill_dht::io::replies {

void send_reply_internal(IoState& io, const Ipv4Peer& to, ReplyDescription description) {
  if (io.suspended) return;

  RpcResponse response;
  response.tid = description.tid;
  response.to = to;
  const bool with_id = !io.ephemeral && !description.explicit_socket && description.socket_kind == SocketKind::Server;
  io.table->with([&](const RoutingTable& table) {
    if (with_id) response.id = table.id();
    // Leaves only the callback; the reply still goes out, without closer nodes.
    if (!description.closer_target) return;
    const auto closest = table.closest(*description.closer_target, RoutingTable::K);
    response.closer_nodes.reserve(closest.size());
    // Host and port are copied because the node pointers belong to the table and should not be
    // used after the callback.
    for (const auto* node : closest) response.closer_nodes.push_back({node->host, node->port});
  });
  // The token is made for the requester's host alone, as verify_token() is given only a host.
  if (description.include_token) response.token = tokens::make_token(io, to.host, 1);
  response.error = description.error;
  response.value = std::move(description.value);

  const auto datagram = messages::encode_response(response);
  if (!datagram) {
    DIAG_WARN("meshquill_dht::io::replies", "send_reply_internal: encode failed",
              diag::f("err", datagram.error().message()));
    return;
  }
  const auto address = parse_socket_addr(to.host, to.port);
  if (!address) {
    DIAG_WARN("meshquill_dht::io::replies", "send_reply_internal: invalid address",
              diag::f("err", address.error().message()));
    return;
  }
  // Points into `description`, which lives until this function returns.
  const DriftSocket* via = description.explicit_socket ? &*description.explicit_socket : nullptr;
  const auto sent = io.send(*datagram, *address, description.socket_kind, via);
  if (!sent)
    DIAG_WARN("meshquill_dht::io::replies", "send_reply_internal: send_to failed",
              diag::f("err", sent.error().message()));
}

}  // namespace meshquill_dht::io::replies
