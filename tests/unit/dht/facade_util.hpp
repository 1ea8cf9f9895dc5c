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
#include "dht/server.hpp"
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

// A facade server on a facade of its own, listening under the key of `seed`.
struct ListeningServer {
  dht::Dht dht;
  dht::DhtServer server;
  dht::ServerIncoming incoming;
  meshquill_dht::KeyPair key;
};

// The server reports a NAT that keeps its ports, so that a client punches (or pairs through a
// relay the server offers); none when the server could not be made or could not listen.
inline asio::awaitable<std::optional<ListeningServer>> listening_server(const tidewisp::testing::TestNet& net,
                                                                        dht::server::ServerOptions options,
                                                                        std::uint8_t seed) {
  options.package.own_firewall_override = meshquill_dht::Firewall::Consistent;
  dht::Dht d = co_await facade_on(net);
  auto created = co_await dht::server::create(d, std::move(options));
  EXPECT_TRUE(created.has_value());
  if (!created) co_return std::nullopt;
  const auto key = meshquill_dht::KeyPair::from_seed(std::array<std::uint8_t, 32>{seed});
  auto listened = co_await dht::server::listen(created->server, key);
  EXPECT_TRUE(listened.has_value());
  if (!listened) co_return std::nullopt;
  co_return ListeningServer{std::move(d), std::move(created->server), std::move(created->incoming), key};
}

// Lets `task` run, moving the manual test clock on by 100 ms whenever a while of turns brought
// nothing (a punch waits on its rounds); false when it did not end within 60 s of the clock.
template <class T>
asio::awaitable<bool> finish_on_test_clock(rt::TaskHandle<T>& task, rt::TestClock& clock) {
  using namespace std::chrono_literals;
  for (int step = 0; step < 600 && !task.is_finished(); ++step) {
    (void)co_await tw_test::run_until([&] { return task.is_finished(); }, 3000);
    if (!task.is_finished()) clock.advance(100ms);
  }
  co_return task.is_finished();
}

// Runs the facade connect on the manual test clock (see finish_on_test_clock); none when it did
// not end within 60 s.
inline asio::awaitable<std::optional<std::expected<dht::EstablishedConnection, dht::DhtError>>>
connect_on_test_clock(dht::Dht d, std::array<std::uint8_t, 32> key, dht::ConnectOptions options,
                      rt::TestClock& clock) {
  auto ex = co_await asio::this_coro::executor;
  auto task = rt::spawn(ex, dht::connect::connect(std::move(d), key, std::move(options)));
  const bool ended = co_await finish_on_test_clock(task, clock);
  if (!ended) co_return std::nullopt;
  auto joined = co_await task.join();
  if (!joined) co_return std::nullopt;
  co_return std::move(*joined);
}

}  // namespace dht_test
