#pragma once
// The run dispatcher: runs the mode chosen at start-up and returns the process exit code.

#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "cli/dht_options.hpp"
#include "cli/run/nodes.hpp"
#include "cli/run_env.hpp"
#include "cli/run_mode.hpp"
#include "cli/tunnel_options.hpp"
#include "jsval/value.hpp"

namespace cli::run {

inline constexpr std::string_view version_line = "2.4.4 (pondrake 0.1.62)\n";

// The client's tunnel options: "port" and "host" as given (no defaults here), the key from
// "connect" when truthy else the first positional argument, the UDP choice, role client, and
// the public switch.
TunnelOptions client_tunnel_options(const jsval::Value& argv);

// Help and None print the help page, Version the version line; each returns 0. The network
// modes return their run's exit code; the runs report their own errors.
asio::awaitable<std::int32_t> run(DhtOptions dht, std::optional<NodeCacheOptions> cache, const jsval::Value& argv,
                                  const RunEnv& env, RunMode mode);

}  // namespace cli::run
