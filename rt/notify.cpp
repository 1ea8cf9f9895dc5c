#include "rt/notify.hpp"

#include <system_error>

namespace rt {

void Notify::notify_all() const {
  std::lock_guard lk(core_->m);
  ++core_->generation;
  core_->waiters.wake_all();
}

asio::awaitable<bool> Notify::wait() const {
  auto c = core_;
  detail::NotifyCore& core = *c;
  std::uint64_t seen;
  {
    std::lock_guard lk(core.m);
    seen = core.generation;
  }
  try {
    co_await detail::wait(c, core.m, core.waiters, [&core, seen] { return core.generation != seen; });
  } catch (const std::system_error&) {
    co_return false;
  }
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return !detail::is_cancelled(state);
}

}  // namespace rt
