// Part of the runtime's public API (internal building block of rt/ primitives).
//
// The one waiting mechanism behind every rt/ primitive: a coroutine that cannot proceed parks a
// node in a WaitList owned by the primitive (guarded by the primitive's mutex); whoever changes the
// state unlinks nodes and completes them. A node only ever signals "look again": values stay in
// the primitive until the resumed coroutine takes them, so a waiter that is cancelled after being
// woken has taken nothing.
//
// Cancellation comes in through the handler's cancellation slot. The slot handler and the posted
// completion both run on the waiting coroutine's executor (its strand), so they never race.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/detail/pool.hpp"
#include "rt/error.hpp"

namespace rt::detail {

class WaitNode {
 public:
  // Schedules the waiter's resumption on its executor. Called at most once, after unlinking.
  void complete(std::error_code ec) noexcept;

  // Permit queues: how many permits this waiter asks for, and where to report a grant (the
  // variable lives in the waiting coroutine's frame, which outlives the node).
  std::size_t want = 0;
  std::size_t* granted = nullptr;

 protected:
  ~WaitNode() = default;
  // The executor the waiter resumes on.
  virtual asio::any_io_executor executor() const noexcept = 0;
  // Runs there: frees the node and resumes the waiter.
  virtual void resume(std::error_code ec) = 0;
  // The resumption was dropped unrun (its context shut down): frees the node and the waiter.
  virtual void discard() noexcept = 0;

 private:
  friend class WaitList;
  friend struct WakeCall;
  WaitNode* prev_ = nullptr;
  WaitNode* next_ = nullptr;
  bool linked_ = false;

 public:
  bool linked() const noexcept { return linked_; }
};

// Intrusive FIFO of parked waiters. Every member is called with the owner's mutex held.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  WaitNode* front() const noexcept { return head_; }
  void push_back(WaitNode* n) noexcept;
  void remove(WaitNode* n) noexcept;
  WaitNode* pop_front() noexcept;
  // Unlinks every waiter and completes it with success ("look again").
  void wake_all() noexcept;
  // Unlinks the first waiter, if any, and completes it with success.
  void wake_one() noexcept;

  // Run (owner's lock held) after a waiter left the list by cancellation: a permit queue uses it
  // to serve the waiters that a cancelled head was holding back.
  void (*on_cancel)(void* arg) = nullptr;
  void* on_cancel_arg = nullptr;

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// Ends a task that was aborted before its body started (inside rt::spawn only).
[[noreturn]] void throw_aborted();
// True for asio::system_error(operation_aborted): how a cancelled await ends.
bool is_operation_aborted(const std::exception_ptr& e);

// Installed in a waiter's cancellation slot once it has been woken. Replacing the slot's handler
// rather than clearing it keeps the slot's memory for the next park.
struct Disarmed {
  void operator()(asio::cancellation_type_t) const noexcept {}
};

// A parked coroutine: its completion handler, a claim on its executor's work, and the owner it
// waits on. Lives in the runtime's block pool.
template <class Handler>
class WaitOp final : public WaitNode {
 public:
  static_assert(std::is_same_v<asio::associated_executor_t<Handler>, asio::any_io_executor>);

  WaitOp(Handler&& h, std::shared_ptr<void> keep)
      : handler_(std::move(h)),
        work_(asio::get_associated_executor(handler_)),
        keep_(std::move(keep)) {}

  static void* operator new(std::size_t n) { return pool_allocate(n); }
  static void operator delete(void* p, std::size_t n) noexcept { pool_deallocate(p, n); }

  asio::cancellation_slot slot;

 private:
  asio::any_io_executor executor() const noexcept override {
    return asio::get_associated_executor(handler_);
  }

  void resume(std::error_code ec) override {
    std::unique_ptr<WaitOp> op(this);
    if (slot.is_connected()) slot.template emplace<Disarmed>();
    Handler h = std::move(handler_);
    op.reset();
    std::move(h)(ec);
  }

  void discard() noexcept override { delete this; }

  Handler handler_;
  asio::executor_work_guard<asio::any_io_executor> work_;
  std::shared_ptr<void> keep_;
};

struct CancelWait {
  WaitNode* node;
  std::mutex* mutex;
  WaitList* list;
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    std::lock_guard lk(*mutex);
    if (!node->linked()) return;  // already woken: the completion is on its way
    list->remove(node);
    node->complete(asio::error::operation_aborted);
    if (list->on_cancel) list->on_cancel(list->on_cancel_arg);
  }
};

// The test a parked waiter is woken by, checked under the owner's mutex.
using ReadyFn = std::move_only_function<bool()>;

// Parks the calling coroutine in `list` until a waker completes it, unless `ready()` (checked
// under `mutex`) already holds. `keep` keeps the owner (mutex and list) alive while parked.
// Completes with a tuple of the error code: operation_aborted when cancelled while parked (it
// never throws for that). Check is_cancelled() right before, so that a coroutine whose
// cancellation has already been emitted does not park (Asio would throw at the co_await).
// Not a template: the parking machinery is compiled once, in wait.cpp.
asio::awaitable<std::tuple<std::error_code>> wait(std::shared_ptr<void> keep, std::mutex& mutex, WaitList& list,
                                                  ReadyFn ready, std::size_t want = 0,
                                                  std::size_t* granted = nullptr);

// Lets the rest of the caller's executor run (its abort, say) before the caller goes on: the
// caller resumes once what was queued before it has run. Not a template, as wait() above.
asio::awaitable<void> yield_turn();

// Before parking, and after a wake-up: a coroutine whose cancellation arrived while the wake-up
// was in flight must not consume anything (the race that cancelled it has already been decided).
// Use as
//   if (detail::is_cancelled(co_await asio::this_coro::cancellation_state))
//     co_return std::unexpected(Error::Cancelled);
inline bool is_cancelled(const asio::cancellation_state& cs) noexcept {
  return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace rt::detail
