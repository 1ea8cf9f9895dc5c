#pragma once
// PEER_HOLEPUNCH routing at a DHT node: the sealed probe payloads of a hole punch travel between
// client and server through the node that relayed their handshake, with the client's transaction
// id kept on every hop. Same shape as PEER_HANDSHAKE routing, with its own modes.

#include <chrono>
#include <expected>
#include <optional>
#include <variant>

#include "meshquill-dht/peerdht/node_handshake.hpp"

namespace meshquill_dht::peerdht::node_holepunch {

struct HandleLocally {
  HolepunchMessage message;
  Ipv4Peer peer;
  friend bool operator==(const HandleLocally&, const HandleLocally&) = default;
};
using RouteAction = std::variant<ForwardRequest, ReplyTo, HandleLocally, Drop>;

std::expected<RouteAction, Refuse> decide(const Ipv4Peer& from, const std::optional<Bytes32>& target,
                                          const std::optional<std::vector<uint8_t>>& value, Router& router,
                                          rt::TimePoint now);

void route_holepunch(rpc::IncomingRequest request, const rpc::RpcHandle& node, Router& router,
                     const LocalServerSender& local, const asio::any_io_executor& ex);

// Relays the local server's answer back to the node that forwarded the request.
asio::awaitable<void> local_reply_task(rpc::IncomingRequest request, rpc::RpcHandle node,
                                       rt::OneshotReceiver<LocalAnswer> answer,
                                       std::chrono::nanoseconds limit = LOCAL_REPLY_TIMEOUT);

}  // namespace meshquill_dht::peerdht::node_holepunch
