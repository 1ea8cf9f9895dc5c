/*
 * Chooses the route a connect tries first and books how it went, working on the registry's shared
 * contents under its lock. A hit copies out the address and socket and, if a slot holds that
 * socket, takes a lease on it in the same locked step. The caller then reports back: success
 * clears the failure count, while failure raises it and may delete the route, depending on who
 * else uses the socket.
 */
#include "meshquill-dht/peerdht/reuse/routes.hpp"

#include <algorithm>

#include "diag/diag.hpp"

namespace meshquill_dht::peerdht::reuse::routes {

namespace {

constexpr const char* kTarget = "meshquill_dht::peerdht::reuse::routes";
constexpr const char* kConnectRoute = "meshquill_dht::peerdht::connect_route";

// The pointer leads into the registry's own vector, so it is good only under the lock and until
// that list changes. An unknown key and an unknown socket both give null.
Route* route_on(HeldSockets::Contents& c, const Bytes32& key, const driftsock::DriftSocket& socket) {
  auto found = c.routes.find(key);
  if (found == c.routes.end()) return nullptr;
  auto it = std::find_if(found->second.begin(), found->second.end(), [&](const Route& r) { return r.socket == socket; });
  return it == found->second.end() ? nullptr : &*it;
}

}  // namespace

std::optional<RouteHit> route_hit(HeldSockets& registry, const Bytes32& key) {
  std::weak_ptr<HeldSockets> weak = registry.weak_from_this();
  return registry.with_contents([&](HeldSockets::Contents& c) -> std::optional<RouteHit> {
    auto found = c.routes.find(key);
    if (found == c.routes.end() || found->second.empty()) return std::nullopt;
    const Route* best = nullptr;
    for (const Route& r : found->second) {
      // The list runs oldest first, so failures of 1, 0, 0 pick the third route.
      if (!best || r.failures <= best->failures) best = &r;  // later among equals wins
    }
    RouteHit hit{best->address, best->socket, std::nullopt};
    const std::string shown = route_key_text(key);
    DIAG_DEBUG(kTarget, "reuse: route hit", diag::f("key", shown));
    auto slot = std::find_if(c.slots.begin(), c.slots.end(), [&](const HeldSlot& s) { return s.socket == best->socket; });
    if (slot != c.slots.end()) {
      // The use is counted here because the lease's constructor only stores the slot id. Counting
      // under the same lock as the search means the slot cannot go in between.
      ++slot->users;
      hit.lease.emplace(weak, slot->id);
    }
    return hit;
  });
}

void route_succeeded(HeldSockets& registry, const Bytes32& key, const driftsock::DriftSocket& socket) {
  registry.with_contents([&](HeldSockets::Contents& c) {
    if (Route* r = route_on(c, key, socket)) r->failures = 0;
  });
}

std::nullopt_t retry_route(HeldSockets& registry, const Bytes32& key, const driftsock::DriftSocket& socket,
                           bool lease_held, std::string_view why) {
  DIAG_DEBUG(kConnectRoute, "retry_route: route failed, falling back to FIND_PEER", diag::f("why", why));
  const std::string shown = route_key_text(key);
  enum class Done { Nothing, Kept, Dropped };
  uint32_t failures = 0;
  const Done done = registry.with_contents([&](HeldSockets::Contents& c) {
    auto slot = std::find_if(c.slots.begin(), c.slots.end(), [&](const HeldSlot& s) { return s.socket == socket; });
    // A socket that no slot holds (the node's own) is always in use.
    const bool in_use = slot == c.slots.end() || slot->users > (lease_held ? 1u : 0u);
    Route* r = route_on(c, key, socket);
    if (!r) return Done::Nothing;
    failures = ++r->failures;
    if (in_use && failures < 2) return Done::Kept;
    // route_on found the key, so the subscript cannot create an empty list here. The erase
    // invalidates r, which is why the count was copied out before.
    auto& list = c.routes[key];
    list.erase(std::find_if(list.begin(), list.end(), [&](const Route& x) { return x.socket == socket; }));
    if (list.empty()) c.routes.erase(key);
    return Done::Dropped;
  });
  if (done == Done::Kept) {
    DIAG_DEBUG(kTarget, "reuse: route kept after failure", diag::f("key", shown), diag::f("failures", failures));
  } else if (done == Done::Dropped) {
    DIAG_DEBUG(kTarget, "reuse: route dropped", diag::f("key", shown));
  }
  return std::nullopt;
}

}  // namespace meshquill_dht::peerdht::reuse::routes
