#pragma once
// The DHT settings that start-up reads from the environment and the node cache, shared
// read-only by everything that creates a DHT.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dht {

// An IPv4 socket address: four address bytes and a port.
struct SocketAddrV4 {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;

  friend bool operator==(const SocketAddrV4&, const SocketAddrV4&) = default;
  std::string ip_text() const;    // "a.b.c.d"
  std::string to_string() const;  // "a.b.c.d:port"
};

struct DhtOptions {
  // Known nodes from the node cache, in file order: the node's first contacts.
  std::vector<SocketAddrV4> nodes;
  // Replaces the built-in public bootstrap nodes when present (entries taken as written).
  std::optional<std::vector<std::string>> bootstrap;
  bool adaptive = true;
  bool lan_discovery = true;

  void set_cached_nodes(std::vector<SocketAddrV4> list) { nodes = std::move(list); }
};

}  // namespace dht
