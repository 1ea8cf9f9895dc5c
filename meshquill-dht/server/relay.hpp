#pragma once
// The server's side of a relayed connection: pairing its end of the connection with the relay and
// token the handshake agreed on, joining the connection's Drift stream to the relay, handing the
// finished connection to the incoming queue, and telling the actor when the relay is no longer
// needed. The upgrade to the client's direct address starts with the hand-over.

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/peerdht/relay/pair.hpp"
#include "meshquill-dht/server/actor.hpp"
#include "meshquill-dht/server/types.hpp"
#include "rt/task.hpp"

namespace meshquill_dht::server::relay {

// Starts the pairing of the entry `id`'s stream with the relay and token, as the server's key
// pair, reaching the relay at the addresses that the server's relay-node list gives for its key;
// the handle stops it.
rt::TaskHandle<void> start_pairing(const ServerState& state, const Bytes32& relay_key, const Bytes32& token,
                                   bool is_initiator, uint32_t stream_id, uint64_t id, const EventSender& events);

// Pairs through the relay and reports the outcome (`RelayPaired`) to the actor.
asio::awaitable<void> connect_to_relay(peerdht::relay::PairArgs args, uint64_t id, EventSender events);

// Joins the slot's stream to the relay, starts the upgrade, runs the secret stream and offers the
// connection to the incoming queue. A client that reached the stream first gets the ordinary
// set-up instead. `client_hosts`: the hosts the stream may later move to.
asio::awaitable<void> accept_relayed(HandshakeSlot slot, peerdht::RelayPairing pairing, uint64_t id,
                                     EventSender events, IncomingSender incoming,
                                     std::vector<std::string> client_hosts);

// Sends `RelayDone` once the stream closes or has moved to the direct path, or the upgrade ended
// without moving it.
asio::awaitable<void> watch_relayed(rt::WatchReceiver<bool> direct_path, driftsock::ControlWatch control, uint64_t id,
                                    EventSender events);

}  // namespace meshquill_dht::server::relay
