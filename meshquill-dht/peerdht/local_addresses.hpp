#pragma once
// This machine's IPv4 addresses, as peers tell each other in their handshakes so that two peers on
// one network can connect directly: every interface address outside 127.0.0.0/8, each with the
// port the caller wants the other side to use. Never empty: with nothing else, 127.0.0.1.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "meshquill-dht/compact_encoding.hpp"

namespace meshquill_dht::peerdht {

using Ipv4Octets = std::array<uint8_t, 4>;

std::vector<Ipv4Peer> local_ipv4_addresses(uint16_t port);
// The same list, as a copy of its own.
std::vector<Ipv4Peer> local_ipv4_address_list(uint16_t port);

// The rule over an enumeration in the system's order (none: it failed). IPv6 addresses are never
// in an enumeration; a repeated address is listed again.
std::vector<Ipv4Peer> ipv4_address_entries(const std::optional<std::vector<Ipv4Octets>>& enumerated, uint16_t port);

}  // namespace meshquill_dht::peerdht
