#pragma once
// What peer-level code (servers, the connect pipeline, announcing) holds of a running node: its
// command handle, its router of listening servers and the channel to the server listening on it.
// Cheap to copy; every copy refers to the same node.

#include <expected>
#include <memory>

#include <asio/awaitable.hpp>

#include "meshquill-dht/error.hpp"
#include "meshquill-dht/peerdht/local_peer.hpp"
#include "meshquill-dht/peerdht/router.hpp"
#include "meshquill-dht/rpc/handle.hpp"

namespace meshquill_dht::peerdht {

struct PeerDhtHandle {
  rpc::RpcHandle rpc;
  std::shared_ptr<Router> router;
  LocalServerSender local;
};

namespace handle {

// The socket a new peer connection should use. Fails with "DHT error: channel closed" once the
// node has gone.
asio::awaitable<std::expected<driftsock::DriftSocket, PeerDhtError>> connection_socket(const PeerDhtHandle& dht);
// The firewall class (0 unknown .. 3 random) the node has worked out for itself.
asio::awaitable<std::expected<uint64_t, PeerDhtError>> firewall(const PeerDhtHandle& dht);

}  // namespace handle
}  // namespace meshquill_dht::peerdht
