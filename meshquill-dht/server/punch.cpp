#include "meshquill-dht/server/punch.hpp"

namespace meshquill_dht::server {

PunchState::~PunchState() {
  punch_cancel.reset();
  punch_task.reset();
  if (puncher && !puncher->destroyed) puncher->abort();
}

namespace punch {

bool hold_back(const holepuncher::sampling::SamplingStatus& status) {
  return !status.finished && status.forwarded <= 3;
}

asio::awaitable<void> handle_holepunch(ServerState&, peerdht::LocalHolepunch request) {
  request.reply.send(std::nullopt);
  co_return;
}

asio::awaitable<void> wait_for_samples(peerdht::LocalHolepunch request,
                                       rt::WatchReceiver<holepuncher::sampling::SamplingStatus> progress,
                                       EventSender actor) {
  while (hold_back(progress.borrow())) {
    auto changed = co_await progress.changed();
    if (!changed) break;
  }
  actor.send(HolepunchReady{std::move(request)});
}

}  // namespace punch
}  // namespace meshquill_dht::server
