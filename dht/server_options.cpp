/*
 * Turns the caller's options, taken by value and moved from, into the package's own: relay nodes
 * come from key_addresses alone, while firewall and holepunch are overwritten only when the caller
 * set them.
 */
#include "dht/server.hpp"

namespace dht::server {

meshquill_dht::server::ServerOptions package_options(ServerOptions options) {
  namespace pkg = meshquill_dht::server;
  auto package = std::move(options.package);
  package.relay_nodes.clear();
  for (auto& node : opts_map::map_key_addresses(options.key_addresses)) {
    package.relay_nodes.push_back(
        pkg::RelayNode{meshquill_dht::Ipv4Peer{std::move(node.host), node.port}, node.public_key});
  }
  if (options.firewall) {
    package.firewall = [firewall = std::move(options.firewall)](const meshquill_dht::Bytes32& remote,
                                                                const meshquill_dht::HandshakePayload&,
                                                                const meshquill_dht::Ipv4Peer&) {
      // True from the caller's predicate means refuse, and it sees only the remote key, not the
      // payload or address.
      return (*firewall)(remote) ? pkg::FirewallVerdict::Deny : pkg::FirewallVerdict::Accept;
    };
  }
  if (options.decision) package.holepunch = nodes::pack_node_lists(std::move(options.decision));
  return package;
}

}  // namespace dht::server
