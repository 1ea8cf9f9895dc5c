#pragma once
// Start-up reads the DHT settings from the environment; the settings themselves belong to the DHT
// facade.

#include <optional>
#include <string>

#include "dht/options.hpp"

namespace cli {

using dht::DhtOptions;
using dht::SocketAddrV4;

// Environment lookup used to fill the options; returns the variable's text when it is set
// and valid UTF-8.
using EnvLookup = std::optional<std::string> (*)(const char* name);

// Reads PONDRAKE_BOOTSTRAP, PONDRAKE_DHT_ADAPTIVE and PONDRAKE_LAN_DISCOVERY, in that order.
DhtOptions dht_options_from_env(EnvLookup lookup);

}  // namespace cli
