#pragma once
// One FIND_PEER phase of a connect: the handshake attempts through candidate nodes, the retry
// class that decides whether another candidate may be tried, the fallback to the nodes closest to
// the server's target, and the finish step that hands the winning handshake to the path decision.

#include <cstddef>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/error.hpp"
#include "meshquill-dht/peerdht/connect/finish.hpp"
#include "meshquill-dht/peerdht/connect/options.hpp"
#include "meshquill-dht/peerdht/connect/race.hpp"

namespace meshquill_dht::peerdht::connect::flow {

// True when another candidate may still succeed after this failure.
bool is_retryable(const PeerDhtError& error);

// One handshake through `node`; a failure is logged ("handshake attempt failed").
asio::awaitable<connect::race::AttemptResult> attempt(const PeerDhtHandle& dht, const KeyPair& key_pair,
                                                     const Bytes32& server_key, const Ipv4Peer& node,
                                                     const ConnectOptions& options);

// A batch: one attempt, or the list's addresses one after the other until a success or a fatal
// error; an exhausted list gives its last retryable error ("no relay nodes available" when empty).
asio::awaitable<connect::race::AttemptResult> try_candidates(connect::race::CandidateBatch batch,
                                                            connect::race::AttemptInputs inputs);

// The end of the phase: an exhausted race becomes "no relay nodes available" when the server's
// record was seen, else "peer not found"; a win releases the phase's guard, caches the relays and
// runs the path decision.
asio::awaitable<connect::finish::PathResult> finish_with_route(connect::race::RaceResult race,
                                                              const ConnectContext& ctx,
                                                              std::optional<rpc::RpcSession> guard,
                                                              const KeyPair& key_pair, const Bytes32& server_key,
                                                              const ConnectOptions& options);

// The phase: pre-relays (the caller's, else the relay cache's for the key), FIND_PEER holders,
// the race, the closest-nodes fallback, the finish.
asio::awaitable<connect::finish::PathResult> find_and_connect(const ConnectContext& ctx, const KeyPair& key_pair,
                                                             const Bytes32& server_key,
                                                             const std::vector<Ipv4Peer>& pre_relays,
                                                             const ConnectOptions& options);

}  // namespace meshquill_dht::peerdht::connect::flow
