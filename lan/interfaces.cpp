/*
 * Gives LAN discovery the addresses to work on: local_ipv4_addresses takes the process's cached
 * interface listing and passes its addresses through usable.
 */
#include "lan/interfaces.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "diag/diag.hpp"
#include "driftsock/error.hpp"
#include "meshquill-dht/peerdht/lan_candidates.hpp"

namespace lan::interfaces {

std::vector<Ipv4Octets> usable(std::span<const Ipv4Octets> enumerated) {
  std::vector<Ipv4Octets> out;
  for (const auto& ip : enumerated) {
    if (ip[0] == 127) continue;
    // A linear search keeps the listing's order, which a sorted set would lose.
    if (std::find(out.begin(), out.end(), ip) != out.end()) continue;
    out.push_back(ip);
  }
  return out;
}

std::vector<Ipv4Octets> local_ipv4_addresses() {
  // The process's cached listing: a probe per connection must not cost a netlink dump.
  auto listed = meshquill_dht::peerdht::try_local_ipv4_interfaces();
  if (!listed) {
    const auto error = driftsock::IoError::from_os(listed.error());
    DIAG_DEBUG("pondrake_lan::interfaces", fmt::format("lan: cannot list interfaces: {}", error.message()));
    return {};
  }
  std::vector<Ipv4Octets> found;
  found.reserve(listed->size());
  for (const auto& i : *listed) found.push_back(i.address);
  return usable(found);
}

}  // namespace lan::interfaces
