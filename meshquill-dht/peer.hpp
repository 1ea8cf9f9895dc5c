#pragma once
// DHT node ids derived from a node's IPv4 address.

#include <cstdint>
#include <string_view>

#include "meshquill-dht/compact_encoding.hpp"

namespace meshquill_dht::peer {

// BLAKE2b-256 (no key) of the 6-byte wire form of the address (four host bytes, port
// little-endian). `host` must be dotted IPv4 text (taken from the wire or from a socket address);
// anything else is a programming error and aborts.
Bytes32 node_id(std::string_view host, uint16_t port);

inline Bytes32 node_id(const Ipv4Peer& peer) { return node_id(peer.host, peer.port); }

}  // namespace meshquill_dht::peer
