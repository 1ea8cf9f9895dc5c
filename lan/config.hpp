#pragma once
// The LAN discovery settings of one DHT facade, built once when the facade is created.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "lan/messages.hpp"

namespace lan {

// Lists the local IPv4 interface addresses on which the responder joins the group.
using InterfaceLister = std::function<std::vector<Ipv4Octets>()>;

struct LanDiscoveryConfig {
  // Offsets from the start of a probe run at which one burst of probes goes out.
  std::vector<std::chrono::nanoseconds> schedule;
  // How long a probe run waits for a valid reply, from its start.
  std::chrono::nanoseconds deadline{};
  std::shared_ptr<const InterfaceLister> interfaces;
  Ipv4Octets group{};
  std::uint16_t port = 0;
  bool enabled = true;

  // 0, 250 and 750 ms; 3 s; the system lister; 239.255.80.82:28082; enabled.
  static LanDiscoveryConfig defaults();
};

}  // namespace lan
