/*
 * Hands coroutines to rt::spawn as background tasks, and winds down a query stream by moving what
 * is left of it into such a task or releasing it on the spot.
 */
#include "meshquill-dht/spawn_unit.hpp"

#include <asio/this_coro.hpp>

#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/rpc/query_stream.hpp"

namespace meshquill_dht::spawn_unit {

asio::awaitable<rt::TaskHandle<void>> spawn(asio::awaitable<void> task) {
  auto ex = co_await asio::this_coro::executor;
  co_return spawn_on(ex, std::move(task));
}

rt::TaskHandle<void> spawn_on(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  return rt::spawn(ex, std::move(task));
}

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  spawn_on(ex, std::move(task)).detach();
}

void spawn_query_stream(const asio::any_io_executor& ex, rpc::QueryStream stream) {
  // Closed before the drain, so that no new report can queue up behind it.
  stream.replies.close();
  while (stream.replies.try_recv()) {
  }
  if (stream.completion) {
    // The session goes along because releasing it here would cancel the query still being awaited.
    spawn_detached(ex, rpc::query_stream::run(std::move(*stream.completion), std::move(stream.session)));
    return;
  }
  // The session's release pushes its cancel.
  rpc::RpcSession done = std::move(stream.session);
}

}  // namespace meshquill_dht::spawn_unit
