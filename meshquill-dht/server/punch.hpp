#pragma once
// The server's side of PEER_HOLEPUNCH for a client of plan 2, as far as the actor calls it.

#include <asio/awaitable.hpp>

#include "meshquill-dht/peerdht/local_peer.hpp"
#include "meshquill-dht/server/actor.hpp"

namespace meshquill_dht::server::punch {

// Whether a holepunch request should wait for more NAT samples: sampling still runs and has
// brought at most three.
bool hold_back(const holepuncher::sampling::SamplingStatus& status);

// Answers one holepunch request inside the actor. Until the server punches back, the request is
// left unanswered (the node then answers it with an error).
asio::awaitable<void> handle_holepunch(ServerState& state, peerdht::LocalHolepunch request);

// Holds a request back until the sampling has more than three samples or ends, then hands it
// back to the actor.
asio::awaitable<void> wait_for_samples(peerdht::LocalHolepunch request,
                                       rt::WatchReceiver<holepuncher::sampling::SamplingStatus> progress,
                                       EventSender actor);

}  // namespace meshquill_dht::server::punch
