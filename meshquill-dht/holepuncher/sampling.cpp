/*
 * Slips a counting forwarder between the NAT sampler and the puncher. interpose() swaps the
 * puncher's receiver for one fed by sample_for_punch(), which runs detached and publishes its
 * count on a watch. It must run before the puncher takes its receiver, and start() calls it only
 * after the sampler has been spawned.
 */
#include "meshquill-dht/holepuncher/sampling.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/spawn_unit.hpp"

namespace meshquill_dht::holepuncher::sampling {

asio::awaitable<void> sample_for_punch(nat_sampler::SampleSender to_puncher, nat_sampler::SampleReceiver from_sampler,
                                       rt::WatchSender<SamplingStatus> status) {
  using namespace asio::experimental::awaitable_operators;
  uint64_t count = 0;
  for (;;) {
    auto unwatched = status.closed();
    auto next = from_sampler.recv();
    // Waiting on both lets the task end as soon as the last watcher goes, even if no further
    // sample comes.
    auto woken = co_await (std::move(unwatched) || std::move(next));
    if (woken.index() == 0) co_return;  // nobody watches: drop the puncher's channel unannounced
    auto& sample = std::get<1>(woken);
    if (!sample) {
      // Three samples and a close publish counts 1, 2, 3 and then {3, finished}. An end with
      // another error publishes nothing more.
      if (sample.error() == rt::Error::Closed) status.send(SamplingStatus{count, true});
      co_return;
    }
    ++count;
    (void)to_puncher.send(std::move(*sample));  // dropped when the puncher stopped listening
    // Published after the forward, so a watcher that reads n knows that n samples have already
    // been passed on.
    status.send(SamplingStatus{count, false});
  }
}

rt::WatchReceiver<SamplingStatus> interpose(Holepuncher& puncher, const asio::any_io_executor& ex) {
  if (!puncher.samples) {
    auto [tx, rx] = rt::watch_channel(SamplingStatus{0, true});
    return std::move(rx);  // its sender goes here
  }
  nat_sampler::SampleReceiver from_sampler = std::move(*puncher.samples);
  puncher.samples.reset();
  auto [tx, rx] = rt::watch_channel(SamplingStatus{});
  auto [to_puncher, puncher_rx] = rt::unbounded_channel<nat_sampler::NatSample>();
  puncher.samples = std::move(puncher_rx);
  spawn_unit::spawn_detached(ex, sample_for_punch(std::move(to_puncher), std::move(from_sampler), std::move(tx)));
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(rx);
}

asio::awaitable<rt::WatchReceiver<SamplingStatus>> start(Holepuncher& puncher, const rpc::RpcHandle& handle) {
  co_await nat_sampler::spawn(puncher, handle);
  const auto ex = co_await asio::this_coro::executor;
  co_return interpose(puncher, ex);
}

}  // namespace meshquill_dht::holepuncher::sampling
