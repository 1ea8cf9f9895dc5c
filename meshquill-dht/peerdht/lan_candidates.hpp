#pragma once
// Where a client dials a server it has shaken hands with, and which of the server's private
// addresses the LAN dial probes: the server's advertised addresses compared with this machine's
// own IPv4 interfaces (subnet and dotted-prefix matches), with the address classes that decide
// what counts as private or public.
//
//   auto target = peerdht::select_dial_target(same_host, advertised, server_address,
//                                             peerdht::local_ipv4_interfaces());
//   auto lan = peerdht::connect_finish_local_candidates(same_host, advertised);

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "meshquill-dht/compact_encoding.hpp"

namespace meshquill_dht::peerdht {

struct LocalIpv4Interface {
  std::array<uint8_t, 4> address{};  // network order: first octet first
  uint8_t prefix_length = 0;
  friend bool operator==(const LocalIpv4Interface&, const LocalIpv4Interface&) = default;
};

// A host text that takes part in the address tests: at most 15 characters, dotted IPv4.
std::optional<std::array<uint8_t, 4>> candidate_ipv4(std::string_view host);

// Private, loopback, shared (100.64/10) and link-local ranges.
bool is_lan_ipv4(const std::array<uint8_t, 4>& a);
// Not LAN and not a reserved, documentation, benchmark or multicast range.
bool is_public_ipv4(const std::array<uint8_t, 4>& a);

// Every IPv4 interface address with its prefix length, in the system's order (loopback
// included); empty when the enumeration fails. Served from the process's interface cache.
std::vector<LocalIpv4Interface> local_ipv4_interfaces();
// The same, or the errno of the failed enumeration.
std::expected<std::vector<LocalIpv4Interface>, int> try_local_ipv4_interfaces();

// The last enumeration of the interfaces, kept until the system reports a change of its IPv4
// addresses: every connect asks for the list (its handshake names this machine's addresses),
// and listing them costs a netlink dump. `changed` says whether the addresses may have changed
// since it was last asked (it always says so where changes cannot be watched); a failed
// enumeration is not kept.
class InterfaceCache {
 public:
  using Listing = std::expected<std::vector<LocalIpv4Interface>, int>;
  using Enumerate = std::function<Listing()>;
  using Changed = std::function<bool()>;

  InterfaceCache(Enumerate enumerate, Changed changed);
  Listing get();

 private:
  std::mutex lock_;
  Enumerate enumerate_;
  Changed changed_;
  std::optional<std::vector<LocalIpv4Interface>> cached_;
};

// The first advertised LAN address (not one of this machine's own, 127.x excepted) inside the
// subnet of one of the interfaces.
std::optional<Ipv4Peer> same_subnet_candidate(const std::vector<Ipv4Peer>& advertised,
                                              const std::vector<LocalIpv4Interface>& interfaces);

// The advertised LAN address (not one of this machine's own) whose dotted text shares the most
// leading parts with a non-loopback interface address: three parts at once, else the first with
// two, else the first with one.
std::optional<Ipv4Peer> prefix_match_candidate(const std::vector<Ipv4Peer>& advertised,
                                               const std::vector<LocalIpv4Interface>& interfaces);

// The one address a direct connection dials: with prefer_lan a LAN match or the first advertised
// LAN address; else the first public advertised address; else the server's address.
Ipv4Peer select_dial_target(bool prefer_lan, const std::vector<Ipv4Peer>& advertised, const Ipv4Peer& server_address,
                            const std::vector<LocalIpv4Interface>& interfaces);

// The LAN dial's candidates in probing order (empty unless enabled): the subnet match, the prefix
// match, then every advertised LAN address, each once.
std::vector<Ipv4Peer> connect_finish_local_candidates(bool enabled, const std::vector<Ipv4Peer>& advertised);
// The same over a given interface list.
std::vector<Ipv4Peer> local_candidates_over(const std::vector<Ipv4Peer>& advertised,
                                            const std::vector<LocalIpv4Interface>& interfaces);

struct KeyedAddress {
  Ipv4Peer address;
  Bytes32 key{};
};
// The addresses of the entries under exactly that key, in list order.
std::vector<Ipv4Peer> addresses_for_key(const std::vector<KeyedAddress>& entries, const Bytes32& key);

}  // namespace meshquill_dht::peerdht
