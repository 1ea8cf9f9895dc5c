#include "meshquill-dht/spawn_unit.hpp"

#include <asio/this_coro.hpp>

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

}  // namespace meshquill_dht::spawn_unit
