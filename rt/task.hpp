// Part of the runtime's public API: tasks, their handles and groups.
//
//   auto h = rt::spawn(co_await asio::this_coro::executor, serve(conn));   // own strand
//   ...
//   auto r = co_await h.join();   // std::expected<T, rt::JoinError>
//
// Every spawned task runs on a new strand of the executor's io_context, so a task's own code
// never runs on two threads at once. Dropping a TaskHandle aborts its task (detach() first to let
// it run on): the abort is posted to the task's strand and cancels whatever the task awaits (an rt
// wait returns Error::Cancelled, and the task's next co_await throws operation_aborted, which
// unwinds it). A task that ends once its abort has arrived, by returning or unwinding, reports
// JoinError::Aborted. An exception escaping a task ends that task only (join() reports
// JoinError::Failed).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "rt/detail/wait.hpp"

namespace rt {

enum class JoinError {
  Aborted,    // aborted before it finished
  Failed,     // ended by an exception
  Cancelled,  // the join itself was cancelled; the task runs on
};

// The message of an exception (what() for std::exception, else "unknown exception"; "" for null).
std::string describe(const std::exception_ptr& e);

namespace detail {

using Strand = asio::strand<asio::io_context::executor_type>;

// The io_context behind an executor (throws std::invalid_argument for other contexts).
asio::io_context& io_context_of(const asio::any_io_executor& ex);

class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
 public:
  explicit TaskStateBase(Strand s) : strand(std::in_place, std::move(s)) {}
  virtual ~TaskStateBase();

  // Requests the abort: posted to the task's strand, where it cancels the current await.
  void abort();
  bool is_finished() const;
  // Blocks the calling (non-worker) thread until the task has finished.
  void wait_blocking();
  // Called once on the task's strand when the body ended; `failure` is null on success.
  void finish(std::exception_ptr failure);
  // Drops a result that an aborted task returned.
  virtual void drop_value() noexcept {}
  // Registers with / leaves the context's task registry (runtime shutdown aborts what is left).
  void enlist();

  // Reset (under `m`) when the io_context goes away: a strand must not outlive its context, while
  // this state lives as long as any handle to it does.
  std::optional<Strand> strand;
  asio::cancellation_signal signal;  // touched on the strand only
  std::atomic<bool> abort_requested{false};
  bool abort_delivered = false;  // the abort has reached the task (touched on the strand only)
  std::atomic<bool> context_gone{false};

  mutable std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  bool taken = false;
  std::optional<JoinError> error;
  std::exception_ptr failure;
  WaitList joiners;

  // Registry links (guarded by the registry's mutex). A task stays listed from its start until its
  // state is destroyed, finished or not; `counted` says it is still counted as live.
  bool counted = false;
  TaskStateBase* reg_prev = nullptr;
  TaskStateBase* reg_next = nullptr;
  void* registry = nullptr;
};

template <class T>
class TaskState final : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;
  std::optional<T> value;  // set on the strand before finish()
  void drop_value() noexcept override {
    std::optional<T> dead;
    std::lock_guard lk(m);
    dead.swap(value);
  }
};

template <>
class TaskState<void> final : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;
};

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> body) {
  std::exception_ptr failure;
  try {
    if (st->abort_requested.load(std::memory_order_relaxed)) throw_aborted();
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
    } else {
      T v = co_await std::move(body);
      std::lock_guard lk(st->m);
      st->value.emplace(std::move(v));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  st->finish(failure);
}

// Starts `run` (a run_task coroutine, which records its end in `st`) on st's strand. Not a
// template: the spawning machinery is compiled once, in task.cpp, and each task type adds only
// its small run_task frame.
void launch(const std::shared_ptr<TaskStateBase>& st, asio::awaitable<void> run);

template <class T>
std::shared_ptr<TaskState<T>> start(asio::io_context& ctx, asio::awaitable<T> body) {
  auto st = std::make_shared<TaskState<T>>(asio::make_strand(ctx));
  st->enlist();
  launch(st, run_task<T>(st, std::move(body)));
  return st;
}

// Waits for the task on the awaiting coroutine's strand; Error::Cancelled when cancelled first.
asio::awaitable<std::expected<void, Error>> await_finished(std::shared_ptr<TaskStateBase> st);

}  // namespace detail

template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& o) noexcept {
    if (this != &o) {
      abort();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle() { abort(); }

  // Aborts the task (no effect once it has finished). The handle can still be joined.
  void abort() {
    if (st_) st_->abort();
  }
  // Aborts the task and waits until it has ended, for an owner whose members the task uses and
  // which must not go before it. At once when there is no task or it has finished already.
  // Error::Cancelled when this wait was cancelled first (the abort is on its way regardless).
  asio::awaitable<std::expected<void, Error>> abort_and_wait() {
    auto st = st_;
    if (!st) co_return std::expected<void, Error>{};
    st->abort();
    co_return co_await detail::await_finished(st);
  }
  // The same from a thread outside the runtime (never a worker thread).
  void abort_and_wait_blocking() {
    if (!st_) return;
    st_->abort();
    st_->wait_blocking();
  }
  // Lets the task run on without the handle.
  void detach() { st_.reset(); }
  bool is_finished() const { return !st_ || st_->is_finished(); }
  explicit operator bool() const { return st_ != nullptr; }

  // The task's result. Join once: the result is moved out (a second join reports Aborted).
  // JoinError::Cancelled when the join was cancelled before the task finished.
  asio::awaitable<std::expected<T, JoinError>> join() {
    auto st = st_;
    if (!st) co_return std::unexpected(JoinError::Aborted);
    auto finished = co_await detail::await_finished(st);
    if (!finished) co_return std::unexpected(JoinError::Cancelled);
    co_return take(*st);
  }

  // Blocks the calling thread (never a worker thread) until the task finishes.
  std::expected<T, JoinError> join_blocking() {
    if (!st_) return std::unexpected(JoinError::Aborted);
    st_->wait_blocking();
    return take(*st_);
  }

  // The exception that ended the task (after it finished with JoinError::Failed).
  std::exception_ptr failure() const {
    if (!st_) return nullptr;
    std::lock_guard lk(st_->m);
    return st_->failure;
  }

  std::shared_ptr<detail::TaskStateBase> state() const { return st_; }

 private:
  static std::expected<T, JoinError> take(detail::TaskState<T>& st) {
    std::lock_guard lk(st.m);
    if (st.taken) return std::unexpected(JoinError::Aborted);
    st.taken = true;
    if (st.error) return std::unexpected(*st.error);
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      std::expected<T, JoinError> r(std::move(*st.value));
      st.value.reset();
      return r;
    }
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `task` on a new strand of the executor's io_context.
template <class T>
TaskHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  return TaskHandle<T>(detail::start<T>(detail::io_context_of(ex), std::move(task)));
}
template <class T>
TaskHandle<T> spawn(asio::io_context& ctx, asio::awaitable<T> task) {
  return TaskHandle<T>(detail::start<T>(ctx, std::move(task)));
}

// Tasks that live and die together: destroying the group (or abort_all) aborts every member.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(TaskGroup&&) noexcept;
  TaskGroup& operator=(TaskGroup&&) noexcept;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  template <class Ex, class T>
  void spawn(Ex&& ex, asio::awaitable<T> task) {
    auto h = rt::spawn(std::forward<Ex>(ex), std::move(task));
    add(h.state());
    h.detach();
  }
  void abort_all();
  // Members that have not finished yet.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Waits until every member present now has finished; Error::Cancelled when cancelled first.
  asio::awaitable<std::expected<void, Error>> join_all();

 private:
  void add(std::shared_ptr<detail::TaskStateBase> st);
  mutable std::mutex m_;
  std::vector<std::shared_ptr<detail::TaskStateBase>> tasks_;
};

}  // namespace rt
