#pragma once
// The relayed path of the client's path decision and the background work of a relayed stream.
//
// The connection's Drift stream is created first (with the id the handshake announced), a hole
// punch starts in the background, and the pairing through the relay races it: a punch that gets
// through first carries the connection; a pairing that succeeds first carries it through the
// relay, and a punch still running may move it to the direct path later (the upgrade task).

#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "meshquill-dht/peerdht/connect/finish.hpp"
#include "meshquill-dht/peerdht/connect/relayed.hpp"
#include "meshquill-dht/peerdht/relay/upgrade.hpp"

namespace meshquill_dht::peerdht::connect::finish {

// What a punch towards the server works from: the node that relayed the handshake, the server's
// payload and addresses, a fresh socket pool on every interface, and the options' veto.
connect::holepunch::HolepunchInputs punch_inputs(const PeerHandshakeOutcome& outcome, const ConnectContext& ctx,
                                                const Bytes32& server_key, const ConnectOptions& options);

// The relayed path: the connection through the relay, or the one that the LAN dial over
// `lan_candidates` or the punch found. A pairing and a race that both fail give "relay aborted"
// (marked as the client's own relay when it was).
asio::awaitable<PathResult> relayed_path(PeerHandshakeOutcome outcome, const ConnectContext& ctx,
                                         const KeyPair& key_pair, const Bytes32& server_key,
                                         const ConnectOptions& options, std::vector<Ipv4Peer> lan_candidates);

// Spawns the upgrade task of a relayed stream whose punch still runs; returns `direct_path`.
rt::WatchReceiver<bool> spawn_upgrade(const asio::any_io_executor& ex, driftsock::StreamControl stream,
                                      RelayPairClient client, rt::TaskHandle<connect::relayed::PunchResult> punch,
                                      std::optional<relay::RelayPath> back);

// Spawns the relay link of a relayed stream that no punch may move; returns `direct_path`.
rt::WatchReceiver<bool> spawn_relay_link(const asio::any_io_executor& ex, driftsock::StreamControl stream,
                                         RelayPairClient client);

// Waits for the punch (or the stream's close, or the relay's end), then moves the stream to the
// direct path the punch found, or holds the relay link.
asio::awaitable<void> upgrade_task(driftsock::StreamControl stream, RelayPairClient client,
                                   std::optional<driftsock::SocketAddr> relay_address,
                                   rt::TaskHandle<connect::relayed::PunchResult> punch,
                                   rt::WatchSender<bool> direct_path, std::optional<relay::RelayPath> back);

}  // namespace meshquill_dht::peerdht::connect::finish
