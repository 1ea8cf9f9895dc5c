// Part of the runtime's public API: FIFO counting semaphore.
//
//   rt::Semaphore sem(4);
//   auto permit = co_await sem.acquire();   // std::expected<SemaphorePermit, rt::Error>
//
// Waiters are served strictly in arrival order: a large request at the head holds back smaller
// ones behind it, and try_acquire() never overtakes a parked waiter. A Semaphore is a shared
// handle: copies refer to the same permits, and permits keep the state alive.
// After close(), acquire() returns Error::Closed and try_acquire() nullopt; a cancelled acquire()
// returns Error::Cancelled and takes nothing.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/detail/wait.hpp"

namespace rt {

namespace detail {
struct SemCore;
}

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<detail::SemCore> c, std::size_t n) : core_(std::move(c)), n_(n) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept : core_(std::move(o.core_)), n_(o.n_) { o.n_ = 0; }
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  // Number of permits held (0 for an empty permit).
  std::size_t count() const { return n_; }
  explicit operator bool() const { return n_ != 0; }
  // Gives the permits back now.
  void release();
  // Keeps the permits out of the semaphore for good.
  void forget() {
    core_.reset();
    n_ = 0;
  }

 private:
  std::shared_ptr<detail::SemCore> core_;
  std::size_t n_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Waits (FIFO) until n permits are free (n = 0: an empty permit at once). Error::Closed once
  // closed; Error::Cancelled when cancelled while waiting (nothing taken).
  asio::awaitable<std::expected<SemaphorePermit, Error>> acquire(std::size_t n = 1) const;
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1) const;
  void add_permits(std::size_t n) const;
  std::size_t available_permits() const;
  // Wakes every waiter with Error::Closed; later acquires fail the same way.
  void close() const;
  bool is_closed() const;

 private:
  std::shared_ptr<detail::SemCore> core_;
};

namespace detail {

struct SemCore {
  SemCore() {
    waiters.on_cancel = [](void* self) { static_cast<SemCore*>(self)->grant_locked(); };
    waiters.on_cancel_arg = this;
  }
  SemCore(const SemCore&) = delete;
  SemCore& operator=(const SemCore&) = delete;

  std::mutex m;
  std::size_t available = 0;
  bool closed = false;
  WaitList waiters;

  void release(std::size_t n);
  void grant_locked();
};

}  // namespace detail

}  // namespace rt
