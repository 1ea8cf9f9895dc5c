#pragma once
// The program's main task: everything between the process entry and the run dispatcher.

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "cli/run_env.hpp"

namespace cli {

// Sets up the diagnostic log, the run services and the DHT options from the environment,
// parses and checks the arguments (program name excluded), loads the node cache for the network
// modes and runs the dispatcher. Returns the process exit code: the dispatcher's, or 1 for a
// bad argument or option, or a failed validator's code.
asio::awaitable<int> async_main(std::vector<std::string> args);
// The same with the run services given (a test build hands in its own tunnel).
asio::awaitable<int> async_main_with(std::vector<std::string> args, RunEnv env);

}  // namespace cli
