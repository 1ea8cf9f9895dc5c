#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <future>
#include <optional>
#include <stdexcept>

#include "rt_fixture.hpp"

namespace rt_test {
namespace {

TEST(RtWorkers, CountComesFromTheEnvironmentWhenValid) {
  struct Case {
    const char* text;
    std::optional<std::size_t> want;
  } cases[] = {
      {"4", 4}, {"1", 1}, {"016", 16}, {"0", std::nullopt}, {"", std::nullopt},
      {"-2", std::nullopt}, {"+2", std::nullopt}, {" 2", std::nullopt}, {"2x", std::nullopt},
      {"3.0", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::parse_worker_count(c.text), c.want) << c.text;

  ::setenv("PONDRAKE_WORKER_THREADS", "3", 1);
  EXPECT_EQ(rt::worker_count(), 3u);
  rt::Runtime three;
  EXPECT_EQ(three.workers(), 3u);
  ::setenv("PONDRAKE_WORKER_THREADS", "zero", 1);
  EXPECT_EQ(rt::worker_count(), rt::logical_processors());
  ::unsetenv("PONDRAKE_WORKER_THREADS");
}

// A process limited to some processors (taskset, a container's cpuset) gets one worker per
// processor it may use, not one per processor of the machine.
TEST(RtWorkers, DefaultCountFollowsTheProcessorsTheProcessMayUse) {
  ::unsetenv("PONDRAKE_WORKER_THREADS");
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(rt::worker_count(), static_cast<std::size_t>(CPU_COUNT(&saved)));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t pinned = rt::worker_count();
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1u);
}

TEST(RtMain, ExitCodes) {
  EXPECT_EQ(rt::run_main([]() -> asio::awaitable<int> { co_return 7; }), 7);

  testing::internal::CaptureStderr();
  EXPECT_EQ(rt::run_main([]() -> asio::awaitable<int> {
              throw std::runtime_error("lost the plot");
              co_return 0;
            }),
            101);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("lost the plot"), std::string::npos);

  testing::internal::CaptureStderr();
  EXPECT_EQ(rt::run_main_with([]() -> std::unique_ptr<rt::Runtime> { throw std::runtime_error("no threads"); },
                              []() -> asio::awaitable<int> { co_return 0; }),
            101);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed building the Runtime: no threads\n");
}

// Tasks still parked when the runtime goes are aborted and unwound, not leaked (the leak checker
// of the sanitizer build would report their frames).
TEST(RtShutdown, ParkedTasksUnwind) {
  auto [tx, rx] = rt::unbounded_channel<int>();
  {
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
    rt::spawn(runtime, [](rt::UnboundedReceiver<int> rx) -> asio::awaitable<void> {
      co_await (rx.recv() || rt::sleep(24h));
    }(std::move(rx))).detach();
    rt::spawn(runtime, rt::sleep(24h)).detach();
  }
  EXPECT_TRUE(tx.is_closed());  // the receiver died with its task
}

// A task that ends under the shutdown's abort may spawn another on its way out (a stream leaving
// a linger task behind): that one is aborted too, not left parked with its frame leaked.
TEST(RtShutdown, TasksSpawnedWhileEndingAreAborted) {
  auto [first_tx, first_rx] = rt::unbounded_channel<int>();
  auto [late_tx, late_rx] = rt::unbounded_channel<int>();
  std::promise<void> started;
  {
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
    auto first = [](rt::UnboundedReceiver<int> rx, rt::UnboundedReceiver<int> late,
                    std::promise<void>& started) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      started.set_value();
      (void)co_await rx.recv();  // until the shutdown aborts it
      rt::spawn(ex, [](rt::UnboundedReceiver<int> rx) -> asio::awaitable<void> {
        (void)co_await rx.recv();
      }(std::move(late))).detach();
    };
    rt::spawn(runtime, first(std::move(first_rx), std::move(late_rx), started)).detach();
    started.get_future().wait();
  }
  EXPECT_TRUE(first_tx.is_closed());
  EXPECT_TRUE(late_tx.is_closed());  // the late task's receiver died with it
}

// A task whose channel is never empty never suspends in its receives; the shutdown's abort must
// still reach it. Here the task puts every value back (so that no scheduling of other threads
// can let the channel run dry, as a sender thread that outpaces the task would), and the test
// thread stands for the sender. The bound is far beyond what the shutdown takes, and one the
// runtime could not meet at all while such a task ignored its abort.
TEST(RtShutdown, ATaskWhoseChannelNeverEmptiesIsStillAborted) {
  auto [tx, rx] = rt::unbounded_channel<int>();
  for (int i = 0; i < 1024; ++i) tx.send(i);
  std::atomic<bool> stop{false};
  auto runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.workers = 2});
  std::promise<void> busy;
  rt::spawn(*runtime, [](rt::UnboundedReceiver<int> rx, rt::UnboundedSender<int> tx, std::atomic<bool>& stop,
                         std::promise<void>& busy) -> asio::awaitable<void> {
    std::uint64_t taken = 0;
    while (auto v = co_await rx.recv()) {
      if (++taken == 100000) busy.set_value();
      if (stop.load()) break;  // only for a runtime that missed the abort
      tx.send(*v);
    }
  }(std::move(rx), tx, stop, busy)).detach();
  busy.get_future().wait();  // the task takes values back to back by now
  auto shutdown = std::async(std::launch::async, [&] { runtime.reset(); });
  const bool ended = shutdown.wait_for(20s) == std::future_status::ready;
  stop = true;  // lets a runtime that missed the abort end too, so that the test ends either way
  shutdown.wait();
  EXPECT_TRUE(ended) << "the runtime was still shutting down after 20 s";
}

// The lane kept apart is handed out by nothing else once it is taken, where lanes allow; with a
// single lane everything shares it.
TEST(RtLanes, TheLaneKeptApartIsSharedWithNothingWhereLanesAllow) {
  for (std::size_t workers : {1u, 2u, 4u}) {
    SCOPED_TRACE(workers);
    rt::Runtime runtime{rt::RuntimeOptions{.workers = workers}};
    const asio::any_io_executor first = rt::lane_executor(runtime.executor());
    const asio::any_io_executor apart = rt::lane_apart_executor(runtime.executor());
    EXPECT_TRUE(rt::lane_apart_executor(runtime.executor()) == apart);
    std::size_t shared = 0;
    for (int i = 0; i < 8; ++i) shared += rt::lane_executor(runtime.executor()) == apart ? 1 : 0;
    EXPECT_EQ(shared, workers == 1 ? 8u : 0u);
    EXPECT_EQ(first == apart, workers == 1);
  }
}

// Handles may be dropped after their runtime, whatever state their task was in: joined, finished
// and never joined, or aborted by the shutdown. (The address sanitizer catches a handle that
// still touches the runtime's strands.)
TEST(RtShutdown, HandlesOutliveTheirRuntime) {
  std::optional<rt::TaskHandle<int>> joined, unjoined, parked;
  {
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
    joined = rt::spawn(runtime, []() -> asio::awaitable<int> { co_return 1; }());
    EXPECT_EQ(joined->join_blocking(), 1);
    unjoined = rt::spawn(runtime, []() -> asio::awaitable<int> { co_return 2; }());
    unjoined->state()->wait_blocking();
    parked = rt::spawn(runtime, []() -> asio::awaitable<int> {
      co_await rt::sleep(24h);
      co_return 3;
    }());
  }
  EXPECT_EQ(unjoined->join_blocking(), 2);
  EXPECT_EQ(parked->join_blocking().error(), rt::JoinError::Aborted);
  parked->abort();
  joined.reset();
  unjoined.reset();
  parked.reset();
}

}  // namespace
}  // namespace rt_test
