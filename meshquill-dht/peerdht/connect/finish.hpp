#pragma once
// After a successful client handshake: remembering the server's relays, and the choice of the
// way to reach the server (the prepared stream of a known route, a direct dial, a hole punch, or
// a pairing relay) with the connection over it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/error.hpp"
#include "meshquill-dht/peerdht/connect/options.hpp"

namespace meshquill_dht::peerdht::connect::finish {

// The connection, or why there is none. `own_relay_aborted`: the relay the client chose itself
// gave up, and another relay key may still be tried.
struct PathFailure {
  PeerDhtError error;
  bool own_relay_aborted = false;
};
using PathResult = std::expected<PeerConnection, PathFailure>;

// Stores the server's relay addresses (else the tried node addresses) under its key, unless the
// server offers a pairing relay or there is nothing to store.
void cache_relays(const ConnectContext& ctx, const Bytes32& server_key, const PeerHandshakeOutcome& outcome,
                  const std::vector<Ipv4Peer>& tried);

enum class Path { Prepared, Direct, Punch, Relayed };

struct PathFacts {
  bool prepared = false;       // the outcome carries a prepared stream
  bool server_relay = false;   // the server's payload offers a pairing relay
  bool client_relay = false;   // the client sent one of its own
  uint64_t firewall = 0;       // the server's class
  bool remote_holepunchable = false;
  bool relayed = false;
};
// Open servers and servers answering on their own node, or offering nothing to punch through,
// are dialled; a server behind another node that can be punched is punched, or paired through a
// relay when one is in play.
Path choose_path(const PathFacts& facts);
PathFacts path_facts(const PeerHandshakeOutcome& outcome);

// The path decision and the connection over the chosen path.
asio::awaitable<PathResult> decide_path(PeerHandshakeOutcome outcome, const ConnectContext& ctx,
                                        const KeyPair& key_pair, const Bytes32& server_key,
                                        const ConnectOptions& options);

}  // namespace meshquill_dht::peerdht::connect::finish
