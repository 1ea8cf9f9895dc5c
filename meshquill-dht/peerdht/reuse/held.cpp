/*
 * Keeps Drift sockets open for reuse, with the routes that say which peer key was reached through
 * which socket. Each held socket has a slot with a user count and a receive loop that passes its
 * datagrams to the registry's sink. HeldSocket handles raise and lower the count; when the last
 * one goes, a delayed task releases the slot unless it was taken up again. All state is reached
 * through with_contents, and what is removed is handed out of it, so that sockets and tasks are
 * destroyed outside the lock.
 */
#include "meshquill-dht/peerdht/reuse/held.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "diag/diag.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::peerdht::reuse {

namespace {

constexpr const char* kTarget = "meshquill_dht::peerdht::reuse::held";

// The pointer leads into c.slots, so it is good only under the lock and until a slot is added or
// removed.
HeldSlot* find_slot(HeldSockets::Contents& c, uint64_t id) {
  auto it = std::find_if(c.slots.begin(), c.slots.end(), [&](const HeldSlot& s) { return s.id == id; });
  return it == c.slots.end() ? nullptr : &*it;
}

HeldSlot* slot_of(HeldSockets::Contents& c, const driftsock::DriftSocket& socket) {
  auto it = std::find_if(c.slots.begin(), c.slots.end(), [&](const HeldSlot& s) { return s.socket == socket; });
  return it == c.slots.end() ? nullptr : &*it;
}

// When a key's routes were last recorded.
uint64_t last_recorded(const std::vector<Route>& list) {
  uint64_t last = 0;
  for (const Route& r : list) last = std::max(last, r.recorded);
  return last;
}

// Takes out the routes of the key recorded longest ago.
std::vector<Route> drop_oldest_key(HeldSockets::Contents& c) {
  // A key is as old as its newest route: with key A recorded at 3 and 9 and key B at 5, B goes.
  // The routes are returned so that the caller can destroy them after the lock.
  auto oldest = c.routes.end();
  uint64_t oldest_at = 0;
  for (auto it = c.routes.begin(); it != c.routes.end(); ++it) {
    const uint64_t at = last_recorded(it->second);
    if (oldest == c.routes.end() || at < oldest_at) {
      oldest = it;
      oldest_at = at;
    }
  }
  if (oldest == c.routes.end()) return {};
  std::vector<Route> out = std::move(oldest->second);
  c.routes.erase(oldest);
  return out;
}

void log_released(const held::Released& r) {
  DIAG_DEBUG(kTarget, "reuse: socket released", diag::f("slot", r.slot.id), diag::f("routes", r.routes.size()));
}

}  // namespace

std::shared_ptr<HeldSockets> HeldSockets::create(HeldDatagramSink sink, std::optional<asio::any_io_executor> executor) {
  return std::make_shared<HeldSockets>(std::move(sink), std::move(executor));
}

// Shows the first four bytes only, so different keys can give the same text.
std::string route_key_text(const Bytes32& key) { return fmt::format("[{}, {}, {}, {}]", key[0], key[1], key[2], key[3]); }

HeldSocket& HeldSocket::operator=(HeldSocket&& o) noexcept {
  if (this != &o) {
    // The old hold is given up before the new one is taken over. The source is left without a
    // registry, which makes its own later drop do nothing.
    drop();
    registry_ = std::move(o.registry_);
    o.registry_.reset();
    slot_ = o.slot_;
  }
  return *this;
}

void HeldSocket::drop() {
  auto registry = registry_.lock();
  // Cleared first, so that a second drop returns early and the count is lowered once per handle.
  registry_.reset();
  if (!registry) return;
  std::optional<uint64_t> generation = registry->with_contents([&](HeldSockets::Contents& c) -> std::optional<uint64_t> {
    HeldSlot* slot = find_slot(c, slot_);
    if (!slot) return std::nullopt;
    const uint64_t before = slot->users;
    if (slot->users > 0) --slot->users;
    // Only the last user starts a release. Going from 2 users to 1 ends here; going from 1 to 0
    // raises the generation, say from 4 to 5, and the release task is bound to 5.
    if (before > 1) return std::nullopt;
    return ++slot->generation;
  });
  if (!generation) return;
  if (registry->executor()) {
    // Counted from now, not from when the task first runs.
    const rt::TimePoint due = rt::clock_of(*registry->executor()).now() + RELEASE_DELAY;
    // The task takes the registry as a weak pointer, so a pending release does not keep it alive.
    rt::spawn(*registry->executor(), held::release_after_delay(registry, slot_, *generation, due)).detach();
    return;
  }
  // No runtime to wait on: the slot goes now.
  auto released = registry->with_contents([&](HeldSockets::Contents& c) { return held::release_slot(c, slot_); });
  if (released) log_released(*released);
}

namespace held {

std::optional<HeldSocket> hold_socket(const std::shared_ptr<HeldSockets>& registry, const driftsock::DriftSocket& socket) {
  std::weak_ptr<HeldSockets> weak = registry;
  return registry->with_contents([&](HeldSockets::Contents& c) -> std::optional<HeldSocket> {
    if (c.closed) return std::nullopt;
    // A socket already held gets one more user rather than a second receive loop. This also
    // rescues a slot with 0 users that is waiting for its release.
    if (HeldSlot* slot = slot_of(c, socket)) {
      ++slot->users;
      return HeldSocket(weak, slot->id);
    }
    // A new slot needs a receive loop, which cannot run without an executor.
    if (!registry->executor()) return std::nullopt;
    auto datagrams = driftsock::subscribe_datagrams(socket);
    if (!datagrams) {
      DIAG_DEBUG(kTarget, fmt::format("reuse: recv_start failed: {}", datagrams.error().message()));
      return std::nullopt;
    }
    const uint64_t id = c.next_slot_id++;
    // The loop looks its slot up under this lock, so it always finds it appended.
    auto task = rt::spawn(*registry->executor(), held_receive(weak, id, std::move(*datagrams)));
    // The slot starts with 1 user, the handle returned below, and generation 0.
    c.slots.push_back(HeldSlot{socket, std::move(task), id, 1, 0});
    DIAG_DEBUG(kTarget, "reuse: socket held", diag::f("slot", id));
    return HeldSocket(weak, id);
  });
}

// Joins an existing slot but never makes one, unlike hold_socket. Raising the count from 0 is
// enough to stop a pending release, which checks the count when it wakes.
std::optional<HeldSocket> acquire(const std::shared_ptr<HeldSockets>& registry, const driftsock::DriftSocket& socket) {
  std::weak_ptr<HeldSockets> weak = registry;
  return registry->with_contents([&](HeldSockets::Contents& c) -> std::optional<HeldSocket> {
    if (c.closed) return std::nullopt;
    HeldSlot* slot = slot_of(c, socket);
    if (!slot) return std::nullopt;
    ++slot->users;
    return HeldSocket(weak, slot->id);
  });
}

void add_route(HeldSockets& registry, const Bytes32& key, const driftsock::DriftSocket& socket, Ipv4Peer address) {
  // The routes pushed out go after the lock: they may hold the last reference to their socket.
  std::vector<Route> pushed_out = registry.with_contents([&](HeldSockets::Contents& c) -> std::vector<Route> {
    if (c.closed) return {};
    const uint64_t recorded = ++c.routes_recorded;
    auto [entry, fresh] = c.routes.try_emplace(key);
    auto& list = entry->second;
    auto it = std::find_if(list.begin(), list.end(), [&](const Route& r) { return r.socket == socket; });
    // A key has one route per socket: recording it again renews the address, clears the failures
    // and makes the key young again.
    if (it != list.end()) {
      it->address = std::move(address);
      it->failures = 0;
      it->recorded = recorded;
    } else {
      list.push_back(Route{std::move(address), socket, 0, recorded});
    }
    // Only a new key can push the map over ROUTE_KEYS, so one removal restores the limit. The new
    // key has just received the highest number, so it is an older one that goes.
    if (!fresh || c.routes.size() <= ROUTE_KEYS) return {};
    return drop_oldest_key(c);
  });
}

void close(HeldSockets& registry) {
  HeldSockets::Contents taken = registry.with_contents([](HeldSockets::Contents& c) {
    // Set under the same lock that empties the lists, so no slot or route can be added afterwards.
    // Handles still in use find no slot when dropped and do nothing.
    c.closed = true;
    HeldSockets::Contents out;
    out.slots = std::move(c.slots);
    out.routes = std::move(c.routes);
    c.slots.clear();
    c.routes.clear();
    return out;
  });
  // `taken` goes here, outside the lock: receive loops aborted, sockets given up.
}

// To be called with the lock held. The slot leaves together with every route through its socket,
// so no route points at a socket that is no longer held; the caller destroys the result after the
// lock.
std::optional<Released> release_slot(HeldSockets::Contents& c, uint64_t id) {
  auto it = std::find_if(c.slots.begin(), c.slots.end(), [&](const HeldSlot& s) { return s.id == id; });
  if (it == c.slots.end()) return std::nullopt;
  Released out{std::move(*it), {}};
  c.slots.erase(it);
  for (auto key = c.routes.begin(); key != c.routes.end();) {
    auto& list = key->second;
    // Routes to keep move to the front in their old order and the rest are handed out. A key left
    // without routes is erased, so it does not count towards ROUTE_KEYS.
    auto keep = std::stable_partition(list.begin(), list.end(), [&](const Route& r) { return !(r.socket == out.slot.socket); });
    std::move(keep, list.end(), std::back_inserter(out.routes));
    list.erase(keep, list.end());
    key = list.empty() ? c.routes.erase(key) : std::next(key);
  }
  return out;
}

asio::awaitable<void> release_after_delay(std::weak_ptr<HeldSockets> weak, uint64_t id, uint64_t generation,
                                          rt::TimePoint due) {
  co_await rt::sleep_until(due);
  auto registry = weak.lock();
  if (!registry) co_return;
  auto released = registry->with_contents([&](HeldSockets::Contents& c) -> std::optional<Released> {
    HeldSlot* slot = find_slot(c, id);
    // The count alone would not do: if the socket was taken up and dropped again during the delay,
    // users is 0 once more but the generation has gone from 5 to 6. The task for 5 then does
    // nothing, and the one for 6 releases the slot after its full delay.
    if (!slot || slot->users != 0 || slot->generation != generation) return std::nullopt;
    return release_slot(c, id);
  });
  if (!released) co_return;
  log_released(*released);
  // The slot's receive loop is aborted as `released` goes.
}

asio::awaitable<void> held_receive(std::weak_ptr<HeldSockets> weak, uint64_t id, driftsock::DatagramReceiver datagrams) {
  for (;;) {
    auto datagram = co_await datagrams.recv();
    if (!datagram) co_return;
    if (datagram->bytes.size() < 2) continue;
    // Locked only after a datagram has come, so a loop that waits does not keep the registry
    // alive.
    auto registry = weak.lock();
    if (!registry) co_return;
    std::optional<driftsock::DriftSocket> socket = registry->with_contents([&](HeldSockets::Contents& c) {
      HeldSlot* slot = find_slot(c, id);
      return slot ? std::optional<driftsock::DriftSocket>(slot->socket) : std::nullopt;
    });
    if (!socket) co_return;
    // The sink runs after with_contents has returned, so a slow sink does not hold up other users
    // of the registry. It gets its own socket handle, valid even if the slot is released
    // meanwhile.
    registry->sink()(std::move(*datagram), std::move(*socket));
  }
}

}  // namespace held
}  // namespace meshquill_dht::peerdht::reuse
