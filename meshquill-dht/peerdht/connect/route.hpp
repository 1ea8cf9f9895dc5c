#pragma once
// A connect over a cached route: the handshake goes straight to the address where the server
// answered before, over the socket that reached it, with the Drift stream created up front; no
// DHT lookup. Any failure books it against the route and leaves the connect to FIND_PEER.

#include <optional>

#include <asio/awaitable.hpp>

#include "meshquill-dht/peerdht/connect/options.hpp"

namespace meshquill_dht::peerdht::connect::route {

// The connection over the best cached route to the server, or none (no route, or it failed).
// A connection on a held socket keeps a lease on it.
asio::awaitable<std::optional<PeerConnection>> try_route(const ConnectContext& ctx, const KeyPair& key_pair,
                                                         const Bytes32& server_key, const ConnectOptions& options);

}  // namespace meshquill_dht::peerdht::connect::route
