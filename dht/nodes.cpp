/*
 * Filters lists of host texts down to IPv4 socket addresses. Both copy_and_pack forms send each
 * entry through pack_entry, which relies on parse_ipv4, so a result may be shorter than its input.
 * pack_node_lists applies the same packing to both lists each time a hole punch is decided.
 */
#include "dht/nodes.hpp"

namespace nodes {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Appends host:port when the host is a dotted IPv4 address of at most 15 characters.
void pack_entry(std::vector<SocketAddrV4>& out, std::string_view host, std::uint16_t port) {
  if (host.size() > 15) return;
  if (auto ip = parse_ipv4(host)) out.push_back(SocketAddrV4{*ip, port});
}
}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t k = 0; k < 4; ++k) {
    if (k > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    // Counting goes up to four digits, one more than allowed, so that "1234" is refused as too
    // long.
    std::size_t len = 0;
    while (len < s.size() && len < 4 && is_digit(s[len])) ++len;
    if (len == 0 || len > 3) return std::nullopt;
    // A lone "0" passes, "01" does not.
    if (len > 1 && s[0] == '0') return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < len; ++i) v = v * 10 + static_cast<unsigned>(s[i] - '0');
    // With three digits at most, v cannot exceed 999, so it never overflows before this check.
    if (v > 255) return std::nullopt;
    out[k] = static_cast<std::uint8_t>(v);
    s.remove_prefix(len);
  }
  // Text left after the fourth octet, as in "1.2.3.4.5", fails the whole address.
  if (!s.empty()) return std::nullopt;
  return out;
}

std::vector<SocketAddrV4> copy_and_pack(std::span<const HostPort> entries) {
  std::vector<SocketAddrV4> out;
  out.reserve(entries.size());
  for (const auto& [host, port] : entries) pack_entry(out, host, port);
  return out;
}

std::vector<SocketAddrV4> copy_and_pack(std::span<const meshquill_dht::Ipv4Peer> entries) {
  std::vector<SocketAddrV4> out;
  out.reserve(entries.size());
  for (const auto& e : entries) pack_entry(out, e.host, e.port);
  return out;
}

meshquill_dht::peerdht::HolepunchVeto pack_node_lists(std::shared_ptr<const NodeListsFn> decide) {
  // The closure holds the shared pointer, so the decision lives as long as the veto. It is called
  // unchecked: decide must be non-null and hold a function.
  return [decide = std::move(decide)](const std::vector<meshquill_dht::Ipv4Peer>& remote,
                                      const std::vector<meshquill_dht::Ipv4Peer>& local,
                                      meshquill_dht::Firewall remote_firewall, meshquill_dht::Firewall local_firewall) {
    return (*decide)(copy_and_pack(remote), copy_and_pack(local), remote_firewall, local_firewall);
  };
}

std::vector<SocketAddrV4> pack_ipv4_nodes(std::vector<HostPort> entries) { return copy_and_pack(entries); }

}  // namespace nodes
