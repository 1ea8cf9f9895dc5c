// Runs the test pairing relay as a service of its own, for clients in other processes or network
// namespaces (they reach it with `tw_test::connect_over_network`), until SIGINT or SIGTERM. Its
// key pair is `tw_test::relay_service_keys()`.
//
//   pair_relay_service [--host ADDR]     ADDR defaults to 127.0.0.1; the port is any free one
//
// Output: "relay HOST:PORT" once it listens, then "pairs P unpairs U sessions S" on each change
// of those counts.

#include <cstdio>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "meshquill-dht/io/state.hpp"
#include "rt/runtime.hpp"
#include "support/stop_signals.hpp"
#include "support/pair_relay.hpp"

namespace {

using tw_test::TestPairRelay;

asio::awaitable<void> report(TestPairRelay* relay) {
  TestPairRelay::Counts last{};
  for (;;) {
    const TestPairRelay::Counts now = co_await relay->wait_until([&last](const TestPairRelay::Counts& c) {
      return c.pairs != last.pairs || c.unpairs != last.unpairs || c.sessions != last.sessions;
    });
    if (now.pairs == last.pairs && now.unpairs == last.unpairs && now.sessions == last.sessions) co_return;
    last = now;
    fmt::print("pairs {} unpairs {} sessions {}\n", now.pairs, now.unpairs, now.sessions);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view host = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else {
      fmt::print(stderr, "usage: pair_relay_service [--host ADDR]\n");
      return 2;
    }
  }
  auto bind = meshquill_dht::io::parse_socket_addr(host, 0);
  if (!bind) {
    fmt::print(stderr, "pair_relay_service: not an address: {}\n", host);
    return 2;
  }

  tw_test::block_stop_signals();

  rt::Runtime runtime;
  std::unique_ptr<TestPairRelay> relay;
  try {
    relay = std::make_unique<TestPairRelay>(
        runtime.executor(), TestPairRelay::Options{.answer = true, .bind = *bind, .keys = tw_test::relay_service_keys()});
  } catch (const std::exception& e) {
    fmt::print(stderr, "pair_relay_service: {}\n", e.what());
    return 1;
  }
  fmt::print("relay {}\n", relay->address().to_string());
  std::fflush(stdout);
  auto reporter = rt::spawn(runtime.executor(), report(relay.get()));

  (void)tw_test::wait_for_stop();
  reporter.abort();
  runtime.block_on([&]() -> asio::awaitable<void> {
    (void)co_await reporter.join();
    co_await relay->stop();
  }());
  relay.reset();
  return 0;
}
