#pragma once
// PEER_HANDSHAKE routing at a DHT node. A client's first Noise message reaches a node that holds
// the server's announcement; that node forwards it toward the server's node, the server's answer
// comes back along the same path, and every hop keeps the client's transaction id so that the
// final reply answers the client's own request. Each request is decided under the router's lock
// and acted on after it is released.
//
// The wire forms of the modes are shared with every other node of the public network.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "meshquill-dht/peerdht/local_peer.hpp"
#include "meshquill-dht/peerdht/router.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/rpc/node_responses.hpp"

namespace meshquill_dht::peerdht {

// Send a new request with the incoming transaction id.
struct ForwardRequest {
  std::vector<uint8_t> value;
  Ipv4Peer to;
  friend bool operator==(const ForwardRequest&, const ForwardRequest&) = default;
};
// Send a response with the incoming transaction id.
struct ReplyTo {
  std::vector<uint8_t> value;
  Ipv4Peer to;
  friend bool operator==(const ReplyTo&, const ReplyTo&) = default;
};
struct CloserNodes {
  friend bool operator==(const CloserNodes&, const CloserNodes&) = default;
};
struct Drop {
  friend bool operator==(const Drop&, const Drop&) = default;
};
// The request is answered with error 1 and nothing is routed (no value, a broken router, a value
// that cannot be built).
struct Refuse {};

namespace node_handshake {

struct HandleLocally {
  HandshakeMessage message;
  uint64_t mode = 0;
  friend bool operator==(const HandleLocally&, const HandleLocally&) = default;
};
using RouteAction = std::variant<ForwardRequest, ReplyTo, HandleLocally, CloserNodes, Drop>;

// The decision alone; takes and releases the router's lock.
std::expected<RouteAction, Refuse> decide(const Ipv4Peer& from, const std::optional<Bytes32>& target,
                                          const std::optional<std::vector<uint8_t>>& value, Router& router,
                                          rt::TimePoint now);

// Decides and acts; the request's responder is answered, declined or silenced, or passed to a
// task that waits for the local server. `ex` runs that task; its clock is the router's clock.
void route_handshake(rpc::IncomingRequest request, const rpc::RpcHandle& node, Router& router,
                     const LocalServerSender& local, const asio::any_io_executor& ex);

// Waits for the local server's answer (at most `limit`; then as if the answer channel was
// dropped) and delivers it: as the response for inbound mode 0, else relayed to `destination`.
asio::awaitable<void> local_reply_task(rpc::IncomingRequest request, rpc::RpcHandle node,
                                       rt::OneshotReceiver<LocalAnswer> answer,
                                       std::shared_ptr<ReplySocketSlot> reply_socket,
                                       std::optional<Ipv4Peer> destination, uint64_t mode,
                                       std::chrono::nanoseconds limit = LOCAL_REPLY_TIMEOUT);

}  // namespace node_handshake
}  // namespace meshquill_dht::peerdht
