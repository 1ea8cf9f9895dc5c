// The record stores and the router as plain state machines: limits, evictions and ages, with
// time points handed in.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "meshquill-dht/peerdht/router.hpp"
#include "meshquill-dht/persistent/stores.hpp"

namespace {

using namespace meshquill_dht;
using namespace meshquill_dht::persistent;
using namespace std::chrono_literals;

// The tests state their times as offsets from this point, so an age is simply the difference of
// two offsets and nothing has to wait.
const Instant kT0 = Instant{} + 1000h;

// Spreads the low 24 bits of n over the first three bytes, lowest first: 300 gives 0x2C, 0x01,
// 0x00. Numbers below 2^24 therefore give different keys, and the fixed last byte keeps key 0 from
// being all zeros.
Bytes32 key_n(unsigned n) {
  Bytes32 k{};
  k[0] = uint8_t(n);
  k[1] = uint8_t(n >> 8);
  k[2] = uint8_t(n >> 16);
  k[31] = 0xAA;
  return k;
}

// Two bytes, low one first, so values stay distinct only up to 65535. The byte counts in the cache
// tests do not use this helper.
std::vector<uint8_t> bytes_n(unsigned n) { return {uint8_t(n), uint8_t(n >> 8)}; }

// 32 bytes give 64 digits. The byte 0x01 checks that a leading zero is kept, and the end "00f0"
// comes from byte 30, which is zero, and byte 31.
TEST(PersistentKeys, TargetKeyIsLowercaseHexInByteOrder) {
  Bytes32 t{};
  t[0] = 0xAB;
  t[1] = 0x01;
  t[31] = 0xF0;
  const std::string k = target_key(t);
  EXPECT_EQ(k.size(), 64u);
  EXPECT_EQ(k.substr(0, 4), "ab01");
  EXPECT_EQ(k.substr(60), "00f0");
}

// A record is identified by its target and public key together. Three inserts with two different
// keys therefore leave two records.
TEST(AnnouncementStoreTest, SecondAnnouncementBySameKeyReplacesValueAndTime) {
  AnnouncementStore store(StoreLimits{});
  const std::string t = target_key(key_n(1));
  store.insert(t, key_n(100), bytes_n(1), kT0);
  store.insert(t, key_n(101), bytes_n(2), kT0 + 1s);
  store.insert(t, key_n(100), bytes_n(3), kT0 + 2s);
  EXPECT_EQ(store.total(), 2u);
  const auto* list = store.list(t);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  // The replaced record keeps its place.
  EXPECT_EQ((*list)[0].public_key, key_n(100));
  EXPECT_EQ((*list)[0].value, bytes_n(3));
  EXPECT_EQ((*list)[0].stored_at, kT0 + 2s);
}

// With the default limits a target holds 20 records. Keys 100 to 119 fill it at 0 to 19 s, and
// renewing key 100 at 30 s leaves key 101, stored at 1 s, as the oldest. Key 200 then pushes out
// 101 and not 100, although 100 still stands first in the list: age decides, not position.
TEST(AnnouncementStoreTest, TwentyFirstKeyUnderOneTargetEvictsThatTargetsOldest) {
  AnnouncementStore store(StoreLimits{});
  const std::string t = target_key(key_n(1));
  for (unsigned i = 0; i < 20; ++i) store.insert(t, key_n(100 + i), bytes_n(i), kT0 + std::chrono::seconds(i));
  // Record 0 renewed: record 1 is now the oldest.
  store.insert(t, key_n(100), bytes_n(0), kT0 + 30s);
  // Renewing a key under a full target evicts nothing, because no record is added.
  EXPECT_EQ(store.total(), 20u);
  store.insert(t, key_n(200), bytes_n(99), kT0 + 31s);
  EXPECT_EQ(store.total(), 20u);
  const auto* list = store.list(t);
  ASSERT_EQ(list->size(), 20u);
  for (const auto& r : *list) EXPECT_NE(r.public_key, key_n(101));
  EXPECT_EQ(list->back().public_key, key_n(200));
}

// The limit here covers all targets together. The times are mixed across targets, so taking the
// oldest of the first target, or of the one being written, would give a different result.
TEST(AnnouncementStoreTest, FullStoreEvictsTheGloballyOldestRecordFirst) {
  StoreLimits limits;
  limits.max_records = 6;
  AnnouncementStore store(limits);
  // Three targets of two records; the oldest record of all is under target 2.
  store.insert(target_key(key_n(1)), key_n(10), bytes_n(1), kT0 + 5s);
  store.insert(target_key(key_n(1)), key_n(11), bytes_n(1), kT0 + 6s);
  store.insert(target_key(key_n(2)), key_n(20), bytes_n(1), kT0 + 1s);
  store.insert(target_key(key_n(2)), key_n(21), bytes_n(1), kT0 + 7s);
  store.insert(target_key(key_n(3)), key_n(30), bytes_n(1), kT0 + 3s);
  store.insert(target_key(key_n(3)), key_n(31), bytes_n(1), kT0 + 8s);
  ASSERT_EQ(store.total(), 6u);

  store.insert(target_key(key_n(4)), key_n(40), bytes_n(1), kT0 + 9s);
  EXPECT_EQ(store.total(), 6u);
  // The seventh record pushes out key 20, stored at 1 s, and leaves only key 21 under target 2.
  ASSERT_EQ(store.list(target_key(key_n(2)))->size(), 1u);
  EXPECT_EQ(store.list(target_key(key_n(2)))->front().public_key, key_n(21));

  // Next the record of 3 s, then that of 5 s.
  store.insert(target_key(key_n(5)), key_n(50), bytes_n(1), kT0 + 10s);
  // Key 30 went, stored at 3 s. The next insert takes key 10, stored at 5 s, so the eviction keeps
  // following age from target to target.
  EXPECT_EQ(store.list(target_key(key_n(3)))->size(), 1u);
  store.insert(target_key(key_n(6)), key_n(60), bytes_n(1), kT0 + 11s);
  EXPECT_EQ(store.list(target_key(key_n(1)))->size(), 1u);
  EXPECT_EQ(store.total(), 6u);
}

TEST(AnnouncementStoreTest, EvictionThatEmptiesATargetRemovesIt) {
  StoreLimits limits;
  limits.max_records = 2;
  AnnouncementStore store(limits);
  store.insert(target_key(key_n(1)), key_n(10), bytes_n(1), kT0);
  store.insert(target_key(key_n(2)), key_n(20), bytes_n(1), kT0 + 1s);
  store.insert(target_key(key_n(3)), key_n(30), bytes_n(1), kT0 + 2s);
  // A null list means that the target itself is gone, not that it is empty. Eviction must clear
  // it, or the number of targets would grow past the number of records.
  EXPECT_EQ(store.list(target_key(key_n(1))), nullptr);
  EXPECT_EQ(store.targets(), 2u);
  EXPECT_EQ(store.total(), 2u);
}

TEST(AnnouncementStoreTest, RemoveDeletesOnlyThatKeyAndTheLastRecordDeletesTheTarget) {
  AnnouncementStore store(StoreLimits{});
  const std::string t = target_key(key_n(1));
  store.insert(t, key_n(10), bytes_n(1), kT0);
  store.insert(t, key_n(11), bytes_n(2), kT0);
  // A key not stored under this target, and on the next line a target that is not stored at all:
  // both calls must leave the total unchanged.
  store.remove(t, key_n(99));
  store.remove(target_key(key_n(9)), key_n(10));
  EXPECT_EQ(store.total(), 2u);
  store.remove(t, key_n(10));
  EXPECT_EQ(store.total(), 1u);
  EXPECT_EQ(store.list(t)->front().public_key, key_n(11));
  store.remove(t, key_n(11));
  EXPECT_EQ(store.total(), 0u);
  // Removing the last record takes the target with it, as eviction does. Pruning by age, tested
  // below, does not.
  EXPECT_EQ(store.list(t), nullptr);
  EXPECT_EQ(store.targets(), 0u);
}

TEST(AnnouncementStoreTest, FreshRecordsPrunesAtTheAgeLimitAndKeepsTheEmptyTarget) {
  AnnouncementStore store(StoreLimits{});
  const std::string t = target_key(key_n(1));
  store.insert(t, key_n(10), bytes_n(1), kT0);
  store.insert(t, key_n(11), bytes_n(2), kT0 + 1s);
  // The call removes what it finds too old, so it changes the store as well as reading it. Age
  // 1200 s already counts as too old here, while the router still accepts an entry at that age.
  auto fresh = store.fresh_records(t, kT0 + 1200s);
  ASSERT_EQ(fresh.size(), 1u);  // 1200 s old goes, 1199 s old stays
  EXPECT_EQ(fresh[0].public_key, key_n(11));
  EXPECT_EQ(store.total(), 1u);
  EXPECT_TRUE(store.fresh_records(t, kT0 + 1201s).empty());
  EXPECT_EQ(store.total(), 0u);
  // The target stays with an empty list after pruning, so total and targets can differ, and
  // callers of list must expect an empty list as well as a null one.
  EXPECT_EQ(store.targets(), 1u);
  ASSERT_NE(store.list(t), nullptr);
  EXPECT_TRUE(store.fresh_records(target_key(key_n(2)), kT0).empty());
}

TEST(AnnouncementStoreTest, TargetsEmptiedByPruningCannotPileUpWithoutBound) {
  StoreLimits limits;
  limits.max_records = 4;
  AnnouncementStore store(limits);
  Instant t = kT0;
  for (unsigned round = 0; round < 10; ++round) {
    // Each round uses four targets not used before: round 2 takes keys 8 to 11. After pruning they
    // remain as empty targets, so ten rounds would leave 40 if inserting did not clear old ones
    // away.
    for (unsigned i = 0; i < 4; ++i) store.insert(target_key(key_n(round * 4 + i)), key_n(7), bytes_n(1), t);
    // 1300 s is past the age limit, so the lookups that follow prune all four records of the
    // round.
    t += 1300s;
    for (unsigned i = 0; i < 4; ++i) store.fresh_records(target_key(key_n(round * 4 + i)), t);
    EXPECT_LE(store.targets(), 4u) << "round " << round;
  }
  EXPECT_EQ(store.total(), 0u);
}

// The arguments are the greatest number of entries and the age limit. An entry is returned at 1199
// s but no longer at 1200 s, and an expired one keeps its place until a put pushes it out.
TEST(RecordCacheTest, EntryIsReturnedBelowTheAgeLimitOnly) {
  RecordCache cache(10, 1200s);
  cache.put("a", bytes_n(1), kT0);
  EXPECT_EQ(cache.get("a", kT0 + 1199s), bytes_n(1));
  EXPECT_EQ(cache.get("a", kT0 + 1200s), std::nullopt);
  EXPECT_EQ(cache.size(), 1u);  // a get never removes
  EXPECT_EQ(cache.get("b", kT0), std::nullopt);
}

// A put into a full cache first drops the oldest entry and only then writes, without asking
// whether the key is already there. Rewriting a key can therefore shrink the cache, as the second
// rewrite shows.
TEST(RecordCacheTest, FullCacheEvictsTheOldestFirstEvenForAKeyAlreadyPresent) {
  RecordCache cache(3, 1200s);
  cache.put("a", bytes_n(1), kT0);
  cache.put("b", bytes_n(2), kT0 + 1s);
  cache.put("c", bytes_n(3), kT0 + 2s);
  // Here the oldest entry is a itself, so dropping it and writing it again keeps the size at 3.
  cache.put("a", bytes_n(4), kT0 + 3s);  // a rewritten: b is now the oldest
  EXPECT_EQ(cache.size(), 3u);
  cache.put("c", bytes_n(5), kT0 + 4s);  // full: b goes, although c is present
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get("b", kT0 + 4s), std::nullopt);
  EXPECT_EQ(cache.get("a", kT0 + 4s), bytes_n(4));
  EXPECT_EQ(cache.get("c", kT0 + 4s), bytes_n(5));
}

// The third argument caps the bytes at 10. Three values of 4 bytes make 12, so a goes and 8
// remain. A value of 20 bytes pushes out b and c and is still stored, so the cap can be exceeded
// by a single entry.
TEST(RecordCacheTest, BytesPastTheCapPushOutTheOldestEntries) {
  RecordCache cache(100, 1200s, 10);
  cache.put("a", std::vector<uint8_t>(4, 1), kT0);
  cache.put("b", std::vector<uint8_t>(4, 2), kT0 + 1s);
  cache.put("c", std::vector<uint8_t>(4, 3), kT0 + 2s);
  EXPECT_EQ(cache.get("a", kT0 + 2s), std::nullopt);
  EXPECT_EQ(cache.bytes(), 8u);
  cache.put("d", std::vector<uint8_t>(20, 4), kT0 + 3s);  // alone over the cap: kept alone
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.bytes(), 20u);
}

// Unlike the cache above, this store still returns an entry at exactly 1200 s, and a get that
// finds a stale entry removes it.
TEST(ServerAnnouncementsTest, EntriesAreFreshUpTo1200sAndBoundedByTheirCap) {
  ServerAnnouncements servers(2, 1200s);
  const ServerEntry e{"1.2.3.4", 5, bytes_n(1)};
  servers.insert("a", e, kT0);
  EXPECT_NE(servers.get("a", kT0 + 1200s), nullptr);
  EXPECT_EQ(servers.get("a", kT0 + 1200s + 1ns), nullptr);
  EXPECT_EQ(servers.size(), 0u);  // the stale entry went

  servers.insert("a", e, kT0);
  servers.insert("b", e, kT0 + 1s);
  // Replacing hands back the previous entry and renews the time. That makes b the oldest write,
  // although a was first put in before it.
  const auto replaced = servers.insert("a", ServerEntry{"5.6.7.8", 9, bytes_n(2)}, kT0 + 2s);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->host, "1.2.3.4");
  servers.insert("c", e, kT0 + 3s);  // at the cap: b, the oldest write, goes
  EXPECT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers.get("b", kT0 + 3s), nullptr);
  EXPECT_EQ(servers.get("a", kT0 + 3s)->host, "5.6.7.8");
  servers.remove("a");
  // Removing an unknown key does nothing, so one entry, c, is left.
  servers.remove("zz");
  EXPECT_EQ(servers.size(), 1u);
}

// --- router ---

using meshquill_dht::peerdht::Router;
using meshquill_dht::peerdht::RouterEntry;
namespace router = meshquill_dht::peerdht::router;

// Freshness includes the limit: an age of 1200 s passes, and one nanosecond more fails. The lookup
// works on the table behind the lock, so the guard must be held while it runs, and a stale
// announced entry is erased by the lookup itself.
TEST(RouterTest, AnnouncedEntryIsFreshAtExactly1200sAndStaleOneNanosecondLater) {
  Router r;
  const Ipv4Peer relay{"10.0.0.1", 4000};
  router::learn_announcer(r, key_n(1), relay, kT0);
  auto g = r.lock();
  auto fresh = router::get_fresh(g.table(), key_n(1), kT0 + 1200s);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->relay, relay);
  EXPECT_FALSE(fresh->local);
  EXPECT_FALSE(router::get_fresh(g.table(), key_n(1), kT0 + 1200s + 1ns).has_value());
  EXPECT_EQ(g.table().size(), 0u);  // dropped once stale
}

// Being local outweighs both rules for announced entries. The entry is still returned after 50
// hours, and a later announcer changes neither its missing relay nor its time.
TEST(RouterTest, LocalEntryStaysAndIsNotReplacedByAnAnnouncer) {
  Router r;
  router::insert_local(r, key_n(1), kT0);
  router::learn_announcer(r, key_n(1), {"10.0.0.1", 4000}, kT0 + 10s);
  auto g = r.lock();
  auto entry = router::get_fresh(g.table(), key_n(1), kT0 + 50h);
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->local);
  EXPECT_EQ(entry->relay, std::nullopt);
  EXPECT_EQ(entry->inserted_at, kT0);
}

TEST(RouterTest, LaterAnnouncerWinsAndRestartsTheAge) {
  Router r;
  router::learn_announcer(r, key_n(1), {"10.0.0.1", 4000}, kT0);
  router::learn_announcer(r, key_n(1), {"10.0.0.2", 4001}, kT0 + 1000s);
  // A stale entry is replaced too.
  router::learn_announcer(r, key_n(2), {"10.0.0.3", 1}, kT0);
  router::learn_announcer(r, key_n(2), {"10.0.0.4", 2}, kT0 + 1300s);
  auto g = r.lock();
  // At 2100 s the second announcement is 1100 s old and still fresh. Counted from the first one
  // the age would be 2100 s and the lookup would find nothing.
  auto entry = router::get_fresh(g.table(), key_n(1), kT0 + 2100s);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->relay, (Ipv4Peer{"10.0.0.2", 4001}));
  EXPECT_EQ(router::get_fresh(g.table(), key_n(2), kT0 + 1300s)->relay, (Ipv4Peer{"10.0.0.4", 2}));
}

// The cap of 2 counts announced entries only. The third announcer pushes out key 1, the oldest of
// them, so two announced entries and the local one make 3, although the local entry is older than
// all of them.
TEST(RouterTest, CapDropsTheOldestAnnouncedEntryButNoLocalOne) {
  Router r(2);
  router::insert_local(r, key_n(9), kT0);
  router::learn_announcer(r, key_n(1), {"10.0.0.1", 1}, kT0 + 1s);
  router::learn_announcer(r, key_n(2), {"10.0.0.2", 2}, kT0 + 2s);
  router::learn_announcer(r, key_n(3), {"10.0.0.3", 3}, kT0 + 3s);
  auto g = r.lock();
  EXPECT_EQ(g.table().size(), 3u);
  EXPECT_FALSE(router::get_fresh(g.table(), key_n(1), kT0 + 3s).has_value());
  EXPECT_TRUE(router::get_fresh(g.table(), key_n(2), kT0 + 3s).has_value());
  EXPECT_TRUE(router::get_fresh(g.table(), key_n(9), kT0 + 3s).has_value());
}

TEST(RouterTest, RemoveTwiceOrUnknownChangesNothingAndPoisonedRouterIsLeftAlone) {
  Router r;
  router::insert_local(r, key_n(1), kT0);
  router::remove(r, key_n(1));
  router::remove(r, key_n(1));
  router::remove(r, key_n(2));
  EXPECT_EQ(r.lock().table().size(), 0u);

  router::insert_local(r, key_n(3), kT0);
  try {
    // The guard is destroyed while the exception unwinds, and that marks the router as poisoned.
    // The catch outside lets the test go on with it.
    auto g = r.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // A poisoned router can still be locked and its state read. It is the router functions that
  // refuse to change it.
  EXPECT_TRUE(r.lock().poisoned());
  router::remove(r, key_n(3));
  router::learn_announcer(r, key_n(4), {"10.0.0.1", 1}, kT0);
  router::insert_local(r, key_n(5), kT0);
  // Only key 3 is left: the remove did not take it out, and neither the announcer for key 4 nor
  // the local key 5 was added.
  EXPECT_EQ(r.lock().table().size(), 1u);
}

}  // namespace
