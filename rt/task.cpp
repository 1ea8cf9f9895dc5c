#include "rt/task.hpp"

#include <chrono>
#include <stdexcept>
#include <typeinfo>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>

#include "diag/diag.hpp"
#include "rt/detail/registry.hpp"
#include "rt/runtime.hpp"

namespace rt {

std::string describe(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace detail {

asio::io_context& io_context_of(const asio::any_io_executor& ex) {
  // (Asio 1.22's any_executor::target<T>() does not check the type itself.)
  const std::type_info& type = ex.target_type();
  if (type == typeid(asio::io_context::executor_type) || type == typeid(Strand)) {
    return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  }
  using AnyStrand = asio::strand<asio::any_io_executor>;
  if (type == typeid(AnyStrand)) return io_context_of(ex.target<AnyStrand>()->get_inner_executor());
  throw std::invalid_argument("rt::spawn needs an executor of an io_context");
}

TaskStateBase::~TaskStateBase() { TaskRegistry::leave(this); }

void launch(const std::shared_ptr<TaskStateBase>& st, asio::awaitable<void> run) {
  // Deferred onto the new strand: from a worker, the task starts on this thread once the
  // spawner's turn ends (idle workers take it from there if this one stays busy), which spares
  // a cross-thread wake-up per spawn. Inside the strand co_spawn's own dispatch runs inline.
  asio::defer(*st->strand, [st, run = std::move(run)]() mutable {
    asio::co_spawn(*st->strand, std::move(run), asio::bind_cancellation_slot(st->signal.slot(), asio::detached));
  });
}

void TaskStateBase::abort() {
  if (abort_requested.exchange(true)) return;
  std::optional<Strand> target;
  {
    std::lock_guard lk(m);
    if (finished || context_gone.load()) return;
    target = strand;
  }
  if (!target) return;
  asio::post(*target, [self = shared_from_this()] {
    {
      std::lock_guard lk(self->m);
      if (self->finished) return;
    }
    self->abort_delivered = true;
    self->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskStateBase::is_finished() const {
  std::lock_guard lk(m);
  return finished;
}

void TaskStateBase::wait_blocking() {
  std::unique_lock lk(m);
  cv.wait(lk, [this] { return finished; });
}

void TaskStateBase::finish(std::exception_ptr f) {
  // An abort shows as operation_aborted escaping the body, or as the body returning once the
  // abort has reached it (what it returns then is the product of its cancelled waits); any other
  // exception is a failure.
  const bool aborted = f ? abort_requested.load() && is_operation_aborted(f) : abort_delivered;
  if (f && !aborted) {
    DIAG_ERROR("rt::task", "task failed", diag::f("error", describe(f)));
  }
  if (aborted) drop_value();
  if (f || aborted) {
    std::lock_guard lk(m);
    error = aborted ? JoinError::Aborted : JoinError::Failed;
    if (!aborted) failure = f;
  }
  {
    std::lock_guard lk(m);
    finished = true;
    joiners.wake_all();
  }
  cv.notify_all();
  TaskRegistry::finished(this);
}

void TaskStateBase::enlist() { TaskRegistry::enlist(this); }

asio::awaitable<std::expected<void, Error>> await_finished(std::shared_ptr<TaskStateBase> st) {
  TaskStateBase& s = *st;
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(Error::Cancelled);
  auto [ec] = co_await wait(st, s.m, s.joiners, [&s] { return s.finished; });
  if (ec) co_return std::unexpected(Error::Cancelled);
  co_return std::expected<void, Error>{};
}

// ---- registry --------------------------------------------------------------------------------

asio::execution_context::id TaskRegistry::id;

TaskRegistry::TaskRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

void TaskRegistry::shutdown() {
  // The context is going away. Unfinished tasks' frames die with its queues; every task state,
  // finished or not, may outlive it in a handle. Unlink them all and let go of their strands now,
  // while the strand service still stands, so that neither their destructors nor a late abort()
  // touch the dead context.
  std::lock_guard lk(m_);
  while (TaskStateBase* t = head_) {
    head_ = t->reg_next;
    t->reg_prev = t->reg_next = nullptr;
    t->registry = nullptr;
    t->counted = false;
    t->context_gone.store(true);
    std::optional<Strand> gone;
    {
      std::lock_guard state_lock(t->m);
      gone = std::exchange(t->strand, std::nullopt);
    }
  }
  count_ = 0;
}

void TaskRegistry::enlist(TaskStateBase* t) {
  auto& reg = asio::use_service<TaskRegistry>(t->strand->context());
  std::lock_guard lk(reg.m_);
  t->registry = &reg;
  t->counted = true;
  // The runtime is shutting down: the task ends before its body runs, rather than outliving
  // the abort pass that already went by and leaking its frame with the context.
  if (reg.closing_) t->abort_requested.store(true);
  t->reg_prev = nullptr;
  t->reg_next = reg.head_;
  if (reg.head_) reg.head_->reg_prev = t;
  reg.head_ = t;
  ++reg.count_;
}

void TaskRegistry::leave(TaskStateBase* t) {
  auto* reg = static_cast<TaskRegistry*>(t->registry);
  if (!reg) return;
  {
    std::lock_guard lk(reg->m_);
    if (t->reg_prev) t->reg_prev->reg_next = t->reg_next;
    else reg->head_ = t->reg_next;
    if (t->reg_next) t->reg_next->reg_prev = t->reg_prev;
    t->reg_prev = t->reg_next = nullptr;
    t->registry = nullptr;
    if (std::exchange(t->counted, false)) --reg->count_;
  }
  reg->cv_.notify_all();
}

void TaskRegistry::finished(TaskStateBase* t) {
  auto* reg = static_cast<TaskRegistry*>(t->registry);
  if (!reg) return;
  {
    std::lock_guard lk(reg->m_);
    if (t->registry != reg || !std::exchange(t->counted, false)) return;
    --reg->count_;
  }
  reg->cv_.notify_all();
}

bool TaskRegistry::abort_all_and_wait(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<TaskStateBase>> live;
  {
    std::lock_guard lk(m_);
    closing_ = true;
    for (TaskStateBase* t = head_; t; t = t->reg_next) {
      if (!t->counted) continue;
      // A task being destroyed right now has left already (it leaves before its last owner goes).
      if (auto sp = t->weak_from_this().lock()) live.push_back(std::move(sp));
    }
  }
  for (auto& t : live) t->abort();
  live.clear();
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limit, [this] { return count_ == 0; });
}

std::size_t TaskRegistry::live() const {
  std::lock_guard lk(m_);
  return count_;
}

}  // namespace detail

// ---- TaskGroup -------------------------------------------------------------------------------

TaskGroup::TaskGroup(TaskGroup&& o) noexcept {
  std::lock_guard lk(o.m_);
  tasks_ = std::move(o.tasks_);
}

TaskGroup& TaskGroup::operator=(TaskGroup&& o) noexcept {
  if (this != &o) {
    abort_all();
    std::scoped_lock lk(m_, o.m_);
    tasks_ = std::move(o.tasks_);
  }
  return *this;
}

TaskGroup::~TaskGroup() { abort_all(); }

void TaskGroup::add(std::shared_ptr<detail::TaskStateBase> st) {
  std::lock_guard lk(m_);
  std::erase_if(tasks_, [](const auto& t) { return t->is_finished(); });
  tasks_.push_back(std::move(st));
}

void TaskGroup::abort_all() {
  std::vector<std::shared_ptr<detail::TaskStateBase>> all;
  {
    std::lock_guard lk(m_);
    all = tasks_;  // members stay counted until they have unwound
  }
  for (auto& t : all) t->abort();
}

std::size_t TaskGroup::size() const {
  std::lock_guard lk(m_);
  std::size_t n = 0;
  for (const auto& t : tasks_) n += !t->is_finished();
  return n;
}

asio::awaitable<std::expected<void, Error>> TaskGroup::join_all() {
  std::vector<std::shared_ptr<detail::TaskStateBase>> all;
  {
    std::lock_guard lk(m_);
    all = tasks_;
  }
  for (auto& t : all) {
    auto finished = co_await detail::await_finished(t);
    if (!finished) co_return finished;
  }
  co_return std::expected<void, Error>{};
}

}  // namespace rt
