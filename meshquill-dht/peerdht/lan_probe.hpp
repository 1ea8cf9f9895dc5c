#pragma once
// Probing a peer's LAN address before hole punching: through the local DHT node (any DHT response
// counts as reachable), and the one-byte datagram that both the LAN probes and the punching send
// from a given socket, optionally with a low TTL so that it opens the local NAT mapping without
// reaching a distant peer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "driftsock/driftsock.hpp"
#include "meshquill-dht/error.hpp"
#include "meshquill-dht/peerdht/handle.hpp"

namespace meshquill_dht::peerdht {


// One 0x00 byte to host:port. A host that is not an IPv4 address sends nothing.
std::expected<void, DhtIoError> send_probe_datagram(const driftsock::DriftSocket& socket, std::string_view host,
                                                    uint16_t port, bool low_ttl);

namespace lan_probe {

inline constexpr std::chrono::milliseconds LAN_PROBE_INTERVAL{500};

// The candidate's socket address when a DHT response came back from it; none when it did not or
// the candidate is not an address.
asio::awaitable<std::optional<driftsock::SocketAddr>> probe_round(PeerDhtHandle dht, Ipv4Peer candidate);

}  // namespace lan_probe
}  // namespace meshquill_dht::peerdht
