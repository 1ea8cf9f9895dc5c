#pragma once
// Shared by the facade tests that run real nodes.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "dht/dht.hpp"
#include "dht/options.hpp"

namespace dht_test {

// Options whose bootstrap list is `entries`, as start-up splits PONDRAKE_BOOTSTRAP.
inline std::shared_ptr<const dht::DhtOptions> options_with(std::vector<std::string> entries) {
  auto options = std::make_shared<dht::DhtOptions>();
  options->bootstrap = std::move(entries);
  return options;
}

// Stops the facade's node and waits for its task.
inline asio::awaitable<void> stop_dht(dht::Dht& d) {
  (void)co_await meshquill_dht::rpc::handle_state::destroy(d.state->node);
  std::optional<dht::NodeTask> task;
  {
    std::lock_guard lock(d.state->node_task_lock);
    task.swap(d.state->node_task);
  }
  if (task) co_await task->abort_and_wait();
}

}  // namespace dht_test
