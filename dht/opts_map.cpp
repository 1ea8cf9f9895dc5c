/*
 * Turns IPv4 socket addresses into host text and port, one entry for each input and in the same
 * order. Nothing is filtered; the keyed form carries each public key along.
 */
#include "dht/opts_map.hpp"

namespace dht::opts_map {

std::vector<std::pair<std::string, std::uint16_t>> ipv4_to_host_port(std::span<const SocketAddrV4> addresses) {
  std::vector<std::pair<std::string, std::uint16_t>> out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) out.emplace_back(a.ip_text(), a.port);
  return out;
}

std::vector<KeyedHostPort> map_key_addresses(std::span<const KeyAddress> entries) {
  std::vector<KeyedHostPort> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(KeyedHostPort{e.address.ip_text(), e.address.port, e.public_key});
  return out;
}

}  // namespace dht::opts_map
