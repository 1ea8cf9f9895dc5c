#pragma once
// The machine's own IPv4 addresses, as LAN discovery uses them on both sides.

#include <span>
#include <vector>

#include "lan/messages.hpp"

namespace lan::interfaces {

// Every IPv4 address of every interface, loopback (127/8) left out, each address once, in the
// order the system lists them. When the system cannot list them: a debug event and an empty
// list. Never fails.
std::vector<Ipv4Octets> local_ipv4_addresses();

// The filtering half, over an enumeration: IPv4 only, no 127/8, first occurrence kept.
std::vector<Ipv4Octets> usable(std::span<const Ipv4Octets> enumerated);

}  // namespace lan::interfaces
