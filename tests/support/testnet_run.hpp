#pragma once
// Runs a test body on an 8-node loopback test network, in a one-worker runtime on the given test
// clock: the network is started before the body and stopped after it.
#include <memory>

#include <asio/awaitable.hpp>

#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "support/testnet.hpp"

namespace tidewisp::testing {

template <class F>
void with_testnet(std::shared_ptr<rt::TestClock> clock, F body) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = std::move(clock)}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    const TestNetOptions options{.nodes = 8, .host = "127.0.0.1"};
    TestNet net = co_await start_testnet(options);
    co_await body(net);
    co_await stop_testnet(net);
  }());
}

}  // namespace tidewisp::testing
