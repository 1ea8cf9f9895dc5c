// Part of the runtime's public API: running blocking work (name resolution, file access) off the
// worker threads.
//
//   auto text = co_await rt::spawn_blocking([&path] { return read_file(path); });
//   // std::expected<std::string, rt::Error>
//
// The pool belongs to the awaiting task's io_context: up to Runtime's max_blocking_threads
// (512 by default) threads, created on demand, each leaving after 10 s without work. Cancelling
// the await stops waiting for the result (Error::Cancelled); the work itself runs to its end and
// its result is dropped. Error::Closed when the pool shut down before the work ran. An exception
// thrown by fn is rethrown to the awaiting task (it is the caller's own).
//
// g++ 12 destroys the by-value captures of a lambda written inside a co_await expression twice.
// Name the lambda first:
//   auto job = [path] { return read_file(path); };
//   auto text = co_await rt::spawn_blocking(std::move(job));
// (The same holds for any capturing lambda passed in a co_await expression; lambdas without
// captures, captures by reference, and immediately invoked coroutine lambdas are fine.)
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "rt/oneshot.hpp"

namespace rt {

namespace detail {

// Queues a job on the blocking pool of the executor's context.
void submit_blocking(const asio::any_io_executor& ex, std::move_only_function<void()> job);
// Sets the pool's thread limit (before first use; 0 is taken as 1).
void set_blocking_limit(const asio::any_io_executor& ex, std::size_t max_threads);
// Threads the pool of this executor's context has now (for tests).
std::size_t blocking_threads(const asio::any_io_executor& ex);

template <class R>
using BlockingOutcome =
    std::variant<std::conditional_t<std::is_void_v<R>, std::monostate, R>, std::exception_ptr>;

}  // namespace detail

template <class F>
auto spawn_blocking(F fn) -> asio::awaitable<std::expected<std::invoke_result_t<F&>, Error>> {
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::BlockingOutcome<R>;
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = oneshot<Outcome>();
  detail::submit_blocking(ex, [fn = std::move(fn), tx = std::move(tx)]() mutable {
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        tx.send(Outcome(std::in_place_index<0>));
      } else {
        tx.send(Outcome(std::in_place_index<0>, fn()));
      }
      return;
    } catch (...) {
      failure = std::current_exception();
    }
    // Sent once the handler has let go of the exception: the awaiting task then holds the last
    // reference (the count lives in the uninstrumented C++ runtime, where ThreadSanitizer would
    // not see a release on this thread ordered before the task's use).
    tx.send(Outcome(std::in_place_index<1>, std::move(failure)));
  });
  auto r = co_await rx.recv();
  if (!r) co_return std::unexpected(r.error());
  if (r->index() == 1) std::rethrow_exception(std::get<1>(*r));
  if constexpr (std::is_void_v<R>) {
    co_return std::expected<void, Error>{};
  } else {
    co_return std::move(std::get<0>(*r));
  }
}

}  // namespace rt
