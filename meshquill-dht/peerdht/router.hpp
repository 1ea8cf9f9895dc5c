#pragma once
// The router of listening servers: per target, where a PEER_HANDSHAKE or PEER_HOLEPUNCH request
// goes. An entry is either a server listening on this node (local, kept until it is removed) or
// the address from which the target's server last announced itself here (fresh for 1200 s,
// dropped once stale). Announced entries are capped; beyond the cap the oldest one goes.
//
// One Router per node, shared by the request dispatcher and the code that starts and stops
// servers; everything sits behind its lock, which no holder keeps across a wait. A holder that
// fails while holding the lock leaves it poisoned: later holders see that and leave the table be.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "meshquill-dht/compact_encoding.hpp"
#include "rt/clock.hpp"

namespace meshquill_dht::peerdht {

struct RouterEntry {
  std::optional<Ipv4Peer> relay;  // absent for a local server
  rt::TimePoint inserted_at{};
  bool local = false;
  friend bool operator==(const RouterEntry&, const RouterEntry&) = default;
};

// The map behind the lock.
class RouterTable {
 public:
  static constexpr std::chrono::seconds MAX_AGE{1200};
  static constexpr size_t MAX_ANNOUNCED = 65536;

  explicit RouterTable(size_t max_announced = MAX_ANNOUNCED, std::chrono::nanoseconds max_age = MAX_AGE)
      : max_announced_(max_announced), max_age_(max_age) {}

  // A local entry whatever its age; an announced entry while fresh (at most max_age old); else
  // none, and a stale entry is dropped.
  std::optional<RouterEntry> get_fresh(const Bytes32& target, rt::TimePoint now);
  // Replaces any entry of the target whole. Before an announced entry goes in, stale ones are
  // dropped and, at the cap, the oldest announced one.
  void insert(const Bytes32& target, RouterEntry entry);
  void remove(const Bytes32& target);

  size_t size() const noexcept { return entries_.size(); }
  bool fresh(const RouterEntry& entry, rt::TimePoint now) const;

 private:
  struct KeyHash {
    size_t operator()(const Bytes32& key) const noexcept;
  };
  struct Stored {
    RouterEntry entry;
    std::optional<std::list<const Bytes32*>::iterator> order;  // announced entries only
  };
  using Map = std::unordered_map<Bytes32, Stored, KeyHash>;
  void erase(Map::iterator it);

  size_t max_announced_;
  std::chrono::nanoseconds max_age_;
  Map entries_;
  std::list<const Bytes32*> announced_;  // announced entries, oldest insert first
};

class Router {
 public:
  explicit Router(size_t max_announced = RouterTable::MAX_ANNOUNCED,
                  std::chrono::nanoseconds max_age = RouterTable::MAX_AGE)
      : table_(max_announced, max_age) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The lock held. A guard left by an escaping exception poisons the router.
  class Guard {
   public:
    explicit Guard(Router& r) : router_(r), lock_(r.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) router_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool poisoned() const noexcept { return router_.poisoned_; }
    // Marks the lock broken, for a holder that gives up half way without an exception.
    void poison() noexcept { router_.poisoned_ = true; }
    RouterTable& table() noexcept { return router_.table_; }

   private:
    Router& router_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  RouterTable table_;
};

namespace router {

// Called with the lock held, as the table's own operations.
inline std::optional<RouterEntry> get_fresh(RouterTable& table, const Bytes32& target, rt::TimePoint now) {
  return table.get_fresh(target, now);
}
inline void insert(RouterTable& table, const Bytes32& target, RouterEntry entry) {
  table.insert(target, std::move(entry));
}
// Takes the lock itself; a poisoned router is left unchanged.
void remove(Router& router, const Bytes32& target);

// A server starts listening on this node: its local entry (skipped on a poisoned router).
void insert_local(Router& router, const Bytes32& target, rt::TimePoint now);
// A valid self-announcement arrived from `from`: it becomes the target's relay unless a local
// server holds the target (skipped on a poisoned router).
void learn_announcer(Router& router, const Bytes32& target, const Ipv4Peer& from, rt::TimePoint now);

}  // namespace router
}  // namespace meshquill_dht::peerdht
