#pragma once
// The routes of the held-socket registry as a connect uses them: the best known route to a peer,
// and the bookkeeping after it worked or failed. A route that fails is dropped unless another
// connection still uses its socket and it had not failed before.
//
//   if (auto hit = reuse::routes::route_hit(*held, server_key)) {
//     ... handshake over hit->socket to hit->address, keeping hit->lease ...
//     ok ? reuse::routes::route_succeeded(*held, server_key, hit->socket)
//        : reuse::routes::retry_route(*held, server_key, hit->socket, hit->lease.has_value(), why);
//   }

#include <optional>
#include <string_view>

#include "meshquill-dht/peerdht/reuse/held.hpp"

namespace meshquill_dht::peerdht::reuse::routes {

struct RouteHit {
  Ipv4Peer address;
  driftsock::DriftSocket socket;
  std::optional<HeldSocket> lease;  // when a held slot holds the route's socket
};

// The route with the fewest failures, the most recently added among equals.
std::optional<RouteHit> route_hit(HeldSockets& registry, const Bytes32& key);
void route_succeeded(HeldSockets& registry, const Bytes32& key, const driftsock::DriftSocket& socket);
// Books a failure of the route; the caller always falls back to FIND_PEER.
std::nullopt_t retry_route(HeldSockets& registry, const Bytes32& key, const driftsock::DriftSocket& socket,
                           bool lease_held, std::string_view why);

}  // namespace meshquill_dht::peerdht::reuse::routes
