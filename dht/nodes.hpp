#pragma once
// Node lists between the program's IPv4 socket addresses and the DHT package's {host text, port}
// entries. The node cache stores only IPv4 addresses, so anything else is left out when packing.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dht/options.hpp"

namespace nodes {

using dht::SocketAddrV4;
using HostPort = std::pair<std::string, std::uint16_t>;

// Dotted-quad IPv4 address: four octets 0-255 of one to three digits, no leading zero.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s);

// Keeps the entries whose host is a dotted IPv4 address (at most 15 characters), in order;
// the others are dropped silently.
std::vector<SocketAddrV4> pack_ipv4_nodes(std::vector<HostPort> entries);
std::vector<SocketAddrV4> copy_and_pack(std::span<const HostPort> entries);

}  // namespace nodes
