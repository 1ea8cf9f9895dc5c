#include "meshquill-dht/server/punch_sampling.hpp"

namespace meshquill_dht::server::punch_sampling {

bool hold_back(const SamplingProgress& progress) {
  return !progress.finished && progress.forwarded <= HOLD_BACK_SAMPLES;
}

asio::awaitable<void> wait_for_samples(peerdht::LocalHolepunch request, rt::WatchReceiver<SamplingProgress> progress,
                                       EventSender actor) {
  auto enough = co_await progress.wait_for([](const SamplingProgress& p) { return !hold_back(p); });
  // A closed channel ends the wait as well; the request goes back with what there is.
  (void)enough;
  actor.send(HolepunchReady{std::move(request)});
}

}  // namespace meshquill_dht::server::punch_sampling
