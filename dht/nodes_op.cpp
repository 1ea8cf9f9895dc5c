/*
 * Asks the node for the nodes it knows and packs the answer, unless the facade is already
 * destroyed.
 */
#include "dht/dht.hpp"
#include "dht/nodes.hpp"

namespace dht {

asio::awaitable<std::expected<std::vector<SocketAddrV4>, DhtError>> nodes(Dht dht) {
  if (dht.state->destroyed.load()) co_return std::vector<SocketAddrV4>{};
  auto answer = co_await meshquill_dht::rpc::handle_state::get_nodes(dht.state->node, std::nullopt);
  if (!answer) co_return std::unexpected(coded_error_message(meshquill_dht::PeerDhtError(std::move(answer.error()))));
  // Name lookup before :: skips functions, so this finds the nodes namespace, not the enclosing
  // function.
  co_return nodes::pack_ipv4_nodes(std::move(*answer));
}

}  // namespace dht
