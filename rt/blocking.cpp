/*
 * Runs queued jobs on detached threads, one pool per execution context, adding threads under load
 * and letting them go when idle. A submitted job enters a queue under the mutex, then a new thread
 * starts or a waiting one is notified; jobs leave in arrival order and run with the mutex
 * released. Shutdown destroys jobs still queued and does not wait for those running.
 */
#include "rt/blocking.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/execution_context.hpp>
#include <asio/query.hpp>

#include "rt/runtime.hpp"

namespace rt::detail {

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(10);

// Shared with the pool's threads, so a thread still busy when the context goes away finishes
// its job without touching freed memory.
struct PoolState {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t max_threads = kMaxBlockingThreads;
  std::size_t threads = 0;
  // Threads inside the timed wait, counting those notified but not yet running again.
  std::size_t idle = 0;
  bool stopping = false;
};

void pool_thread(std::shared_ptr<PoolState> st) {
  std::unique_lock lk(st->m);
  for (;;) {
    if (!st->jobs.empty()) {
      auto job = std::move(st->jobs.front());
      st->jobs.pop_front();
      lk.unlock();
      job();
      // Destroys the captures while the mutex is free, since their destructors can run arbitrary
      // code.
      job = nullptr;
      lk.lock();
      continue;
    }
    if (st->stopping) break;
    ++st->idle;
    // The wait returns the predicate's value, so a job arriving right at the timeout is still
    // taken.
    const bool woke = st->cv.wait_for(lk, kKeepAlive, [&] { return !st->jobs.empty() || st->stopping; });
    --st->idle;
    if (!woke) break;  // idle too long
  }
  --st->threads;
  st->cv.notify_all();
}

class BlockingPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit BlockingPool(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), st_(std::make_shared<PoolState>()) {}

  void shutdown() override {
    std::deque<std::move_only_function<void()>> dropped;
    {
      std::lock_guard lk(st_->m);
      st_->stopping = true;
      dropped.swap(st_->jobs);
    }
    st_->cv.notify_all();
    dropped.clear();  // never started: their awaiting tasks see the pool gone
  }

  void submit(std::move_only_function<void()> job) {
    bool spawn = false;
    {
      std::lock_guard lk(st_->m);
      if (st_->stopping) return;  // dropping the job drops its reply sender
      st_->jobs.push_back(std::move(job));
      // With two idle threads and a third job queued, 2 < 3 adds a thread if the limit allows.
      // Counting it here, under the lock, keeps concurrent submits within the limit.
      if (st_->idle < st_->jobs.size() && st_->threads < st_->max_threads) {
        ++st_->threads;
        spawn = true;
      }
    }
    if (spawn) {
      try {
        std::thread(pool_thread, st_).detach();
      } catch (...) {
        std::lock_guard lk(st_->m);
        --st_->threads;  // the job waits for a thread that exists
        if (st_->threads == 0) throw;
      }
    } else {
      st_->cv.notify_one();
    }
  }

  void set_limit(std::size_t n) {
    std::lock_guard lk(st_->m);
    // Read only when submit considers a new thread; lowering it ends no existing one.
    st_->max_threads = n ? n : 1;
  }

  std::size_t threads() const {
    std::lock_guard lk(st_->m);
    return st_->threads;
  }

 private:
  std::shared_ptr<PoolState> st_;
};

asio::execution_context::id BlockingPool::id;

BlockingPool& pool_of(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<BlockingPool>(ctx);
}

}  // namespace

void submit_blocking(const asio::any_io_executor& ex, std::move_only_function<void()> job) {
  pool_of(ex).submit(std::move(job));
}

void set_blocking_limit(const asio::any_io_executor& ex, std::size_t max_threads) {
  pool_of(ex).set_limit(max_threads);
}

std::size_t blocking_threads(const asio::any_io_executor& ex) { return pool_of(ex).threads(); }

}  // namespace rt::detail
