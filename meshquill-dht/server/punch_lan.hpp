#pragma once
// The server's pings toward a client that shares its public address: one probe to each of the
// client's private hosts, from the puncher's primary socket, so that a path inside the shared
// network opens while the punch goes on.

#include <cstdint>

#include "meshquill-dht/server/types.hpp"

namespace meshquill_dht::server::punch_lan {

// One probe to each LAN host of the punch state at `port`, in list order; nothing without LAN
// hosts or without a puncher socket. Failures are logged and change nothing.
void lan_ping(const PunchState& punch, uint16_t port, uint64_t round);

}  // namespace meshquill_dht::server::punch_lan
