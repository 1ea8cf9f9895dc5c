// Part of the runtime's public API: one-shot channel (one value, one receiver).
//
//   auto [tx, rx] = rt::oneshot<Reply>();
//   tx.send(r);                         // false if the receiver is gone
//   auto r = co_await rx.recv();        // std::expected<Reply, rt::RecvError>
//
// A sender destroyed without sending makes the receiver see RecvError::Closed, so a caller can
// tell "no answer will come" from an answer. A cancelled recv() returns RecvError::Cancelled and
// leaves the value in place.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/detail/wait.hpp"

namespace rt {

enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
struct OneshotCore {
  std::mutex m;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList recv_waiters;
  WaitList closed_waiters;  // the sender waiting for the receiver to go
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> c) : core_(std::move(c)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value; false (value dropped) when the receiver is gone or it was sent before.
  bool send(T v) {
    if (!core_) return false;
    auto c = std::move(core_);
    std::lock_guard lk(c->m);
    c->sender_alive = false;
    const bool ok = c->receiver_alive;
    if (ok) c->value.emplace(std::move(v));
    c->recv_waiters.wake_all();
    return ok;
  }

  // True once the receiver is gone (after send() too: the sender is spent then).
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lk(core_->m);
    return !core_->receiver_alive;
  }

  // Completes once the receiver is gone (Error::Cancelled when cancelled first).
  asio::awaitable<std::expected<void, Error>> closed() const {
    auto c = core_;
    if (!c) co_return std::expected<void, Error>{};
    if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(Error::Cancelled);
    detail::OneshotCore<T>& core = *c;
    auto [ec] = co_await detail::wait(c, core.m, core.closed_waiters, [&core] { return !core.receiver_alive; });
    if (ec) co_return std::unexpected(Error::Cancelled);
    co_return std::expected<void, Error>{};
  }

 private:
  void release() {
    if (!core_) return;
    auto c = std::move(core_);  // outlives the lock below
    std::lock_guard lk(c->m);
    c->sender_alive = false;
    c->recv_waiters.wake_all();
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> c) : core_(std::move(c)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or RecvError::Closed when the sender went without sending (or it was taken),
  // RecvError::Cancelled when the wait was cancelled.
  asio::awaitable<std::expected<T, RecvError>> recv() {
    auto c = core_;
    if (!c) co_return std::unexpected(RecvError::Closed);
    detail::OneshotCore<T>& core = *c;
    for (;;) {
      {
        std::lock_guard lk(core.m);
        if (core.value) {
          std::expected<T, RecvError> r(std::move(*core.value));
          core.value.reset();
          co_return r;
        }
        if (!core.sender_alive) co_return std::unexpected(RecvError::Closed);
      }
      if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(RecvError::Cancelled);
      auto [ec] = co_await detail::wait(c, core.m, core.recv_waiters,
                                        [&core] { return core.value.has_value() || !core.sender_alive; });
      if (ec || detail::is_cancelled(co_await asio::this_coro::cancellation_state)) {
        co_return std::unexpected(RecvError::Cancelled);
      }
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    if (!core_) return std::unexpected(TryRecvError::Closed);
    std::lock_guard lk(core_->m);
    if (core_->value) {
      std::expected<T, TryRecvError> r(std::move(*core_->value));
      core_->value.reset();
      return r;
    }
    return std::unexpected(core_->sender_alive ? TryRecvError::Empty : TryRecvError::Closed);
  }

  // Refuses the value: a later send() fails. A value sent before stays receivable by try_recv().
  void close() {
    if (!core_) return;
    std::lock_guard lk(core_->m);
    core_->receiver_alive = false;
    core_->closed_waiters.wake_all();
  }

 private:
  void release() {
    if (!core_) return;
    std::optional<T> dead;
    {
      std::lock_guard lk(core_->m);
      core_->receiver_alive = false;
      dead.swap(core_->value);
      core_->closed_waiters.wake_all();
    }
    core_.reset();
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
struct Oneshot {
  OneshotSender<T> tx;
  OneshotReceiver<T> rx;
};

template <class T>
Oneshot<T> oneshot() {
  auto c = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(c), OneshotReceiver<T>(c)};
}

}  // namespace rt
