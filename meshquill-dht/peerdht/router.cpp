/*
 * Keeps announced and local targets in one hash map, with a list beside it that orders the
 * announced ones by insertion. Each announced entry stores its place in the list, and the list
 * points back at the map's keys, so both must change together. Stale entries go when they are
 * looked up or when a later announced insert clears the front of the list. The functions that take
 * a Router lock it for their whole run.
 */
#include "meshquill-dht/peerdht/router.hpp"

#include "meshquill-dht/persistent/stores.hpp"

namespace meshquill_dht::peerdht {

size_t RouterTable::KeyHash::operator()(const Bytes32& key) const noexcept {
  return persistent::keyed_hash(key);
}

bool RouterTable::fresh(const RouterEntry& entry, rt::TimePoint now) const {
  // The limit is inclusive: at the default, an entry exactly 1200 s old is still fresh.
  return entry.local || persistent::age(entry.inserted_at, now) <= max_age_;
}

void RouterTable::erase(Map::iterator it) {
  // The list node goes first, as it points at the key that the map erase destroys.
  if (it->second.order) announced_.erase(*it->second.order);
  entries_.erase(it);
}

std::optional<RouterEntry> RouterTable::get_fresh(const Bytes32& target, rt::TimePoint now) {
  auto it = entries_.find(target);
  if (it == entries_.end()) return std::nullopt;
  if (!fresh(it->second.entry, now)) {
    erase(it);
    return std::nullopt;
  }
  return it->second.entry;
}

void RouterTable::insert(const Bytes32& target, RouterEntry entry) {
  // Erasing instead of overwriting also frees the old list place, so a target announced again
  // moves to the back.
  if (auto it = entries_.find(target); it != entries_.end()) erase(it);
  if (!entry.local) {
    // The new entry's own time serves as the clock. Stopping at the first fresh entry relies on
    // inserts coming in time order.
    const rt::TimePoint now = entry.inserted_at;
    while (!announced_.empty()) {
      auto oldest = entries_.find(*announced_.front());
      if (fresh(oldest->second.entry, now)) break;
      erase(oldest);
    }
    // With a cap of 2 and two fresh entries, a third pushes out the front one. The empty check
    // keeps front() off an empty list when the cap is 0.
    if (announced_.size() >= max_announced_ && !announced_.empty()) erase(entries_.find(*announced_.front()));
  }
  const bool local = entry.local;
  auto it = entries_.try_emplace(target, Stored{std::move(entry), std::nullopt}).first;
  // Map nodes stay put on a rehash, so the key's address holds until the entry is erased.
  if (!local) it->second.order = announced_.insert(announced_.end(), &it->first);
}

void RouterTable::remove(const Bytes32& target) {
  if (auto it = entries_.find(target); it != entries_.end()) erase(it);
}

namespace router {

void remove(Router& router, const Bytes32& target) {
  auto guard = router.lock();
  if (guard.poisoned()) return;
  guard.table().remove(target);
}

void insert_local(Router& router, const Bytes32& target, rt::TimePoint now) {
  auto guard = router.lock();
  if (guard.poisoned()) return;
  insert(guard.table(), target, RouterEntry{.relay = std::nullopt, .inserted_at = now, .local = true});
}

void learn_announcer(Router& router, const Bytes32& target, const Ipv4Peer& from, rt::TimePoint now) {
  auto guard = router.lock();
  if (guard.poisoned()) return;
  auto& table = guard.table();
  // Lookup and insert share one guard, so no local server can register between them and be
  // overwritten.
  if (auto held = get_fresh(table, target, now); held && held->local) return;
  insert(table, target, RouterEntry{.relay = from, .inserted_at = now, .local = false});
}

}  // namespace router
}  // namespace meshquill_dht::peerdht
