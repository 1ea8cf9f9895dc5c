#pragma once
// The server actor: one task per listening server that owns everything the server knows about
// its clients and serves, one at a time, the handshake and holepunch requests that the node hands
// over, its owner's commands, the events of its own tasks, and a tick every second that expires
// handshake entries. Work that waits on the network runs in tasks of its own, which report back
// through the event channel or hand their result to the incoming-connection queue.

#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/peerdht/connect/options.hpp"
#include "meshquill-dht/peerdht/handle.hpp"
#include "meshquill-dht/server/table.hpp"
#include "meshquill-dht/server/types.hpp"

namespace meshquill_dht::server {

struct ServerState {
  peerdht::PeerDhtHandle node;
  ServerOptions options;
  driftsock::DriftRuntime runtime;
  KeyPair key_pair;
  IncomingSender incoming;
  std::optional<std::vector<HolepunchRelay>> relays;  // present from Listen until CloseAll
  std::optional<KeyPair> listen_key_pair;
  Bytes32 listen_target{};
  HandshakeTable table;
  // What the node's connects share (relay cache, held sockets), for the server's relay pairings
  // and the sockets its connections keep.
  peerdht::ConnectContext connect;

  // Forgets the relays and releases every entry, slot and relay punch state.
  void close_all();
};

namespace actor {

inline constexpr std::chrono::seconds TICK{1};

// Runs until the command channel has no sender left. `self` is the actor's own event sender,
// cloned into the hooks and tasks it starts.
asio::awaitable<void> run(ServerState state, peerdht::LocalServerReceiver local, CommandReceiver commands,
                          EventReceiver events, EventSender self);

// One command, as the loop serves it. False for none.
void on_command(ServerState& state, ServerCommand command);
// One event, as the loop serves it (the holepunch variant waits on the holepunch handling).
asio::awaitable<void> on_event(ServerState& state, ServerEvent event, const EventSender& self);
// One tick at `now`.
void on_tick(ServerState& state, rt::TimePoint now);

}  // namespace actor
}  // namespace meshquill_dht::server
