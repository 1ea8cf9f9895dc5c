/*
 * Turns start-up options into a running node held by a DhtState. create_dht works out the LAN and
 * node settings first, so a malformed bootstrap entry fails before a node is started. Once the
 * node is up, its handle, local-server requests and task move into the shared state, which every
 * copy of the returned Dht points to.
 */
#include "dht/factory.hpp"

#include <fmt/format.h>

#include "dht/bootstrap.hpp"
#include "dht/opts_map.hpp"
#include "meshquill-dht/peerdht/node.hpp"

namespace dht::factory {

using meshquill_dht::KeyPair;
using meshquill_dht::NodeError;
using meshquill_dht::PeerDhtError;
namespace rpc = meshquill_dht::rpc;

std::expected<rpc::NodeOptions, DhtError> node_options(const DhtOptions& options) {
  rpc::NodeOptions node;
  bool loopback_only = false;
  // An absent list selects the public nodes, while a list that is present but empty leaves the
  // node without bootstrap entries.
  if (!options.bootstrap) {
    for (auto entry : PUBLIC_BOOTSTRAP) node.bootstrap.emplace_back(entry);
  } else {
    // An empty list must start as false: the loop below would not run to correct it, and the node
    // would be bound to 127.0.0.1.
    loopback_only = !options.bootstrap->empty();
    for (const auto& text : *options.bootstrap) {
      auto entry = bootstrap::parse_entry(text);
      if (!entry) return std::unexpected(std::move(entry.error()));
      // A single entry that is not loopback settles it: loopback then public gives true, then
      // false, and the node binds to 0.0.0.0.
      loopback_only = loopback_only && entry->loopback;
      node.bootstrap.push_back(fmt::format("{}:{}", entry->loopback ? "127.0.0.1" : entry->host, entry->port));
    }
  }
  node.nodes = opts_map::ipv4_to_host_port(options.nodes);
  node.port = 0;
  node.concurrency = 10;
  node.max_window = 80;
  node.stable_ticks = 240;
  node.adaptive = options.adaptive;
  if (loopback_only) {
    node.host = "127.0.0.1";
    node.firewalled = false;
    node.ephemeral = true;
  } else {
    node.host = "0.0.0.0";
    node.firewalled = true;
    node.ephemeral = std::nullopt;
  }
  return node;
}

lan::LanDiscoveryConfig lan_config(const DhtOptions& options) {
  auto config = lan::LanDiscoveryConfig::defaults();
  // The option can only switch discovery off; defaults that have it disabled stay disabled.
  config.enabled = config.enabled && options.lan_discovery;
  return config;
}

asio::awaitable<std::expected<Dht, DhtError>> create_dht(std::shared_ptr<const DhtOptions> options,
                                                         std::optional<KeyPair> key_pair) {
  auto lan = std::make_shared<LanState>();
  lan->config = lan_config(*options);
  auto settings = node_options(*options);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  // The transport's settings come from the environment, read once for the process; the node and
  // the connections made beside it take them from here.
  settings->transport = driftsock::Settings::from_environment();

  meshquill_dht::peerdht::node::ServiceOptions services;  // the stores' default limits
  auto started = co_await meshquill_dht::peerdht::node::start(std::move(*settings), std::move(services));
  if (!started) co_return std::unexpected(coded_error_message(PeerDhtError(NodeError(std::move(started.error())))));

  auto state = std::make_shared<DhtState>();
  // This copies the handle, so it has to come before the next line moves it out of started.
  state->peer = meshquill_dht::peerdht::PeerDhtHandle{started->handle, started->router, started->local};
  state->node = std::move(started->handle);
  state->server_slot = std::move(started->local_requests);
  state->node_token = std::make_shared<const NodeToken>();
  state->lan = std::move(lan);
  state->default_key_pair = key_pair ? std::move(*key_pair) : KeyPair::generate();
  state->node_task.emplace(std::move(started->task));
  co_return Dht{std::move(state)};
}

}  // namespace dht::factory
