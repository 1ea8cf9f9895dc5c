#pragma once
// Holding a holepunch request back until the server's NAT sampling for that client has something
// to say: a request that finds the sampling still running with three samples or fewer leaves the
// actor with its reply one-shot, waits in a small task for more samples (or the end of the
// sampling) and comes back to the actor as a HolepunchReady event. It waits at most once: the
// actor answers HolepunchReady without looking at the sampling again.

#include <asio/awaitable.hpp>

#include "meshquill-dht/peerdht/local_peer.hpp"
#include "meshquill-dht/server/types.hpp"

namespace meshquill_dht::server::punch_sampling {

// More samples than this, or the end of the sampling, let a request through.
inline constexpr uint64_t HOLD_BACK_SAMPLES = 3;

// Whether a request should wait: the sampling still runs and has brought at most three samples.
bool hold_back(const SamplingProgress& progress);

// Waits until the sampling has ended, brought more than three samples, or its sender has gone,
// then hands the request back to the actor. With the actor gone the request is dropped, and the
// node answers it with an error.
asio::awaitable<void> wait_for_samples(peerdht::LocalHolepunch request, rt::WatchReceiver<SamplingProgress> progress,
                                       EventSender actor);

}  // namespace meshquill_dht::server::punch_sampling
