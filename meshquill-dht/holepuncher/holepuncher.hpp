#pragma once
// The hole puncher's state as far as its sockets and its NAT sampling go: the punch sockets (the
// first one is sampled), the firewall class of the local NAT analysis and the slot for the
// receiver of NAT samples.

#include <cstdint>
#include <optional>
#include <vector>

#include "meshquill-dht/nat_sampler.hpp"
#include "meshquill-dht/socket_pool.hpp"

namespace meshquill_dht::holepuncher {

// Firewall classes of the local NAT analysis.
inline constexpr uint64_t FIREWALL_UNKNOWN = 0;

struct Holepuncher {
  std::vector<socket_pool::PunchSocket> sockets;
  uint64_t firewall = FIREWALL_UNKNOWN;  // sampling runs only while it is unknown
  std::optional<nat_sampler::SampleReceiver> samples;
};

}  // namespace meshquill_dht::holepuncher
