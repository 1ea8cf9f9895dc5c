#pragma once
// The stores behind the peer services of one DHT node: the announcements that peers leave here,
// the entries of servers that announced themselves, and four bounded caches. One task owns them
// (the request dispatcher) and lends them to one handler at a time, so nothing here locks.
//
// Every store is bounded, since remote peers fill them all: beyond its cap the oldest entry goes.
// Time is always handed in (`now`, monotonic); nothing here reads a clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "meshquill-dht/compact_encoding/announce_record.hpp"
#include "meshquill-dht/compact_encoding.hpp"
#include "rt/clock.hpp"

namespace meshquill_dht::persistent {

using Instant = rt::TimePoint;
using std::chrono::seconds;

struct StoreLimits {
  uint64_t max_records = 65536;             // announcement records, all targets together
  uint64_t max_records_per_target = 20;     // announcement records under one target
  uint64_t max_cache_entries = 65536;       // entries of each RecordCache
  uint64_t max_cache_bytes = 64ull << 20;   // value bytes of each RecordCache
  std::chrono::nanoseconds record_ttl = seconds(1200);   // announcement records are pruned at this age
  std::chrono::nanoseconds cache_max_age = seconds(1200); // cache entries are not returned from this age
  uint64_t max_servers = 65536;             // self-announced server entries
  std::chrono::nanoseconds server_max_age = seconds(1200);  // server entries are fresh up to this age
};

// The map key of a 32-byte target: 64 lowercase hexadecimal digits in byte order.
std::string target_key(const Bytes32& target);

// now - then, or zero when the clock reads earlier.
std::chrono::nanoseconds age(Instant then, Instant now);

// Hashing for the maps that peers fill: SipHash with a key drawn once per process from the secure
// random source, so that a peer cannot choose keys that all land in one bucket.
size_t keyed_hash(std::span<const uint8_t> bytes) noexcept;
struct KeyHash {
  size_t operator()(const std::string& key) const noexcept {
    return keyed_hash({reinterpret_cast<const uint8_t*>(key.data()), key.size()});
  }
};

// Keeps the first three relay addresses and drops the rest.
PeerRecord truncate_relays(PeerRecord record);

// Byte values under text keys, stored with their write time. A get returns entries younger than
// `max_age` and never removes or refreshes anything; a put into a full cache first drops the
// entry written longest ago. Values can be as large as a datagram, so the bytes held have a cap
// too: past it the oldest entries go until the new one fits.
class RecordCache {
 public:
  RecordCache(uint64_t max_entries, std::chrono::nanoseconds max_age, uint64_t max_bytes = UINT64_MAX)
      : max_entries_(max_entries), max_age_(max_age), max_bytes_(max_bytes) {}

  void put(const std::string& key, std::vector<uint8_t> bytes, Instant now);
  std::optional<std::vector<uint8_t>> get(const std::string& key, Instant now) const;
  size_t size() const noexcept { return entries_.size(); }
  uint64_t bytes() const noexcept { return bytes_; }

 private:
  void evict_oldest();

  struct Entry {
    std::vector<uint8_t> bytes;
    Instant stored_at{};
    std::list<const std::string*>::iterator order;  // place in `order_`
  };
  uint64_t max_entries_;
  std::chrono::nanoseconds max_age_;
  uint64_t max_bytes_;
  uint64_t bytes_ = 0;
  std::unordered_map<std::string, Entry, KeyHash> entries_;
  // Keys by write time, oldest first: the monotonic clock makes the write order the time order.
  std::list<const std::string*> order_;
};

struct AnnouncementRecord {
  std::vector<uint8_t> value;  // an encoded PeerRecord with at most three relays
  Instant stored_at{};
  Bytes32 public_key{};
};

// Announcements per target, each list in the order of first insert, at most one record per key.
class AnnouncementStore {
 public:
  explicit AnnouncementStore(const StoreLimits& limits)
      : max_records_(limits.max_records),
        max_per_target_(limits.max_records_per_target),
        record_ttl_(limits.record_ttl) {}

  void insert(const std::string& target, const Bytes32& public_key, std::vector<uint8_t> value, Instant now);
  void remove(const std::string& target, const Bytes32& public_key);
  // Prunes the target's records that have reached the record age limit and returns the rest (an
  // empty list for an unknown target). The target stays, even with an empty list.
  std::vector<AnnouncementRecord> fresh_records(const std::string& target, Instant now);

  uint64_t total() const noexcept { return total_; }
  size_t targets() const noexcept { return lists_.size(); }
  // The target's list as it is now (tests and diagnostics); null when the target is absent.
  const std::vector<AnnouncementRecord>* list(const std::string& target) const;

 private:
  struct Target {
    std::vector<AnnouncementRecord> records;
    std::optional<Instant> indexed;  // its oldest record's time as `oldest_` knows it
  };
  using Map = std::unordered_map<std::string, Target, KeyHash>;

  void drop_oldest(Map::iterator it);
  void subtract(uint64_t n) noexcept { total_ = n > total_ ? 0 : total_ - n; }
  // Brings the target's entries in `oldest_` and `empty_` up to date after its list changed.
  void reindex(Map::iterator it);
  void erase_target(Map::iterator it);

  uint64_t max_records_;
  uint64_t max_per_target_;
  std::chrono::nanoseconds record_ttl_;
  uint64_t total_ = 0;
  Map lists_;
  // Non-empty targets by their oldest record, so the store-wide eviction finds its victim at once.
  std::set<std::pair<Instant, const std::string*>> oldest_;
  // Targets whose list pruning emptied; the first to go when the number of targets is at its cap.
  std::unordered_set<const std::string*> empty_;
};

// A server that announced itself here: where the announcement came from and its record.
struct ServerEntry {
  std::string host;
  uint16_t port = 0;
  std::vector<uint8_t> peer;  // an encoded PeerRecord with at most three relays
};

// Self-announced servers by target. An entry is fresh up to `max_age` after its write; stale
// entries are treated as absent and dropped; beyond `max_entries` the oldest entry goes.
class ServerAnnouncements {
 public:
  ServerAnnouncements(uint64_t max_entries, std::chrono::nanoseconds max_age)
      : max_entries_(max_entries), max_age_(max_age) {}

  // Returns the entry it replaced, if that one was still fresh.
  std::optional<ServerEntry> insert(const std::string& target, ServerEntry entry, Instant now);
  void remove(const std::string& target);
  // The fresh entry of the target; a stale one is dropped here.
  const ServerEntry* get(const std::string& target, Instant now);
  size_t size() const noexcept { return entries_.size(); }

 private:
  struct Stored {
    ServerEntry entry;
    Instant stored_at{};
    std::list<const std::string*>::iterator order;
  };
  using Map = std::unordered_map<std::string, Stored, KeyHash>;
  bool fresh(const Stored& s, Instant now) const;
  void erase(Map::iterator it);

  uint64_t max_entries_;
  std::chrono::nanoseconds max_age_;
  Map entries_;
  std::list<const std::string*> order_;  // oldest write first
};

// Counts of what a node holds, in this order; expired entries not yet dropped still count.
struct StoreStats {
  uint64_t records = 0;
  uint64_t targets = 0;
  uint64_t mutables = 0;
  uint64_t immutables = 0;
  uint64_t servers = 0;
  friend bool operator==(const StoreStats&, const StoreStats&) = default;
};

struct NodeStores {
  explicit NodeStores(const StoreLimits& limits = {});

  StoreLimits limits;
  ServerAnnouncements servers;
  AnnouncementStore announcements;
  RecordCache bumps;       // target key -> compact uint of the last non-zero bump
  RecordCache refreshes;   // refresh token's key -> encoded PeerRecord (relays cut to three)
  RecordCache mutables;    // target key -> encoded MutableRecord
  RecordCache immutables;  // target key -> value bytes

  StoreStats stats() const;
};

}  // namespace meshquill_dht::persistent
