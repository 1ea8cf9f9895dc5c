#pragma once
// The program's address lists as the DHT package takes them.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dht/options.hpp"

namespace dht {

// A peer given by its public key and IPv4 address.
struct KeyAddress {
  std::array<std::uint8_t, 32> public_key{};
  SocketAddrV4 address;
};

// The package's form of a keyed peer.
struct KeyedHostPort {
  std::string host;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 32> public_key{};
  friend bool operator==(const KeyedHostPort&, const KeyedHostPort&) = default;
};

namespace opts_map {

std::vector<std::pair<std::string, std::uint16_t>> ipv4_to_host_port(std::span<const SocketAddrV4> addresses);
std::vector<KeyedHostPort> map_key_addresses(std::span<const KeyAddress> entries);

}  // namespace opts_map
}  // namespace dht
