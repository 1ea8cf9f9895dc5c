#pragma once
// The connection over a path that a LAN dial or a hole punch found, and the peer stream set-up
// that every client path ends in.

#include <cstdint>
#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "meshquill-dht/error.hpp"
#include "meshquill-dht/peerdht/connect_holepunch.hpp"
#include "meshquill-dht/peerdht/connect_options.hpp"

namespace meshquill_dht::peerdht::connect_relayed {

// What a LAN dial or a hole punch found: the server's address that answered, the socket that
// reached it (if any) and the handshake it belongs to.
using FoundPath = PunchOutcome;

using Connected = std::expected<PeerConnection, PeerDhtError>;

// The Drift stream to the server (its id from `server_drift`) on `socket` (none: a fresh socket on
// 0.0.0.0:0), then the secret stream over it as the handshake's initiator. `made`: one created
// before (its local id was announced), else a new one with `local_id`.
asio::awaitable<Connected> open_peer_stream(const ConnectContext& ctx, std::optional<driftsock::DriftSocket> socket,
                                            std::optional<driftsock::DriftStream> made, uint32_t local_id,
                                            const Ipv4Peer& to, const std::optional<DriftInfo>& server_drift,
                                            const HandshakeResult& keys);

// The connection over a found path: its own socket when it has one, else the node's connection
// socket; over `stream` when the relayed path created it already.
asio::awaitable<Connected> open_relay_socket(std::optional<driftsock::DriftStream> stream, const ConnectContext& ctx,
                                             FoundPath found, const Bytes32& server_key, bool reusable);

}  // namespace meshquill_dht::peerdht::connect_relayed
