#pragma once
// Making a `Dht` from the start-up options: the bootstrap list, the node's settings, the LAN
// settings, then the node itself.

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "dht/dht.hpp"
#include "dht/error.hpp"
#include "dht/options.hpp"
#include "meshquill-dht/rpc/node.hpp"

namespace dht::factory {

// Used when PONDRAKE_BOOTSTRAP gives none; literal addresses, so no name look-up.
inline constexpr std::array<std::string_view, 3> PUBLIC_BOOTSTRAP = {"88.99.3.86:49737", "142.93.90.113:49737",
                                                                     "138.68.147.8:49737"};

// The node's settings from the options. A list of loopback entries only binds the node to
// 127.0.0.1, not firewalled and ephemeral; otherwise 0.0.0.0, firewalled, ephemeral left to the
// node. Fails with the first malformed bootstrap entry.
std::expected<meshquill_dht::rpc::NodeOptions, DhtError> node_options(const DhtOptions& options);

// The LAN settings: the defaults, enabled only when the options allow LAN discovery.
lan::LanDiscoveryConfig lan_config(const DhtOptions& options);

// Starts the node with its peer services on the calling task's runtime; it bootstraps in the
// background. Without a key
// pair a fresh one becomes the default for servers made on this DHT.
asio::awaitable<std::expected<Dht, DhtError>> create_dht(std::shared_ptr<const DhtOptions> options,
                                                         std::optional<meshquill_dht::KeyPair> key_pair = std::nullopt);

}  // namespace dht::factory
