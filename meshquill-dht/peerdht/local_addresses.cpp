/*
 * Turns the system's IPv4 interface addresses into peer entries that share the caller's port.
 * Enumeration is kept apart from the filtering in ipv4_address_entries, so that rule works on
 * whatever list it is given.
 */
#include "meshquill-dht/peerdht/local_addresses.hpp"

#include <fmt/format.h>

#include "meshquill-dht/peerdht/lan_candidates.hpp"

namespace meshquill_dht::peerdht {

namespace {

// Every IPv4 interface address, in the order the system lists them.
std::optional<std::vector<Ipv4Octets>> enumerate_ipv4() {
  std::vector<Ipv4Octets> out;
  for (const auto& i : local_ipv4_interfaces()) out.push_back(i.address);
  return out;
}

}  // namespace

std::vector<Ipv4Peer> ipv4_address_entries(const std::optional<std::vector<Ipv4Octets>>& enumerated, uint16_t port) {
  std::vector<Ipv4Peer> out;
  if (enumerated) {
    for (const auto& a : *enumerated) {
      if (a[0] == 127) continue;
      out.push_back(Ipv4Peer{fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]), port});
    }
  }
  if (out.empty()) out.push_back(Ipv4Peer{"127.0.0.1", port});
  return out;
}

std::vector<Ipv4Peer> local_ipv4_addresses(uint16_t port) { return ipv4_address_entries(enumerate_ipv4(), port); }

std::vector<Ipv4Peer> local_ipv4_address_list(uint16_t port) { return local_ipv4_addresses(port); }

}  // namespace meshquill_dht::peerdht
