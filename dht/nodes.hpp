#pragma once
// Node lists between the program's IPv4 socket addresses and the DHT package's {host text, port}
// entries. The node cache stores only IPv4 addresses, so anything else is left out when packing.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dht/options.hpp"
#include "meshquill-dht/compact_encoding.hpp"
#include "meshquill-dht/nat.hpp"
#include "meshquill-dht/peerdht/connect/options.hpp"

namespace nodes {

using dht::SocketAddrV4;
using HostPort = std::pair<std::string, std::uint16_t>;

// Dotted-quad IPv4 address: four octets 0-255 of one to three digits, no leading zero.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s);

// Keeps the entries whose host is a dotted IPv4 address (at most 15 characters), in order;
// the others are dropped silently.
std::vector<SocketAddrV4> pack_ipv4_nodes(std::vector<HostPort> entries);
std::vector<SocketAddrV4> copy_and_pack(std::span<const HostPort> entries);
std::vector<SocketAddrV4> copy_and_pack(std::span<const meshquill_dht::Ipv4Peer> entries);

// A decision on a hole punch as the program takes it: the other side's and this side's node
// lists as IPv4 socket addresses, then the other side's and this side's NAT classes. False
// refuses the punch.
using NodeListsFn =
    std::function<bool(const std::vector<SocketAddrV4>& remote, const std::vector<SocketAddrV4>& local,
                       meshquill_dht::Firewall remote_firewall, meshquill_dht::Firewall local_firewall)>;

// The decision in the DHT package's form (a server's holepunch callback, a connect's holepunch
// veto): each call packs both lists with copy_and_pack, hands them and the two NAT classes
// unchanged to `decide` and answers what it answers. The result shares `decide`.
meshquill_dht::peerdht::HolepunchVeto pack_node_lists(std::shared_ptr<const NodeListsFn> decide);

}  // namespace nodes
