#include "rt/runtime.hpp"

#include <sched.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "diag/diag.hpp"
#include "rt/blocking.hpp"
#include "rt/detail/registry.hpp"
#include "rt/time.hpp"

namespace rt {

std::optional<std::size_t> parse_worker_count(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

std::size_t logical_processors() {
  // The processors this process may run on: under taskset or a container's cpuset that is fewer
  // than the machine has, and workers beyond them only wake each other up without running.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 1;
}

std::size_t worker_count() {
  if (const char* v = std::getenv("PONDRAKE_WORKER_THREADS")) {
    if (auto n = parse_worker_count(v)) return *n;
  }
  return logical_processors();
}

// One single-threaded context beside the workers.
struct Lane {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

// Hands out the lanes of one runtime; registered on the runtime's main context so that anything
// holding one of its executors finds them.
class LaneSet : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit LaneSet(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override {}

  void configure(std::size_t max, std::vector<std::unique_ptr<Lane>>* lanes, std::mutex* m, const bool* down) {
    max_ = max;
    lanes_ = lanes;
    m_ = m;
    down_ = down;
  }

  std::optional<asio::any_io_executor> next();
  std::optional<asio::any_io_executor> apart();

 private:
  // Lane i, made (with those before it) on first use. Under the lock.
  asio::any_io_executor lane_locked(std::size_t i);

  std::size_t max_ = 0;
  std::vector<std::unique_ptr<Lane>>* lanes_ = nullptr;
  std::mutex* m_ = nullptr;
  const bool* down_ = nullptr;
  std::size_t turn_ = 0;
  std::optional<std::size_t> apart_;  // the lane next() no longer hands out
};

asio::execution_context::id LaneSet::id;

struct Runtime::Impl {
  // Declared before the main context: sockets of a lane held by tasks of the main context are
  // gone before their lane is.
  std::vector<std::unique_ptr<Lane>> lanes;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<TestClock> clock;
  std::mutex m;
  bool down = false;
};

namespace {
// The only worker of a runtime on an auto-advancing test clock: runs what is ready, and when
// nothing is, lets time jump to the next deadline. A short real wait between checks lets work
// from outside (another thread, the blocking pool, a socket) arrive first.
void run_auto(asio::io_context& io, TestClock& clock) {
  while (!io.stopped()) {
    if (io.poll() != 0) continue;
    if (io.stopped()) return;
    if (io.run_one_for(std::chrono::microseconds(200)) != 0) continue;
    clock.advance_to_next();
  }
}

void worker_loop(asio::io_context& io, TestClock* auto_clock) {
  for (;;) {
    try {
      if (auto_clock)
        run_auto(io, *auto_clock);
      else
        io.run();
      return;
    } catch (const std::exception& e) {
      // A handler outside any task threw; the runtime and the other tasks carry on.
      DIAG_ERROR("rt::runtime", "handler failed", diag::f("error", std::string_view(e.what())));
    } catch (...) {
      DIAG_ERROR("rt::runtime", "handler failed");
    }
  }
}
}  // namespace

asio::any_io_executor LaneSet::lane_locked(std::size_t i) {
  while (lanes_->size() <= i) {
    auto lane = std::make_unique<Lane>();
    lane->thread = std::thread([io = &lane->io] { worker_loop(*io, nullptr); });
    lanes_->push_back(std::move(lane));
  }
  return asio::any_io_executor((*lanes_)[i]->io.get_executor());
}

std::optional<asio::any_io_executor> LaneSet::next() {
  if (lanes_ == nullptr || max_ == 0) return std::nullopt;
  std::lock_guard lk(*m_);
  if (*down_) return std::nullopt;
  if (!apart_) return lane_locked(turn_++ % max_);
  std::size_t i = turn_++ % (max_ - 1);
  if (i >= *apart_) ++i;
  return lane_locked(i);
}

std::optional<asio::any_io_executor> LaneSet::apart() {
  if (lanes_ == nullptr || max_ < 2) return next();
  std::lock_guard lk(*m_);
  if (*down_) return std::nullopt;
  // A lane not made yet if there is one, else the one whose turn it is.
  if (!apart_) apart_ = lanes_->size() < max_ ? lanes_->size() : turn_ % max_;
  return lane_locked(*apart_);
}

asio::any_io_executor lane_executor(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<LaneSet>(ctx)) return ex;
  std::optional<asio::any_io_executor> lane = asio::use_service<LaneSet>(ctx).next();
  return lane ? *lane : ex;
}

asio::any_io_executor lane_apart_executor(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<LaneSet>(ctx)) return ex;
  std::optional<asio::any_io_executor> lane = asio::use_service<LaneSet>(ctx).apart();
  return lane ? *lane : ex;
}

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions opts) : impl_(std::make_unique<Impl>()) {
  std::size_t n = opts.workers ? opts.workers : worker_count();
  TestClock* auto_clock = nullptr;
  if (opts.clock) {
    set_clock(impl_->io, opts.clock);
    impl_->clock = opts.clock;
    if (opts.clock->mode() == TestClock::Mode::Auto) {
      auto_clock = opts.clock.get();
      n = 1;
    }
  }
  detail::set_blocking_limit(impl_->io.get_executor(), opts.max_blocking_threads);
  // A runtime on a test clock has no lanes: its clock rules its own context only.
  asio::make_service<LaneSet>(impl_->io).configure(opts.clock ? 0 : n, &impl_->lanes, &impl_->m, &impl_->down);
  try {
    impl_->threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      impl_->threads.emplace_back([io = &impl_->io, auto_clock] { worker_loop(*io, auto_clock); });
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::context() { return impl_->io; }
asio::any_io_executor Runtime::executor() { return impl_->io.get_executor(); }
std::size_t Runtime::workers() const { return impl_->threads.size(); }
Clock Runtime::clock() const { return Clock(impl_->clock.get()); }

void Runtime::shutdown() {
  {
    std::lock_guard lk(impl_->m);
    if (impl_->down) return;
    impl_->down = true;
  }
  // Abort what is still alive so that suspended frames unwind instead of leaking. A task that
  // refuses to end (keeps awaiting after an abort) is left to the context's destruction. A task
  // ending under the abort may spawn another on a context whose pass went by already; that one
  // is aborted as it starts, and a second sweep waits for it.
  // No lane is made from here on (`down` is set), so the list is stable without the lock.
  for (int sweep = 0; sweep < 2; ++sweep) {
    if (!impl_->threads.empty()) {
      asio::use_service<detail::TaskRegistry>(impl_->io).abort_all_and_wait(std::chrono::seconds(5));
    }
    for (auto& lane : impl_->lanes) {
      asio::use_service<detail::TaskRegistry>(lane->io).abort_all_and_wait(std::chrono::seconds(5));
    }
  }
  impl_->work.reset();
  impl_->io.stop();
  for (auto& lane : impl_->lanes) {
    lane->work.reset();
    lane->io.stop();
  }
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  for (auto& lane : impl_->lanes) lane->thread.join();
}

int run_main_with(std::function<std::unique_ptr<Runtime>()> build,
                  std::function<asio::awaitable<int>()> main_task) {
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = build();
  } catch (const std::exception& e) {
    std::string msg = std::string("Failed building the Runtime: ") + e.what() + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    std::fflush(stderr);
    return 101;
  }
  int code = 101;
  try {
    code = runtime->block_on(main_task());
  } catch (const std::exception& e) {
    std::string msg = std::string("fatal: unhandled failure on the main thread: ") + e.what() + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    code = 101;
  } catch (...) {
    static constexpr char msg[] = "fatal: unhandled failure on the main thread\n";
    std::fwrite(msg, 1, sizeof msg - 1, stderr);
    code = 101;
  }
  runtime.reset();
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

int run_main(std::function<asio::awaitable<int>()> main_task) {
  return run_main_with([] { return std::make_unique<Runtime>(); }, std::move(main_task));
}

}  // namespace rt
