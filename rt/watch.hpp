// Part of the runtime's public API: watch channel (one sender, many receivers, latest value).
//
//   auto [tx, rx] = rt::watch_channel<State>(State::Idle);
//   tx.send(State::Open);
//   while (co_await rx.changed()) { auto s = rx.borrow_and_update(); ... }
//
// Every send bumps a version. Each receiver remembers the version it has seen, so a change made
// between two awaits is never missed (intermediate values may be, by design). changed() returns
// Error::Closed once the sender is gone and nothing unseen is left. A cancelled changed() returns
// Error::Cancelled and marks nothing as seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/detail/wait.hpp"

namespace rt {

namespace detail {

template <class T>
struct WatchCore {
  explicit WatchCore(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitList changed_waiters;
  WaitList closed_waiters;  // the sender waiting for all receivers to go
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> c) : core_(std::move(c)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value and wakes the receivers. The value is stored even when no receiver is
  // left (borrow() and later subscribers see it); returns whether any receiver exists.
  bool send(T v) const {
    std::lock_guard lk(core_->m);
    core_->value = std::move(v);
    ++core_->version;
    core_->changed_waiters.wake_all();
    return core_->receivers != 0;
  }

  // Changes the value in place (under the channel's lock: keep fn short, never await in it).
  template <class F>
  void send_modify(F&& fn) const {
    std::lock_guard lk(core_->m);
    fn(core_->value);
    ++core_->version;
    core_->changed_waiters.wake_all();
  }

  // As send_modify, but only notifies when fn returns true.
  template <class F>
  bool send_if_modified(F&& fn) const {
    std::lock_guard lk(core_->m);
    if (!fn(core_->value)) return false;
    ++core_->version;
    core_->changed_waiters.wake_all();
    return true;
  }

  T borrow() const {
    std::lock_guard lk(core_->m);
    return core_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lk(core_->m);
    return core_->receivers;
  }

  bool is_closed() const { return receiver_count() == 0; }

  // Completes once no receiver is left (Error::Cancelled when cancelled first).
  asio::awaitable<std::expected<void, Error>> closed() const {
    auto c = core_;
    if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(Error::Cancelled);
    detail::WatchCore<T>& core = *c;
    auto [ec] = co_await detail::wait(c, core.m, core.closed_waiters, [&core] { return core.receivers == 0; });
    if (ec) co_return std::unexpected(Error::Cancelled);
    co_return std::expected<void, Error>{};
  }

 private:
  void release() {
    if (!core_) return;
    auto c = std::move(core_);  // outlives the lock below
    std::lock_guard lk(c->m);
    c->sender_alive = false;
    c->changed_waiters.wake_all();
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> c, std::uint64_t seen)
      : core_(std::move(c)), seen_(seen) {
    std::lock_guard lk(core_->m);
    ++core_->receivers;
  }
  WatchReceiver(const WatchReceiver& o) : core_(o.core_), seen_(o.seen_) {
    if (!core_) return;
    std::lock_guard lk(core_->m);
    ++core_->receivers;
  }
  WatchReceiver(WatchReceiver&& o) noexcept : core_(std::move(o.core_)), seen_(o.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& o) {
    if (this != &o) *this = WatchReceiver(o);
    return *this;
  }
  WatchReceiver& operator=(WatchReceiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
      seen_ = o.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { release(); }

  // The current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lk(core_->m);
    return core_->value;
  }

  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lk(core_->m);
    seen_ = core_->version;
    return core_->value;
  }

  bool has_changed() const {
    std::lock_guard lk(core_->m);
    return core_->version != seen_;
  }

  void mark_unchanged() {
    std::lock_guard lk(core_->m);
    seen_ = core_->version;
  }

  // Waits for a version not seen yet and marks it seen. Error::Closed when the sender is gone
  // and nothing unseen is left; Error::Cancelled when cancelled.
  asio::awaitable<std::expected<void, Error>> changed() {
    auto c = core_;
    detail::WatchCore<T>& core = *c;
    for (;;) {
      {
        std::lock_guard lk(core.m);
        if (core.version != seen_) {
          seen_ = core.version;
          co_return std::expected<void, Error>{};
        }
        if (!core.sender_alive) co_return std::unexpected(Error::Closed);
      }
      if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(Error::Cancelled);
      const std::uint64_t seen = seen_;
      auto [ec] = co_await detail::wait(c, core.m, core.changed_waiters,
                                        [&core, seen] { return core.version != seen || !core.sender_alive; });
      if (ec || detail::is_cancelled(co_await asio::this_coro::cancellation_state)) {
        co_return std::unexpected(Error::Cancelled);
      }
    }
  }

  // Waits until pred(value) holds (checked on the current value first); returns that value and
  // marks it seen. Error::Closed when the sender is gone before pred held; Error::Cancelled.
  template <class Pred>
  asio::awaitable<std::expected<T, Error>> wait_for(Pred pred) {
    for (;;) {
      {
        T v = borrow_and_update();
        if (pred(v)) co_return v;
      }
      auto more = co_await changed();
      if (!more) co_return std::unexpected(more.error());
    }
  }

 private:
  void release() {
    if (!core_) return;
    auto c = std::move(core_);  // outlives the lock below
    std::lock_guard lk(c->m);
    if (--c->receivers == 0) c->closed_waiters.wake_all();
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::uint64_t v;
  {
    std::lock_guard lk(core_->m);
    v = core_->version;
  }
  return WatchReceiver<T>(core_, v);
}

template <class T>
struct Watch {
  WatchSender<T> tx;
  WatchReceiver<T> rx;
};

template <class T>
Watch<T> watch_channel(T initial) {
  auto c = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  WatchReceiver<T> rx(c, 0);
  return {WatchSender<T>(c), std::move(rx)};
}

}  // namespace rt
