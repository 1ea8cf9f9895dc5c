/*
 * Takes a raw datagram through filtering and decoding to either on_response() or on_request(). A
 * response uses up the in-flight request with its tid and carries that request's details to the
 * node. A request passes on unless it has a bad token, which is answered here through the replies
 * module. Both report a sender id only after verified() has derived the same id from the source
 * address.
 */
#include "meshquill-dht/io/datagram.hpp"

#include "diag/diag.hpp"
#include "meshquill-dht/io/replies.hpp"
#include "meshquill-dht/io/tokens.hpp"
#include "meshquill-dht/peer.hpp"

namespace meshquill_dht::io::datagram {

namespace {

// The id a sender states is only a claim; it counts when it equals the one computed from the host
// and port the datagram came from. A mismatch drops the id, not the message.
std::optional<Bytes32> verified(const std::optional<Bytes32>& id, const Ipv4Peer& from) {
  if (id && *id == peer::node_id(from.host, from.port)) return id;
  return std::nullopt;
}

std::optional<NodeMessage> on_response(IoState& io, RpcResponse response, Ipv4Peer from, bool via_socket,
                                       SocketKind kind, Instant now) {
  const auto index = io.find_inflight(response.tid);
  if (!index) {
    DIAG_DEBUG("meshquill_dht::io::datagram", "response TID not found in inflight", diag::f("tid", response.tid),
               diag::f("from", from.message()));
    return std::nullopt;
  }
  // Taking the request out here means a duplicate response finds no tid and is dropped above.
  InflightRequest request = io.take_inflight_at(*index);
  io.release_one();
  ++io.responses;

  ResponseMessage message;
  // Computed before `response` and `from` are moved into the message below.
  message.verified_id = verified(response.id, from);
  if (via_socket) response.to = Ipv4Peer{};
  message.response = std::move(response);
  message.from = std::move(from);
  message.request_to = std::move(request.to);
  message.command = request.command;
  message.tid = request.tid;
  message.internal = request.internal;
  message.target = request.target;
  // Counted from creation, not from the last send, so queueing and retries are included: created
  // at 0 ms, resent at 1000 ms and answered at 1050 ms gives 1050 ms.
  message.elapsed = now - request.created_at;
  message.socket_kind = via_socket ? SocketKind::Client : kind;
  return message;
}

std::optional<NodeMessage> on_request(IoState& io, RpcRequest request, Ipv4Peer from,
                                      std::optional<DriftSocket> explicit_socket, SocketKind kind) {
  // A request without a token is not refused here; whoever handles the message sees that `token`
  // is empty. The refusal carries a fresh token, with which the sender can try again.
  if (request.token && !tokens::verify_token(io, from.host, *request.token)) {
    replies::send_reply_internal(io, from,
                                 {.value = std::nullopt,
                                  .error = replies::ERROR_INVALID_TOKEN,
                                  .explicit_socket = std::move(explicit_socket),
                                  .tid = request.tid,
                                  .socket_kind = kind,
                                  .closer_target = request.target,
                                  .include_token = true});
    return std::nullopt;
  }
  RequestMessage message;
  message.verified_id = verified(request.id, from);
  message.request = std::move(request);
  message.from = std::move(from);
  message.socket_kind = kind;
  message.explicit_socket = std::move(explicit_socket);
  return message;
}

}  // namespace

std::optional<NodeMessage> process_datagram(IoState& io, std::span<const uint8_t> bytes,
                                            const SocketAddr& from,
                                            std::optional<DriftSocket> explicit_socket, SocketKind kind,
                                            Instant now) {
  // The length test also keeps the bytes[0] in the log below within range.
  if (io.suspended || bytes.size() < 2) return std::nullopt;
  auto source = ipv4_peer_of(from);
  // A reply could not be sent to port 0.
  if (!source || source->port == 0) return std::nullopt;

  auto decoded = messages::decode_message(bytes);
  if (!decoded) {
    DIAG_DEBUG("meshquill_dht::io::datagram", "process_datagram: decode failed", diag::f("from", source->message()),
               diag::f("len", bytes.size()), diag::f("first_byte", bytes[0]),
               diag::f("err", decoded.error().message()));
    return std::nullopt;
  }
  if (auto* response = std::get_if<RpcResponse>(&*decoded))
    return on_response(io, std::move(*response), std::move(*source), explicit_socket.has_value(), kind, now);
  return on_request(io, std::get<RpcRequest>(std::move(*decoded)), std::move(*source), std::move(explicit_socket),
                    kind);
}

}  // namespace meshquill_dht::io::datagram
