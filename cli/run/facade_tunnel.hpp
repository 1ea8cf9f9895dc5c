#pragma once
// The run modes' tunnel made of the tunnel facade: the server or client role on its own DHT node.

#include "cli/run/tunnel.hpp"
#include "cli/run_env.hpp"

namespace cli::run {

// A builder whose tunnels draw their key material from `random`.
TunnelBuild facade_tunnel_builder(RandomSource random);

}  // namespace cli::run
