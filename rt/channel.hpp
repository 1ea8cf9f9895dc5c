// Part of the runtime's public API: multi-producer, single-consumer channels.
//
//   auto [tx, rx] = rt::unbounded_channel<Cmd>();   // tx.send(v) never blocks
//   auto [tx, rx] = rt::bounded_channel<Cmd>(64);   // co_await tx.send(v), tx.try_send(v)
//   while (auto v = co_await rx.recv()) { ... }     // Error::Closed: closed and drained
//
// A channel closes for receiving when its last (strong) sender is gone or the receiver calls
// close(); buffered values are still delivered first. Senders see the channel closed once the
// receiver is closed or destroyed; values buffered then are destroyed with the receiver.
//
// Cancellation: every await honours per-operation cancellation and then returns Error::Cancelled
// (never throws). A recv() that is cancelled takes nothing: the value it would have received stays
// in the channel for the next recv(). With
// `a || b` both branches may still finish before the loser is cancelled and asio then drops the
// loser's result; where that matters race with make_parallel_group(...).async_wait(wait_for_one())
// which hands back every branch's result.
//
// Once warm, traffic allocates nothing: the queue is a ring that keeps its largest capacity until
// the channel goes, and parked receivers and senders come from the runtime's block pool.
#pragma once

#include <cstddef>
#include <deque>  // callers have come to rely on it
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/detail/ring.hpp"
#include "rt/detail/wait.hpp"

namespace rt {

enum class TrySendResult { Ok, Full, Closed };

namespace detail {

template <class T>
struct ChanCore {
  explicit ChanCore(std::size_t cap) : capacity(cap) {}

  std::mutex m;
  Ring<T> queue;            // keeps its largest capacity: steady traffic allocates nothing
  std::size_t capacity;      // 0: unbounded
  std::size_t reserved = 0;  // bounded: slots handed to parked senders, not yet filled
  std::size_t senders = 1;   // strong senders alive
  bool rx_closed = false;    // receiver closed or destroyed: sends fail
  // Values recv() has taken since it last found the channel empty (the receiver's own count).
  std::size_t ready_run = 0;
  WaitList recv_waiters;
  WaitList send_waiters;     // bounded: FIFO of senders waiting for a slot
  WaitList closed_waiters;   // senders waiting for the receiver to go

  bool has_slot_locked() const { return queue.size() + reserved < capacity; }

  // Hands free slots to parked senders in arrival order.
  void grant_slots_locked() {
    while (!send_waiters.empty() && has_slot_locked()) {
      WaitNode* n = send_waiters.pop_front();
      ++reserved;
      if (n->granted) *n->granted = 1;
      n->complete({});
    }
  }

  // Receiver gone or closed: wake everyone who waits on the receiver's side.
  void close_rx_locked() {
    rx_closed = true;
    send_waiters.wake_all();
    closed_waiters.wake_all();
    recv_waiters.wake_all();
  }

  void add_sender() {
    std::lock_guard lk(m);
    ++senders;
  }

  bool try_add_sender() {
    std::lock_guard lk(m);
    if (senders == 0) return false;
    ++senders;
    return true;
  }

  void drop_sender() {
    std::lock_guard lk(m);
    if (--senders == 0) recv_waiters.wake_all();
  }

  enum class Take { Value, Empty, Closed };

  Take take(std::optional<T>& out) {
    std::lock_guard lk(m);
    if (!queue.empty()) {
      out.emplace(std::move(queue.front()));
      queue.pop_front();
      if (capacity) grant_slots_locked();
      return Take::Value;
    }
    return (senders == 0 || rx_closed) ? Take::Closed : Take::Empty;
  }

  bool push_unbounded(T&& v) {
    std::lock_guard lk(m);
    if (rx_closed) return false;
    queue.push_back(std::move(v));
    recv_waiters.wake_all();
    return true;
  }

  template <class It>
  bool push_all_unbounded(It first, It last) {
    std::lock_guard lk(m);
    if (rx_closed) return false;
    for (; first != last; ++first) queue.push_back(std::move(*first));
    recv_waiters.wake_all();
    return true;
  }

  void drop_receiver() {
    Ring<T> dead;
    {
      std::lock_guard lk(m);
      close_rx_locked();
      dead.swap(queue);
    }
  }
};

// A receive that finds values ready completes without suspending, so a task whose channel others
// keep filling would never let anything else of its strand run, its abort included. After this
// many values in a row it yields once (taking nothing first), and reports a cancellation that
// arrived meanwhile.
inline constexpr std::size_t kMaxReadyRun = 64;

template <class T>
asio::awaitable<std::expected<T, Error>> recv_from(std::shared_ptr<ChanCore<T>> c) {
  if (!c) co_return std::unexpected(Error::Closed);
  for (;;) {
    if (c->ready_run >= kMaxReadyRun) {
      c->ready_run = 0;
      if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(Error::Cancelled);
      co_await yield_turn();
      if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(Error::Cancelled);
    }
    std::optional<T> v;
    switch (c->take(v)) {
      case ChanCore<T>::Take::Value:
        ++c->ready_run;
        co_return std::move(*v);
      case ChanCore<T>::Take::Closed: co_return std::unexpected(Error::Closed);
      case ChanCore<T>::Take::Empty:
        c->ready_run = 0;
        break;
    }
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(Error::Cancelled);
    ChanCore<T>& core = *c;
    auto [ec] = co_await wait(c, core.m, core.recv_waiters,
                              [&core] { return !core.queue.empty() || core.senders == 0 || core.rx_closed; });
    if (ec || is_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(Error::Cancelled);
  }
}

template <class T>
asio::awaitable<std::expected<void, Error>> wait_rx_closed(std::shared_ptr<ChanCore<T>> c) {
  if (!c) co_return std::expected<void, Error>{};
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(Error::Cancelled);
  ChanCore<T>& core = *c;
  auto [ec] = co_await wait(c, core.m, core.closed_waiters, [&core] { return core.rx_closed; });
  if (ec) co_return std::unexpected(Error::Cancelled);
  co_return std::expected<void, Error>{};
}

// Shared handle logic of the strong senders: counts itself in ChanCore::senders.
template <class T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<ChanCore<T>> c) : core_(std::move(c)) {}
  SenderBase(const SenderBase& o) : core_(o.core_) {
    if (core_) core_->add_sender();
  }
  SenderBase(SenderBase&& o) noexcept = default;
  SenderBase& operator=(const SenderBase& o) {
    if (this != &o) *this = SenderBase(o);
    return *this;
  }
  SenderBase& operator=(SenderBase&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~SenderBase() { release(); }

  // True once the receiver is closed or gone (sends fail from then on). An empty sender is closed.
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lk(core_->m);
    return core_->rx_closed;
  }
  // Completes once the receiver is closed or gone (Error::Cancelled when cancelled first).
  asio::awaitable<std::expected<void, Error>> closed() const { return wait_rx_closed(core_); }
  bool same_channel(const SenderBase& o) const { return core_ && core_ == o.core_; }
  explicit operator bool() const { return core_ != nullptr; }

 protected:
  void release() {
    if (core_) {
      core_->drop_sender();
      core_.reset();
    }
  }
  std::shared_ptr<ChanCore<T>> core_;
};

template <class T, class Strong>
class WeakSenderBase {
 public:
  WeakSenderBase() = default;
  explicit WeakSenderBase(std::shared_ptr<ChanCore<T>> c) : core_(std::move(c)) {}
  // A strong sender while at least one strong sender is still alive.
  std::optional<Strong> upgrade() const {
    if (!core_ || !core_->try_add_sender()) return std::nullopt;
    return Strong(core_);
  }

 private:
  std::shared_ptr<ChanCore<T>> core_;
};

}  // namespace detail

template <class T>
class WeakUnboundedSender;
template <class T>
class WeakSender;

// Receiving end, shared by both channel kinds. Move-only.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChanCore<T>> c) : core_(std::move(c)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      if (core_) core_->drop_receiver();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (core_) core_->drop_receiver();
  }

  // The next value; Error::Closed once the channel is closed and drained, Error::Cancelled when
  // the wait was cancelled (the value stays for the next recv()).
  asio::awaitable<std::expected<T, Error>> recv() { return detail::recv_from(core_); }

  // A buffered value, if any (never waits).
  std::optional<T> try_recv() {
    std::optional<T> v;
    if (core_) core_->take(v);
    return v;
  }

  // For waits built outside this file (rt/ready_wake.hpp): links `node` among the parked
  // receivers, to be completed as they are when a value arrives or the channel ends; false, and
  // nothing linked, when a value or the end is there already.
  bool link_waiter(detail::WaitNode& node) {
    if (!core_) return false;
    std::lock_guard lk(core_->m);
    if (!core_->queue.empty() || core_->senders == 0 || core_->rx_closed) return false;
    core_->recv_waiters.push_back(&node);
    return true;
  }
  // Takes `node` back out; false when it was completed (or never linked) meanwhile.
  bool unlink_waiter(detail::WaitNode& node) {
    if (!core_) return false;
    std::lock_guard lk(core_->m);
    if (!node.linked()) return false;
    core_->recv_waiters.remove(&node);
    return true;
  }

  // Stops further sends; values already buffered can still be received.
  void close() {
    if (!core_) return;
    std::lock_guard lk(core_->m);
    core_->close_rx_locked();
  }

  // True when no value will arrive any more beyond those buffered (all senders gone or closed).
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lk(core_->m);
    return core_->senders == 0 || core_->rx_closed;
  }

  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lk(core_->m);
    return core_->queue.size();
  }
  bool empty() const { return size() == 0; }

 private:
  std::shared_ptr<detail::ChanCore<T>> core_;
};

template <class T>
using UnboundedReceiver = Receiver<T>;

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Queues the value; false (value dropped) when the receiver is closed or gone. Never waits.
  bool send(T v) const {
    return this->core_ && this->core_->push_unbounded(std::move(v));
  }

  // Queues every value of [first, last) in order under one lock, moving them out, and wakes the
  // receiver once; false (nothing queued, nothing moved) when the receiver is closed or gone.
  template <class It>
  bool send_all(It first, It last) const {
    return this->core_ && this->core_->push_all_unbounded(first, last);
  }

  WeakUnboundedSender<T> downgrade() const { return WeakUnboundedSender<T>(this->core_); }
};

template <class T>
class WeakUnboundedSender : public detail::WeakSenderBase<T, UnboundedSender<T>> {
 public:
  using detail::WeakSenderBase<T, UnboundedSender<T>>::WeakSenderBase;
};

template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Waits for a free slot (senders are served in arrival order), then queues the value.
  // Error::Closed when the receiver is closed or gone. Error::Cancelled when cancelled before the
  // value went in, also when a slot had been granted already: nothing is sent.
  asio::awaitable<std::expected<void, Error>> send(T v) const {
    using R = std::expected<void, Error>;
    auto c = this->core_;
    if (!c) co_return std::unexpected(Error::Closed);
    detail::ChanCore<T>& core = *c;
    // A send whose wait was cancelled queues nothing, whenever the cancellation came: a caller
    // told "cancelled" (or "timed out") must be able to send the value again without sending it
    // twice. The cancellation is emitted on this coroutine's executor, so what is read here
    // holds until the value is queued below.
    if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(Error::Cancelled);
    {
      std::lock_guard lk(core.m);
      if (core.rx_closed) co_return std::unexpected(Error::Closed);
      if (core.send_waiters.empty() && core.has_slot_locked()) {
        core.queue.push_back(std::move(v));
        core.recv_waiters.wake_all();
        co_return R{};
      }
    }
    std::size_t granted = 0;
    auto [ec] = co_await detail::wait(
        c, core.m, core.send_waiters,
        [&core, &granted] {
          if (core.rx_closed) return true;
          if (core.send_waiters.empty() && core.has_slot_locked()) {
            ++core.reserved;
            granted = 1;
            return true;
          }
          return false;
        },
        1, &granted);
    // Cancelled after the slot was granted (the wake-up and the cancellation crossed): the slot
    // goes to the next sender in line and nothing is queued.
    const bool cancelled = ec || detail::is_cancelled(co_await asio::this_coro::cancellation_state);
    std::lock_guard lk(core.m);
    if (granted) --core.reserved;
    if (cancelled) {
      if (granted) core.grant_slots_locked();
      co_return std::unexpected(Error::Cancelled);
    }
    if (core.rx_closed) co_return std::unexpected(Error::Closed);
    core.queue.push_back(std::move(v));
    core.recv_waiters.wake_all();
    co_return R{};
  }

  // Queues the value if a slot is free right now.
  TrySendResult try_send(T v) const {
    if (!this->core_) return TrySendResult::Closed;
    detail::ChanCore<T>& core = *this->core_;
    std::lock_guard lk(core.m);
    if (core.rx_closed) return TrySendResult::Closed;
    if (!core.send_waiters.empty() || !core.has_slot_locked()) return TrySendResult::Full;
    core.queue.push_back(std::move(v));
    core.recv_waiters.wake_all();
    return TrySendResult::Ok;
  }

  WeakSender<T> downgrade() const { return WeakSender<T>(this->core_); }
};

template <class T>
class WeakSender : public detail::WeakSenderBase<T, Sender<T>> {
 public:
  using detail::WeakSenderBase<T, Sender<T>>::WeakSenderBase;
};

template <class T>
struct UnboundedChannel {
  UnboundedSender<T> tx;
  UnboundedReceiver<T> rx;
};

template <class T>
struct BoundedChannel {
  Sender<T> tx;
  Receiver<T> rx;
};

template <class T>
UnboundedChannel<T> unbounded_channel() {
  auto c = std::make_shared<detail::ChanCore<T>>(0);
  return {UnboundedSender<T>(c), UnboundedReceiver<T>(c)};
}

// capacity >= 1 (0 is taken as 1).
template <class T>
BoundedChannel<T> bounded_channel(std::size_t capacity) {
  auto c = std::make_shared<detail::ChanCore<T>>(capacity ? capacity : 1);
  return {Sender<T>(c), Receiver<T>(c)};
}

}  // namespace rt
