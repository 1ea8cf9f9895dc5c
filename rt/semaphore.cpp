/*
 * Permits are counted in a SemCore shared by the Semaphore's copies and the permits taken from it,
 * under one mutex. acquire() takes them at once when nobody waits and enough are free, else it
 * parks in the wait list. release() adds permits and hands them straight to parked waiters, front
 * first, so a newcomer cannot take them in between.
 */
#include "rt/semaphore.hpp"

namespace rt {

namespace detail {

void SemCore::grant_locked() {
  // With 3 available and waiters wanting 2, 2 and 1, the first is served and the second ends the
  // loop; the third stays parked although 1 is left.
  while (WaitNode* n = waiters.front()) {
    if (n->want > available) break;  // strict FIFO: the head holds back everyone behind it
    waiters.pop_front();
    available -= n->want;
    // Written before the wake-up: acquire() tells a grant from a close by this count.
    if (n->granted) *n->granted = n->want;
    n->complete({});
  }
}

void SemCore::release(std::size_t n) {
  std::lock_guard lk(m);
  available += n;
  grant_locked();
}

}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    core_ = std::move(o.core_);
    n_ = o.n_;
    o.n_ = 0;
  }
  return *this;
}

void SemaphorePermit::release() {
  if (core_ && n_) core_->release(n_);
  core_.reset();
  n_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : core_(std::make_shared<detail::SemCore>()) {
  core_->available = permits;
}

asio::awaitable<std::expected<SemaphorePermit, Error>> Semaphore::acquire(std::size_t n) const {
  // This copy keeps the state alive while the coroutine is suspended, even if the Semaphore itself
  // goes.
  auto c = core_;
  detail::SemCore& core = *c;
  if (n == 0) co_return SemaphorePermit();
  {
    std::lock_guard lk(core.m);
    if (core.closed) co_return std::unexpected(Error::Closed);
    if (core.waiters.empty() && core.available >= n) {
      core.available -= n;
      co_return SemaphorePermit(c, n);
    }
  }
  if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(Error::Cancelled);
  std::size_t granted = 0;
  auto [ec] = co_await detail::wait(
      c, core.m, core.waiters,
      [&core, &granted, n] {
        // The lock was dropped after the first look, so a close or a release may have come since;
        // both tests are repeated.
        if (core.closed) return true;
        if (core.waiters.empty() && core.available >= n) {
          core.available -= n;
          granted = n;
          return true;
        }
        return false;
      },
      n, &granted);
  // Granted permits are ours even if a cancellation raced the grant: the permit's destructor
  // hands them back when the caller drops the result.
  if (granted) co_return SemaphorePermit(c, granted);
  if (ec) co_return std::unexpected(Error::Cancelled);
  // Woken with neither an error nor a grant: close() did it.
  co_return std::unexpected(Error::Closed);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) const {
  std::lock_guard lk(core_->m);
  if (core_->closed || !core_->waiters.empty() || core_->available < n) return std::nullopt;
  core_->available -= n;
  return SemaphorePermit(core_, n);
}

void Semaphore::add_permits(std::size_t n) const { core_->release(n); }

std::size_t Semaphore::available_permits() const {
  std::lock_guard lk(core_->m);
  return core_->available;
}

void Semaphore::close() const {
  std::lock_guard lk(core_->m);
  core_->closed = true;
  core_->waiters.wake_all();
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(core_->m);
  return core_->closed;
}

}  // namespace rt
