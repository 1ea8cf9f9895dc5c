/*
 * Keeps a node's records in hash maps and pairs each map with an order structure, so that the
 * oldest entry can be found without scanning the map. Those structures hold pointers to the map's
 * own keys, which stay put when the map rehashes but die with their entry. An entry is therefore
 * taken out of the order structure before, or together with, its removal from the map. Caches and
 * server entries use a list in write order, while announcements use a set sorted by each target's
 * oldest record.
 */
#include "meshquill-dht/persistent/stores.hpp"

#include <algorithm>

#include <sodium.h>

#include "meshquill-dht/crypto.hpp"

namespace meshquill_dht::persistent {

namespace {

constexpr size_t MAX_RELAYS = 3;

const std::array<uint8_t, crypto_shorthash_KEYBYTES>& hash_key() {
  // The key is drawn on first use and then stays fixed for the process; if it changed, entries
  // already in the maps would hash to other buckets and could not be found.
  static const auto key = [] {
    std::array<uint8_t, crypto_shorthash_KEYBYTES> k{};
    crypto::random_bytes(k);
    return k;
  }();
  return key;
}

}  // namespace

std::string target_key(const Bytes32& target) {
  // sodium_bin2hex also writes a terminating zero, so 32 bytes need 65 characters; the last one is
  // removed again to leave 64.
  std::string out(target.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), target.data(), target.size());
  out.pop_back();
  return out;
}

std::chrono::nanoseconds age(Instant then, Instant now) {
  return now > then ? std::chrono::nanoseconds(now - then) : std::chrono::nanoseconds(0);
}

size_t keyed_hash(std::span<const uint8_t> bytes) noexcept {
  uint64_t out = 0;
  std::array<uint8_t, crypto_shorthash_BYTES> h{};
  crypto_shorthash(h.data(), bytes.data(), bytes.size(), hash_key().data());
  // The eight hash bytes are joined low byte first, which gives the same number on any byte order.
  for (size_t i = 0; i < sizeof out; ++i) out |= uint64_t(h[i]) << (8 * i);
  return size_t(out);
}

PeerRecord truncate_relays(PeerRecord record) {
  if (record.relay_addresses.size() > MAX_RELAYS) record.relay_addresses.resize(MAX_RELAYS);
  return record;
}

// --- RecordCache ---

void RecordCache::evict_oldest() {
  // Needs a non-empty `order_`. The key is looked up through the list's pointer before the map
  // entry that owns it is erased.
  auto it = entries_.find(*order_.front());
  order_.pop_front();
  bytes_ -= it->second.bytes.size();
  entries_.erase(it);
}

void RecordCache::put(const std::string& key, std::vector<uint8_t> bytes, Instant now) {
  // Room is made first, even when the key is present already.
  if (entries_.size() >= max_entries_ && !order_.empty()) evict_oldest();
  auto [it, added] = entries_.try_emplace(key);
  if (!added) {
    // A rewritten key gives up its old place and its old byte count here, so that it is counted
    // once and moves to the end as the newest.
    order_.erase(it->second.order);
    bytes_ -= it->second.bytes.size();
  }
  // The byte cap is applied after the insert. With a cap of 100 and two entries of 40, a new value
  // of 50 makes 130, and dropping the oldest leaves 90. The loop below stops at the new entry
  // itself, so a single value above the cap stays as the sole entry.
  bytes_ += bytes.size();
  it->second.bytes = std::move(bytes);
  it->second.stored_at = now;
  it->second.order = order_.insert(order_.end(), &it->first);
  while (bytes_ > max_bytes_ && order_.front() != &it->first) evict_oldest();
}

std::optional<std::vector<uint8_t>> RecordCache::get(const std::string& key, Instant now) const {
  auto it = entries_.find(key);
  // An entry exactly at the age limit is already absent here, whereas a server entry of exactly
  // that age still counts as fresh.
  if (it == entries_.end() || age(it->second.stored_at, now) >= max_age_) return std::nullopt;
  return it->second.bytes;
}

// --- AnnouncementStore ---

void AnnouncementStore::reindex(Map::iterator it) {
  Target& t = it->second;
  const std::string* key = &it->first;
  // The set is sorted by time and key, so the old pair can be removed only with the time it was
  // filed under. That time is kept in `indexed`, because the list has already changed by now.
  if (t.indexed) oldest_.erase({*t.indexed, key});
  t.indexed.reset();
  if (t.records.empty()) {
    empty_.insert(key);
    return;
  }
  empty_.erase(key);
  Instant oldest = t.records.front().stored_at;
  // The whole list is scanned because a renewed record keeps its place, so the front one need not
  // be the oldest.
  for (const auto& r : t.records) oldest = std::min(oldest, r.stored_at);
  t.indexed = oldest;
  oldest_.insert({oldest, key});
}

void AnnouncementStore::erase_target(Map::iterator it) {
  if (it->second.indexed) oldest_.erase({*it->second.indexed, &it->first});
  empty_.erase(&it->first);
  lists_.erase(it);
}

// The oldest record of one list: the smallest write time, the first in list order among equals.
void AnnouncementStore::drop_oldest(Map::iterator it) {
  // Leaves `oldest_` and `empty_` untouched, so the caller must follow with reindex or
  // erase_target.
  auto& records = it->second.records;
  if (records.empty()) return;
  auto victim = std::min_element(records.begin(), records.end(),
                                 [](const auto& a, const auto& b) { return a.stored_at < b.stored_at; });
  records.erase(victim);
  subtract(1);
}

void AnnouncementStore::insert(const std::string& target, const Bytes32& public_key, std::vector<uint8_t> value,
                               Instant now) {
  auto it = lists_.find(target);
  if (it != lists_.end()) {
    auto& records = it->second.records;
    auto same = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.public_key == public_key; });
    if (same != records.end()) {
      // A renewal replaces the value in place and adds no record, so neither cap is checked.
      same->value = std::move(value);
      same->stored_at = now;
      reindex(it);
      return;
    }
    if (records.size() >= max_per_target_) {
      drop_oldest(it);
      reindex(it);
    }
  }
  // Dropping a record from a full target above has already lowered the total, so such an insert
  // normally does not cost another target a record as well.
  if (total_ >= max_records_ && !oldest_.empty()) {
    auto victim = lists_.find(*oldest_.begin()->second);
    drop_oldest(victim);
    if (victim->second.records.empty()) {
      // The victim can be the very target being inserted into. Erasing it would leave `it`
      // dangling, so it is reset and the target is created anew below.
      if (victim == it) it = lists_.end();
      erase_target(victim);
    } else {
      reindex(victim);
    }
  }
  if (it == lists_.end()) {
    // Targets emptied by pruning stay listed, so their number needs a cap of its own; one of them
    // goes when a new target would pass it (there is always one then: the others hold records).
    if (lists_.size() >= max_records_ && !empty_.empty()) erase_target(lists_.find(**empty_.begin()));
    it = lists_.try_emplace(target).first;
  }
  it->second.records.push_back(AnnouncementRecord{std::move(value), now, public_key});
  ++total_;
  reindex(it);
}

void AnnouncementStore::remove(const std::string& target, const Bytes32& public_key) {
  auto it = lists_.find(target);
  if (it == lists_.end()) return;
  const size_t removed = std::erase_if(it->second.records, [&](const auto& r) { return r.public_key == public_key; });
  subtract(removed);
  // Unlike pruning in fresh_records, a removal that leaves the list empty drops the target too.
  if (it->second.records.empty()) erase_target(it);
  else reindex(it);
}

std::vector<AnnouncementRecord> AnnouncementStore::fresh_records(const std::string& target, Instant now) {
  auto it = lists_.find(target);
  if (it == lists_.end()) return {};
  const size_t removed =
      std::erase_if(it->second.records, [&](const auto& r) { return age(r.stored_at, now) >= record_ttl_; });
  subtract(removed);
  if (removed) reindex(it);
  return it->second.records;
}

const std::vector<AnnouncementRecord>* AnnouncementStore::list(const std::string& target) const {
  auto it = lists_.find(target);
  return it == lists_.end() ? nullptr : &it->second.records;
}

// --- ServerAnnouncements ---

bool ServerAnnouncements::fresh(const Stored& s, Instant now) const { return age(s.stored_at, now) <= max_age_; }

void ServerAnnouncements::erase(Map::iterator it) {
  // The list position is stored inside the map entry, so it has to be used before that entry is
  // erased.
  order_.erase(it->second.order);
  entries_.erase(it);
}

std::optional<ServerEntry> ServerAnnouncements::insert(const std::string& target, ServerEntry entry, Instant now) {
  // Stale entries sit at the front of the write order.
  while (!order_.empty()) {
    auto oldest = entries_.find(*order_.front());
    if (fresh(oldest->second, now)) break;
    erase(oldest);
  }
  // Stale entries are gone by now, so whatever is found under the target is fresh. It is erased
  // before the cap is checked, so replacing an entry in a full store does not push out another
  // one.
  std::optional<ServerEntry> replaced;
  if (auto it = entries_.find(target); it != entries_.end()) {
    replaced = std::move(it->second.entry);
    erase(it);
  }
  if (entries_.size() >= max_entries_ && !order_.empty()) erase(entries_.find(*order_.front()));
  auto it = entries_.try_emplace(target).first;
  it->second.entry = std::move(entry);
  it->second.stored_at = now;
  it->second.order = order_.insert(order_.end(), &it->first);
  return replaced;
}

void ServerAnnouncements::remove(const std::string& target) {
  if (auto it = entries_.find(target); it != entries_.end()) erase(it);
}

const ServerEntry* ServerAnnouncements::get(const std::string& target, Instant now) {
  auto it = entries_.find(target);
  if (it == entries_.end()) return nullptr;
  if (!fresh(it->second, now)) {
    erase(it);
    return nullptr;
  }
  // The pointer leads into the map and holds until this entry is erased or replaced.
  return &it->second.entry;
}

// --- NodeStores ---

NodeStores::NodeStores(const StoreLimits& l)
    : limits(l),
      servers(l.max_servers, l.server_max_age),
      announcements(l),
      bumps(l.max_cache_entries, l.cache_max_age, l.max_cache_bytes),
      refreshes(l.max_cache_entries, l.cache_max_age, l.max_cache_bytes),
      mutables(l.max_cache_entries, l.cache_max_age, l.max_cache_bytes),
      immutables(l.max_cache_entries, l.cache_max_age, l.max_cache_bytes) {}

StoreStats NodeStores::stats() const {
  return StoreStats{.records = announcements.total(),
                    .targets = announcements.targets(),
                    .mutables = mutables.size(),
                    .immutables = immutables.size(),
                    .servers = servers.size()};
}

}  // namespace meshquill_dht::persistent
