#pragma once

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/parallel_group.hpp>

#include "rt/blocking.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"

namespace rt_test {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Every test runs its body as a task of a four-worker runtime.
class RtTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 4}};

  template <class T>
  T run(asio::awaitable<T> body) {
    return runtime.block_on(std::move(body));
  }
};

inline asio::awaitable<asio::any_io_executor> executor() { co_return co_await asio::this_coro::executor; }

// Returns once everything already queued on the task's strand has run: a task that signalled
// and then parked in the same turn is parked by then.
template <class T>
asio::awaitable<void> strand_barrier(const rt::TaskHandle<T>& h) {
  co_await asio::post(*h.state()->strand, asio::use_awaitable);
}

// Runs `a` and `b` as a race on the current strand and hands back both outcomes, so a test can
// check that the loser consumed nothing.
template <class A, class B>
auto race(asio::awaitable<A> a, asio::awaitable<B> b) {
  return [](asio::awaitable<A> a, asio::awaitable<B> b) -> asio::awaitable<
      std::tuple<std::array<std::size_t, 2>, std::exception_ptr, A, std::exception_ptr, B>> {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::experimental::make_parallel_group(
        asio::co_spawn(ex, std::move(a), asio::experimental::deferred),
        asio::co_spawn(ex, std::move(b), asio::experimental::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }(std::move(a), std::move(b));
}

}  // namespace rt_test
