/*
 * Fills the DHT options from three environment variables: an unset or empty bootstrap list keeps
 * the default of DhtOptions, and an unset switch counts as on.
 */
#include "cli/dht_options.hpp"

#include "cli/env.hpp"

namespace cli {

DhtOptions dht_options_from_env(EnvLookup lookup) {
  DhtOptions opts;
  if (auto boot = lookup("PONDRAKE_BOOTSTRAP"); boot && !boot->empty()) {
    opts.bootstrap = env::split_list(*boot);
  }
  const auto adaptive = lookup("PONDRAKE_DHT_ADAPTIVE");
  opts.adaptive = env::switch_enabled(adaptive ? std::optional<std::string_view>(*adaptive) : std::nullopt);
  const auto lan = lookup("PONDRAKE_LAN_DISCOVERY");
  opts.lan_discovery = env::switch_enabled(lan ? std::optional<std::string_view>(*lan) : std::nullopt);
  return opts;
}

}  // namespace cli
