// A DHT facade on the loopback test network: creation from the bootstrap option and the node list.

#include <gtest/gtest.h>

#include <algorithm>

#include "dht/dht.hpp"
#include "dht/factory.hpp"
#include "rt/runtime.hpp"
#include "support/testnet.hpp"
#include "unit/dht/facade_util.hpp"

namespace {

using namespace std::chrono_literals;
namespace rpc = meshquill_dht::rpc;

TEST(DhtFacade, CreatesABootstrappedNodeFromTheBootstrapOption) {
  // This body does not advance the manual clock, so its steps should finish on replies and not on
  // timeouts.
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    const tidewisp::testing::TestNetOptions net_options{.nodes = 5, .host = "127.0.0.1"};
    auto net = co_await tidewisp::testing::start_testnet(net_options);
    auto key = meshquill_dht::KeyPair::generate();
    auto options = dht_test::options_with(net.bootstrap());
    auto made = co_await dht::factory::create_dht(options, key);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    // The ASSERT macros use a plain return, which a coroutine does not allow, hence EXPECT
    // followed by co_return.
    if (!made) co_return;
    dht::Dht d = *made;
    EXPECT_EQ(d.state->default_key_pair.public_key, key.public_key);
    EXPECT_TRUE(d.state->lan->config.enabled);
    EXPECT_TRUE(d.state->node_token);

    // The node list is read only after bootstrapping, as it could still be empty before.
    auto booted = co_await rpc::handle::wait_bootstrapped(d.state->node);
    EXPECT_TRUE(booted.has_value());
    auto known = co_await dht::nodes(d);
    EXPECT_TRUE(known.has_value());
    if (known) {
      EXPECT_FALSE(known->empty());
      for (const auto& node : *known) {
        const auto entry = std::make_pair(node.ip_text(), node.port);
        // The port alone identifies a node, because the whole test network shares one host; the
        // address is checked separately below.
        const bool in_net = std::any_of(net.nodes.begin(), net.nodes.end(),
                                        [&](const rpc::RunningNode& n) { return n.port == entry.second; });
        EXPECT_TRUE(in_net) << node.to_string();
        EXPECT_EQ(entry.first, "127.0.0.1");
      }
    }

    // Sets only the flag while the node keeps running: the call then succeeds with an empty list.
    d.state->destroyed = true;
    auto after = co_await dht::nodes(d);
    EXPECT_TRUE(after.has_value() && after->empty());
    // Cleared so that the call after stop_dht reaches the stopped node and returns its error; with
    // the flag set it would give the empty list again.
    d.state->destroyed = false;

    co_await dht_test::stop_dht(d);
    auto gone = co_await dht::nodes(d);
    EXPECT_FALSE(gone.has_value());
    if (!gone) {
      EXPECT_EQ(gone.error().message(), "NODE_DESTROYED: Node destroyed");
    }
    co_await tidewisp::testing::stop_testnet(net);
  }());
}

TEST(DhtFacade, BadBootstrapEntryFailsBeforeAnythingStarts) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto options = std::make_shared<dht::DhtOptions>();
    // The first entry is valid and the second has a port one above 65535, so a single bad entry
    // fails the whole creation. No network is started, as none is needed to get this error.
    options->bootstrap = {{"127.0.0.1:1", "example:65536"}};
    auto made = co_await dht::factory::create_dht(options);
    EXPECT_FALSE(made.has_value());
    if (!made) {
      EXPECT_EQ(made.error().message(), "Invalid bootstrap address: example:65536");
    }
  }());
}

}  // namespace
