#pragma once
// The DHT settings that start-up reads from the environment and the node cache.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// An IPv4 socket address: four address bytes and a port.
struct SocketAddrV4 {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;

  friend bool operator==(const SocketAddrV4&, const SocketAddrV4&) = default;
  std::string to_string() const;  // "a.b.c.d:port"
};

struct DhtOptions {
  // Known nodes from the node cache, in file order.
  std::vector<SocketAddrV4> cached_nodes;
  // Replaces the built-in public bootstrap nodes when present (entries taken as written).
  std::optional<std::vector<std::string>> bootstrap;
  bool adaptive = true;
  bool lan_discovery = true;

  void set_cached_nodes(std::vector<SocketAddrV4> nodes) { cached_nodes = std::move(nodes); }
};

// Environment lookup used to fill the options; returns the variable's text when it is set
// and valid UTF-8.
using EnvLookup = std::optional<std::string> (*)(const char* name);

// Reads PONDRAKE_BOOTSTRAP, PONDRAKE_DHT_ADAPTIVE and PONDRAKE_LAN_DISCOVERY, in that order.
DhtOptions dht_options_from_env(EnvLookup lookup);

}  // namespace cli
