#pragma once
// The DHT nodes that this node knows, filed in 256 buckets by the number of leading bits their id
// shares with the own id. Plain state: every operation runs under the caller's lock
// (SharedRoutingTable) and none of them blocks or sends anything.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "meshquill-dht/compact_encoding.hpp"

namespace meshquill_dht::routing_table {

// One known node. The tick fields count node ticks (one every 5 s).
struct RoutingNode {
  Bytes32 id{};
  std::string host;  // dotted IPv4
  uint16_t port = 0;
  uint64_t added = 0;   // tick at which the entry was made
  uint64_t seen = 0;    // tick of the last message received from the node
  uint64_t pinged = 0;  // tick of the last contact or check ping
  uint32_t down_hints = 0;

  friend bool operator==(const RoutingNode&, const RoutingNode&) = default;
};

// A node that arrived while its bucket was full, with the bucket it belongs to.
struct PendingNode {
  RoutingNode node;
  size_t bucket = 0;

  friend bool operator==(const PendingNode&, const PendingNode&) = default;
};

class RoutingTable {
 public:
  static constexpr size_t BUCKETS = 256;
  static constexpr size_t K = 20;
  // Newcomers waiting for an eviction decision. Before the node has bootstrapped nothing drains
  // the list, so every message from a node behind a full bucket would otherwise add to it.
  static constexpr size_t PENDING_LIMIT = 64;

  explicit RoutingTable(const Bytes32& own_id) : id_(own_id) {}

  const Bytes32& id() const noexcept { return id_; }
  size_t size() const noexcept { return size_; }
  size_t k() const noexcept { return K; }

  // Leading bits that `id` shares with the own id, 0 to 255 (an equal id and one differing only
  // in the very last bit both give 255).
  size_t bucket_index(const Bytes32& id) const noexcept;

  // At most `count` nodes: bucket_index(target) and the buckets below it, downwards, then the
  // buckets above it, upwards; each bucket in ascending id order. Not sorted by distance.
  // The pointers stay valid until the table changes.
  std::vector<const RoutingNode*> closest(const Bytes32& target, size_t count) const;

  const RoutingNode* get(const Bytes32& id) const noexcept;
  RoutingNode* get_mut(const Bytes32& id) noexcept;

  // True when the node was stored (inserted, or an entry with its id replaced whole); false when
  // its bucket is full and it was queued in the pending list instead. A node already pending is
  // moved to the back with its new fields; past PENDING_LIMIT the oldest pending entry goes.
  bool add(RoutingNode node);

  std::optional<RoutingNode> remove(const Bytes32& id);

  // Re-files every node under a new own id (in bucket order, then id order) and drops the pending
  // list; a node whose id equals the new id is left out. Nothing happens for the current id.
  void set_id(const Bytes32& new_id);

  const std::vector<RoutingNode>& bucket(size_t index) const { return buckets_.at(index); }
  const std::vector<PendingNode>& pending() const noexcept { return pending_; }
  // Hands the pending list over, leaving it empty.
  std::vector<PendingNode> take_pending() noexcept { return std::exchange(pending_, {}); }

 private:
  Bytes32 id_;
  std::array<std::vector<RoutingNode>, BUCKETS> buckets_;
  std::vector<PendingNode> pending_;
  size_t size_ = 0;
};

// The table as the node shares it with its handles and queries: reached only under its mutex,
// held for one short step and never across a send or a wait.
class SharedRoutingTable {
 public:
  explicit SharedRoutingTable(const Bytes32& own_id) : table_(own_id) {}

  // Runs f(RoutingTable&) under the lock and returns what it returns (copies, never references
  // into the table: they would outlive the lock).
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(table_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(std::as_const(table_));
  }

  Bytes32 own_id() const {
    return with([](const RoutingTable& t) { return t.id(); });
  }

 private:
  mutable std::mutex mutex_;
  RoutingTable table_;
};

}  // namespace meshquill_dht::routing_table

namespace meshquill_dht {
using routing_table::RoutingNode;
using routing_table::RoutingTable;
using routing_table::SharedRoutingTable;
}  // namespace meshquill_dht
