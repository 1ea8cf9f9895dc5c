// Runs a DHT test network until SIGINT or SIGTERM. Its first line of standard output, written
// once every node has bootstrapped, is the network's bootstrap entries as PONDRAKE_BOOTSTRAP
// takes them.
//
//   testnet [COUNT] [--host ADDR]      COUNT defaults to 10, ADDR to 127.0.0.1

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "rt/runtime.hpp"
#include "support/stop_signals.hpp"
#include "support/testnet.hpp"

int main(int argc, char** argv) {
  tidewisp::testing::TestNetOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--host" && i + 1 < argc) {
      options.host = argv[++i];
    } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string_view::npos && arg.size() < 6) {
      options.nodes = std::stoul(std::string(arg));
    } else {
      fmt::print(stderr, "usage: testnet [COUNT] [--host ADDR]\n");
      return 2;
    }
  }
  if (options.nodes == 0) {
    fmt::print(stderr, "testnet: the network needs at least one node\n");
    return 2;
  }

  tw_test::block_stop_signals();

  rt::Runtime runtime;
  tidewisp::testing::TestNet net;
  try {
    net = runtime.block_on(tidewisp::testing::start_testnet(options));
  } catch (const std::exception& e) {
    fmt::print(stderr, "testnet: {}\n", e.what());
    return 1;
  }
  fmt::print("{}\n", net.bootstrap_env());
  std::fflush(stdout);

  (void)tw_test::wait_for_stop();
  runtime.block_on(tidewisp::testing::stop_testnet(net));
  return 0;
}
