#pragma once
// Opening the encrypted stream to a peer once a handshake has succeeded and a path is chosen: a
// Drift stream toward the peer's stream id and address, and the secret stream over it with the
// handshake's keys. The peer's coordinates come from its handshake payload and are checked
// before anything is bound or created.
//
// Neither operation sets a time limit; a caller that needs one wraps the call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "driftsock/driftsock.hpp"
#include "meshquill-dht/compact_encoding.hpp"
#include "meshquill-dht/error.hpp"
#include "meshquill-dht/compact_encoding/handshake_payload.hpp"
#include "meshquill-dht/noise.hpp"
#include "meshquill-dht/secret_stream/session.hpp"

namespace meshquill_dht::peerdht::stream {

// Where the peer's stream is: its address and the Drift part of its handshake payload.
struct PeerTarget {
  Ipv4Peer address;
  std::optional<DriftInfo> drift;
};

struct DriftTarget {
  uint32_t remote_id = 0;
  driftsock::SocketAddr address;
};

// The peer's stream id and socket address, or the text of what is wrong with them.
std::expected<DriftTarget, std::string> remote_drift_target(const PeerTarget& peer);

// The established stream with the socket it runs on: the socket's receiving side lives only as
// long as a handle on it, so whoever keeps the stream keeps this too.
struct PeerStream {
  SecretStream stream;
  driftsock::DriftSocket socket;
  driftsock::StreamControl control;
};

// Creates the Drift stream with `local_id` (the id this side announced in its handshake payload)
// on `socket`, or on a new socket bound to 0.0.0.0:0 when none is given, then establishes as
// below. The handshake result says whether this side was the initiator.
asio::awaitable<std::expected<PeerStream, PeerDhtError>> open_drift_stream(
    const driftsock::DriftRuntime& runtime, std::optional<driftsock::DriftSocket> socket, uint32_t local_id,
    const PeerTarget& peer, const driftsock::StreamOptions& options, const HandshakeResult& handshake);

// Connects an already created stream on `socket` to the peer's stream, applies the options and
// runs the secret-stream handshake over it.
asio::awaitable<std::expected<PeerStream, PeerDhtError>> establish_secret_stream(
    driftsock::DriftStream stream, driftsock::DriftSocket socket, const PeerTarget& peer,
    const driftsock::StreamOptions& options, const HandshakeResult& handshake);

}  // namespace meshquill_dht::peerdht::stream
