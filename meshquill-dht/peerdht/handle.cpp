/*
 * Asks the node behind a handle for its connection socket or its firewall class. Both calls wait
 * on rpc::handle_state and report an answer without a value as the same channel-closed error.
 */
#include "meshquill-dht/peerdht/handle.hpp"

namespace meshquill_dht::peerdht::handle {

namespace {
PeerDhtError closed() { return PeerDhtError(NodeError(NodeError::ChannelClosed{})); }
}  // namespace

asio::awaitable<std::expected<driftsock::DriftSocket, PeerDhtError>> connection_socket(const PeerDhtHandle& dht) {
  auto socket = co_await rpc::handle_state::connection_socket(dht.rpc);
  if (!socket) co_return std::unexpected(closed());
  co_return std::move(*socket);
}

// The class is taken from the node's reflexive answer; the rest of that answer is dropped.
asio::awaitable<std::expected<uint64_t, PeerDhtError>> firewall(const PeerDhtHandle& dht) {
  auto answer = co_await rpc::handle_state::reflexive(dht.rpc);
  if (!answer) co_return std::unexpected(closed());
  co_return answer->firewall;
}

}  // namespace meshquill_dht::peerdht::handle
