#include "rt/detail/wait.hpp"

#include <typeinfo>

#include <asio/io_context.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>

#include "rt/detail/pool.hpp"
#include "rt/task.hpp"

namespace rt {

std::string_view message(Error e) noexcept {
  switch (e) {
    case Error::Closed: return "closed";
    case Error::Cancelled: return "cancelled";
  }
  return "closed";
}

}  // namespace rt

namespace rt::detail {

// The deferred call that resumes a woken waiter. Dropped unrun, it frees the waiter instead.
// Asio takes the memory of the operations carrying it from its allocator (a nested allocator
// rather than asio::bind_allocator, which would add a dispatch hop per wake-up).
struct WakeCall {
  WaitNode* node;
  std::error_code ec;

  using allocator_type = PoolAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }

  WakeCall(WaitNode* n, std::error_code e) noexcept : node(n), ec(e) {}
  WakeCall(WakeCall&& o) noexcept : node(std::exchange(o.node, nullptr)), ec(o.ec) {}
  WakeCall& operator=(WakeCall&&) = delete;
  ~WakeCall() {
    if (node) node->discard();
  }
  void operator()() { std::exchange(node, nullptr)->resume(ec); }
};

// defer: a wake-up from a worker is a continuation of the waker's turn; the woken task runs next
// on this thread (no cross-thread wake), while other workers can still take queued work.
// On the runtime's own executors the strand's operation and its scheduling take their memory
// from the block pool; behind any_io_executor's generic path they would come from the heap
// whenever asio's two-entry per-thread caches miss.
void WaitNode::complete(std::error_code ec) noexcept {
  const asio::any_io_executor ex = executor();
  // (Asio 1.22's any_executor::target<T>() does not check the type itself.)
  const std::type_info& type = ex.target_type();
  if (type == typeid(Strand)) {
    asio::defer(*ex.target<Strand>(), WakeCall(this, ec));
  } else if (type == typeid(asio::io_context::executor_type)) {
    asio::defer(*ex.target<asio::io_context::executor_type>(), WakeCall(this, ec));
  } else {
    asio::defer(ex, WakeCall(this, ec));
  }
}

void WaitList::push_back(WaitNode* n) noexcept {
  n->prev_ = tail_;
  n->next_ = nullptr;
  if (tail_) tail_->next_ = n;
  else head_ = n;
  tail_ = n;
  n->linked_ = true;
}

void WaitList::remove(WaitNode* n) noexcept {
  if (!n->linked_) return;
  if (n->prev_) n->prev_->next_ = n->next_;
  else head_ = n->next_;
  if (n->next_) n->next_->prev_ = n->prev_;
  else tail_ = n->prev_;
  n->prev_ = n->next_ = nullptr;
  n->linked_ = false;
}

WaitNode* WaitList::pop_front() noexcept {
  WaitNode* n = head_;
  if (n) remove(n);
  return n;
}

void WaitList::wake_all() noexcept {
  while (WaitNode* n = pop_front()) n->complete({});
}

void WaitList::wake_one() noexcept {
  if (WaitNode* n = pop_front()) n->complete({});
}

void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

bool is_operation_aborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& me) {
    return is_operation_aborted(me.first_exception());  // both sides of a race cancelled
  } catch (...) {
    return false;
  }
}

asio::awaitable<std::tuple<std::error_code>> wait(std::shared_ptr<void> keep, std::mutex& mutex, WaitList& list,
                                                  ReadyFn ready, std::size_t want, std::size_t* granted) {
  // The initiation runs after the calling coroutine has suspended, when this function's
  // parameters are gone: everything it needs is captured by value.
  auto init = [keep = std::move(keep), m = &mutex, l = &list, ready = std::move(ready), want,
               granted](auto handler) mutable {
    using H = decltype(handler);
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    auto* op = new WaitOp<H>(std::move(handler), std::move(keep));
    std::unique_lock lk(*m);
    if (ready()) {
      lk.unlock();
      op->complete({});
      return;
    }
    op->want = want;
    op->granted = granted;
    l->push_back(op);
    op->slot = slot;
    if (op->slot.is_connected()) op->slot.template emplace<CancelWait>(CancelWait{op, m, l});
  };
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(std::error_code)>(std::move(init), token);
}

asio::awaitable<void> yield_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace rt::detail
