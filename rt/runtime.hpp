// Part of the runtime's public API: the task runtime and the process entry.
//
// One asio::io_context run by N worker threads (rt::worker_count()), plus a pool of up to 512
// blocking threads created on demand (rt/blocking.hpp). Tasks are asio::awaitable<T>, each spawned
// on its own strand (rt/task.hpp). Tests create their own Runtime.
//
// Beside the workers, up to N lanes: io_contexts run by one thread each, made on first use. An I/O
// loop whose handlers wake each other at a high rate (a socket's receive loop and the tasks it
// feeds) runs on a lane, so that its wake-ups stay on one thread instead of waking idle workers.
// A runtime on a test clock has none.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace rt {

// PONDRAKE_WORKER_THREADS when it holds a positive whole number (decimal digits only), else
// logical_processors().
std::size_t worker_count();
// The number of logical processors the process may run on (its CPU affinity), at least 1; the
// machine's count when the affinity cannot be read.
std::size_t logical_processors();
// The parsing rule of worker_count(): nullopt for anything but a positive decimal number.
std::optional<std::size_t> parse_worker_count(std::string_view text);

inline constexpr std::size_t kMaxBlockingThreads = 512;

struct RuntimeOptions {
  std::size_t workers = 0;                          // 0: worker_count()
  std::size_t max_blocking_threads = kMaxBlockingThreads;
  // Tests: the clock of every timer on the runtime (none: the steady clock). A runtime on a clock
  // in the Auto mode runs one worker, which moves the clock to the next deadline whenever it has
  // nothing to run, so a run replays exactly. Auto is for tasks that wait on each other and on
  // timers only: a datagram in flight through the kernel looks like idleness to it.
  std::shared_ptr<TestClock> clock;
};

class Runtime {
 public:
  Runtime();
  explicit Runtime(RuntimeOptions opts);
  // Shuts down: aborts the tasks still alive, then stops and joins the workers.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context();
  asio::any_io_executor executor();
  std::size_t workers() const;
  Clock clock() const;

  // Runs `task` on the runtime (on its own strand) and blocks the calling thread until it
  // finishes. Returns its result; rethrows its exception; throws std::runtime_error if it was
  // aborted. Never call from a worker thread.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    TaskHandle<T> h(detail::start<T>(context(), std::move(task)));
    auto r = h.join_blocking();
    if (!r) {
      if (auto f = h.failure()) std::rethrow_exception(f);
      throw std::runtime_error("task aborted");
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // Aborts every task still alive, waits (bounded) for them to unwind, stops the workers and
  // joins them. Idempotent.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A lane of the runtime that owns `ex`'s context, taken in turn; `ex` itself when that context
// belongs to no runtime (or is already a lane).
asio::any_io_executor lane_executor(const asio::any_io_executor& ex);
// The runtime's one lane kept apart: where the runtime has two lanes or more, lane_executor()
// hands it out no more, so that what runs there (a socket open to strangers, whose flood of
// datagrams would slow every stream of its lane) shares it with nothing else. Every call gives
// the same lane; with fewer lanes, as lane_executor().
asio::any_io_executor lane_apart_executor(const asio::any_io_executor& ex);

// Starts `task` on a new strand of the runtime.
template <class T>
TaskHandle<T> spawn(Runtime& rt, asio::awaitable<T> task) {
  return TaskHandle<T>(detail::start<T>(rt.context(), std::move(task)));
}

// The process entry: ignores SIGPIPE, builds the runtime (on failure writes
// "Failed building the Runtime: <cause>" to standard error and returns 101), runs the task made
// by `main_task` to completion and returns its exit code. A failure escaping that task writes a
// message to standard error and returns 101.
int run_main(std::function<asio::awaitable<int>()> main_task);

// As run_main, with the runtime built by `build` (so tests can make building fail).
int run_main_with(std::function<std::unique_ptr<Runtime>()> build,
                  std::function<asio::awaitable<int>()> main_task);

}  // namespace rt
