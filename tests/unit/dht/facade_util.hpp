#pragma once
// Shared by the facade tests that run real nodes.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "dht/connect.hpp"
#include "dht/dht.hpp"
#include "dht/factory.hpp"
#include "dht/options.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "support/run_until.hpp"
#include "support/testnet.hpp"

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

// A facade on the test network, bootstrapped, without LAN discovery.
inline asio::awaitable<dht::Dht> facade_on(const tidewisp::testing::TestNet& net) {
  auto options = std::make_shared<dht::DhtOptions>();
  options->bootstrap = net.bootstrap();
  options->lan_discovery = false;
  auto made = co_await dht::factory::create_dht(std::move(options));
  EXPECT_TRUE(made.has_value());
  dht::Dht d = *made;
  (void)co_await meshquill_dht::rpc::handle::wait_bootstrapped(d.state->node);
  co_return d;
}

// Runs the facade connect, moving the manual test clock on by 100 ms whenever a while of turns
// brought nothing (a punch waits on its rounds); none when it did not end within 60 s.
inline asio::awaitable<std::optional<std::expected<dht::EstablishedConnection, dht::DhtError>>>
connect_on_test_clock(dht::Dht d, std::array<std::uint8_t, 32> key, dht::ConnectOptions options,
                      rt::TestClock& clock) {
  using namespace std::chrono_literals;
  auto ex = co_await asio::this_coro::executor;
  auto task = rt::spawn(ex, dht::connect::connect(std::move(d), key, std::move(options)));
  for (int step = 0; step < 600 && !task.is_finished(); ++step) {
    (void)co_await tw_test::run_until([&] { return task.is_finished(); }, 3000);
    if (!task.is_finished()) clock.advance(100ms);
  }
  if (!task.is_finished()) co_return std::nullopt;
  auto joined = co_await task.join();
  if (!joined) co_return std::nullopt;
  co_return std::move(*joined);
}

}  // namespace dht_test
