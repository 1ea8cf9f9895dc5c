#pragma once
// Server-side sampling for a punch: the NAT sampler's samples pass through a small task on their
// way to the puncher, which counts them on a watch, so that the server can tell how far the
// sampling has got while the puncher keeps consuming the samples.

#include <cstdint>

#include <asio/awaitable.hpp>

#include "meshquill-dht/holepuncher/holepuncher.hpp"
#include "rt/watch.hpp"

namespace meshquill_dht::rpc {
struct RpcHandle;
}

namespace meshquill_dht::holepuncher::sampling {

struct SamplingStatus {
  uint64_t forwarded = 0;
  bool finished = false;  // the sampler's channel has ended
  friend bool operator==(const SamplingStatus&, const SamplingStatus&) = default;
};

// Forwards every sample unchanged and publishes the running count; ends when the sampler ends
// (publishing `finished`) or when nobody watches any more. Either way the puncher's channel closes.
asio::awaitable<void> sample_for_punch(nat_sampler::SampleSender to_puncher, nat_sampler::SampleReceiver from_sampler,
                                       rt::WatchSender<SamplingStatus> status);

// Puts the forwarder between the puncher's sampler receiver (if it has one) and the puncher;
// the result reads {0, finished} and is closed when there was none.
rt::WatchReceiver<SamplingStatus> interpose(Holepuncher& puncher, const asio::any_io_executor& ex);

// Starts the NAT sampler for the puncher, then interposes the forwarder.
asio::awaitable<rt::WatchReceiver<SamplingStatus>> start(Holepuncher& puncher, const rpc::RpcHandle& handle);

}  // namespace meshquill_dht::holepuncher::sampling
