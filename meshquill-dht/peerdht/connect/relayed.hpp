#pragma once
// The connection over a path that a LAN dial or a hole punch found, and the peer stream set-up
// that every client path ends in.

#include <cstdint>
#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "meshquill-dht/error.hpp"
#include "meshquill-dht/peerdht/connect/holepunch.hpp"
#include "meshquill-dht/peerdht/connect/options.hpp"
#include "meshquill-dht/peerdht/connect/punch_rounds.hpp"
#include "meshquill-dht/peerdht/relay/pair.hpp"
#include "rt/task.hpp"

namespace meshquill_dht::peerdht::connect::relayed {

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

// A direct path found beside a relayed connection, with the socket it is to run on.
struct DirectCandidate {
  PunchOutcome outcome;
  driftsock::DriftSocket socket;
};

using PunchRace = std::expected<PunchOutcome, PeerDhtError>;
using PunchResult = std::expected<DirectCandidate, PeerDhtError>;

// The background search for a direct path of a relayed connection: after the options' punch
// delay (none: at once), the same LAN dial and hole punch race as a punched connect runs, with
// its own copy of everything it needs.
rt::TaskHandle<PunchRace> spawn_delayed(const asio::any_io_executor& ex, connect::holepunch::HolepunchInputs inputs,
                                        std::vector<Ipv4Peer> lan_candidates, const ConnectOptions& options);

// Waits for the delayed search and turns its outcome into a candidate with a socket (the node's
// connection socket for an outcome that brought none); "holepunch failed" when the search did not
// deliver. Aborts the search when it ends.
rt::TaskHandle<PunchResult> spawn_punch_result(const asio::any_io_executor& ex, PeerDhtHandle dht,
                                               rt::TaskHandle<PunchRace> delayed);

// Pairs through the relay and unpairs at once, detached; a failed pairing leaves only its own
// debug events.
void spawn_pair_and_release(const asio::any_io_executor& ex, relay::PairArgs args);

// How this side reaches a relay node: the context's own way when it has one, else a connect
// through the DHT with the key pair (the relay's known addresses tried first, no relay of its own,
// local addresses shared, 5 s keepalive).
relay::RelayConnector relay_connector(const ConnectContext& ctx, const KeyPair& key_pair);

}  // namespace meshquill_dht::peerdht::connect::relayed
