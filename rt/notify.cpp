/*
 * A generation counter and a waiter list under one mutex let each notification wake the coroutines
 * parked at that time.
 */
#include "rt/notify.hpp"


namespace rt {

void Notify::notify_all() const {
  std::lock_guard lk(core_->m);
  ++core_->generation;
  core_->waiters.wake_all();
}

asio::awaitable<std::expected<void, Error>> Notify::wait() const {
  auto c = core_;
  detail::NotifyCore& core = *c;
  std::uint64_t seen;
  {
    // A notify_all() after this snapshot, say from 4 to 5, makes the predicate true, so the wait
    // does not park.
    std::lock_guard lk(core.m);
    seen = core.generation;
  }
  if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(Error::Cancelled);
  auto [ec] = co_await detail::wait(c, core.m, core.waiters, [&core, seen] { return core.generation != seen; });
  if (ec || detail::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(Error::Cancelled);
  co_return std::expected<void, Error>{};
}

}  // namespace rt
