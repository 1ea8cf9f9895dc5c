/*
 * Runs two, three, four or six awaitables concurrently on the caller's executor and resumes the
 * caller once all of them have ended. The first to end, by returning or by throwing, makes the
 * parallel group cancel the rest. Each overload passes the completion order and the exceptions to
 * one helper, which packs them into the same result type whatever the branch count.
 */
#include "rt/race.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace rt {

namespace {

// Indices in order go by completion, errors by argument position: if b ends before a, order starts
// 1, 0 and errors[1] is b's exception, null if it returned normally.
template <class Order, class... Errors>
RaceEnd race_end(const Order& order, Errors... errors) {
  RaceEnd end;
  for (std::size_t i = 0; i < order.size(); ++i) end.order[i] = order[i];
  // The comma fold runs left to right, so i gives each error its branch's index.
  std::size_t i = 0;
  ((end.errors[i++] = std::move(errors)), ...);
  return end;
}

}  // namespace

asio::awaitable<RaceEnd> race(asio::awaitable<void> a, asio::awaitable<void> b) {
  auto ex = co_await asio::this_coro::executor;
  using asio::experimental::deferred;
  // The deferred spawns start nothing until async_wait launches the group. A branch's exception
  // arrives in ea or eb instead of being thrown here. A loser that is slow to react to its
  // cancellation delays this resumption.
  auto [order, ea, eb] = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), deferred),
                                                                          asio::co_spawn(ex, std::move(b), deferred))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return race_end(order, ea, eb);
}

asio::awaitable<RaceEnd> race(asio::awaitable<void> a, asio::awaitable<void> b, asio::awaitable<void> c) {
  auto ex = co_await asio::this_coro::executor;
  using asio::experimental::deferred;
  auto [order, ea, eb, ec] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), deferred),
                                                       asio::co_spawn(ex, std::move(b), deferred),
                                                       asio::co_spawn(ex, std::move(c), deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return race_end(order, ea, eb, ec);
}

asio::awaitable<RaceEnd> race(asio::awaitable<void> a, asio::awaitable<void> b, asio::awaitable<void> c,
                              asio::awaitable<void> d) {
  auto ex = co_await asio::this_coro::executor;
  using asio::experimental::deferred;
  auto [order, ea, eb, ec, ed] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(a), deferred), asio::co_spawn(ex, std::move(b), deferred),
          asio::co_spawn(ex, std::move(c), deferred), asio::co_spawn(ex, std::move(d), deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return race_end(order, ea, eb, ec, ed);
}

asio::awaitable<RaceEnd> race(asio::awaitable<void> a, asio::awaitable<void> b, asio::awaitable<void> c,
                              asio::awaitable<void> d, asio::awaitable<void> e, asio::awaitable<void> f) {
  auto ex = co_await asio::this_coro::executor;
  using asio::experimental::deferred;
  auto [order, ea, eb, ec, ed, ee, ef] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(a), deferred), asio::co_spawn(ex, std::move(b), deferred),
          asio::co_spawn(ex, std::move(c), deferred), asio::co_spawn(ex, std::move(d), deferred),
          asio::co_spawn(ex, std::move(e), deferred), asio::co_spawn(ex, std::move(f), deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Keep these in the order of the co_spawn calls, or the indices in order would point at another
  // branch's error.
  co_return race_end(order, ea, eb, ec, ed, ee, ef);
}

}  // namespace rt
