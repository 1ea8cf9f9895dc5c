#pragma once
// Bootstrap entries: "address:port", "name:port" or "fallback@name:port", how they are parsed,
// and how one entry becomes an address text ("address:port") through a literal address, a
// fallback address that answers, or a name look-up on the blocking pool.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

namespace meshquill_dht::query::helpers {

// Asks whether a node answers at (address, port).
using Probe = std::function<asio::awaitable<bool>(std::string address, uint16_t port)>;

// The host (cut at its first '@') and the port after the last ':'. The port is decimal with an
// optional single leading '+', at most 65535.
std::optional<std::pair<std::string, uint16_t>> parse_bootstrap_node(std::string_view entry);

// A literal IPv4 address in dotted form or an IPv6 address in the standard text form.
bool is_literal_ip(std::string_view host);

// Answers false at once: used before any node runs.
Probe unreachable_probe();

// The address text the entry stands for now, none when it cannot be had.
asio::awaitable<std::optional<std::string>> resolve_bootstrap_node(std::string entry, Probe probe);

// The first IPv4 address the system's name resolution gives for host:port.
asio::awaitable<std::optional<std::pair<std::string, uint16_t>>> lookup_bootstrap_host(std::string host,
                                                                                      uint16_t port);

}  // namespace meshquill_dht::query::helpers
