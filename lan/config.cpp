#include "lan/config.hpp"

#include "lan/interfaces.hpp"

namespace lan {

LanDiscoveryConfig LanDiscoveryConfig::defaults() {
  using namespace std::chrono_literals;
  // The system lister keeps no state, so every facade can share one.
  static const auto system_lister = std::make_shared<const InterfaceLister>(&interfaces::local_ipv4_addresses);
  LanDiscoveryConfig config;
  config.schedule = {0ms, 250ms, 750ms};
  config.deadline = 3s;
  config.interfaces = system_lister;
  config.group = {239, 255, 80, 82};
  config.port = 28082;
  config.enabled = true;
  return config;
}

}  // namespace lan
