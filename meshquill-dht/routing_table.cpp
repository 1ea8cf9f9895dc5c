/*
 * Keeps every bucket sorted by id, so get_mut, add and remove find their place with one binary
 * search. Bucket numbers depend on id_, which is why set_id has to empty and refill all buckets.
 * size_ counts filed nodes and leaves pending ones out.
 */
#include "meshquill-dht/routing_table.hpp"

#include <algorithm>
#include <bit>

namespace meshquill_dht::routing_table {

namespace {

auto find_in(std::vector<RoutingNode>& bucket, const Bytes32& id) {
  return std::lower_bound(bucket.begin(), bucket.end(), id,
                          [](const RoutingNode& n, const Bytes32& key) { return n.id < key; });
}

}  // namespace

size_t RoutingTable::bucket_index(const Bytes32& id) const noexcept {
  for (size_t p = 0; p < id.size(); ++p) {
    const auto diff = static_cast<uint8_t>(id[p] ^ id_[p]);
    // Eight bits for each equal byte, plus the leading zeros of the first XOR that is not zero: a
    // first difference in byte 2 with XOR 0x10 gives 8 * 2 + 3 = 19.
    if (diff != 0) return 8 * p + size_t(std::countl_zero(diff));
  }
  return BUCKETS - 1;
}

std::vector<const RoutingNode*> RoutingTable::closest(const Bytes32& target, size_t count) const {
  std::vector<const RoutingNode*> out;
  out.reserve(std::min(count, size_));
  if (count == 0) return out;
  auto take = [&](size_t b) {
    for (const auto& n : buckets_[b]) {
      out.push_back(&n);
      if (out.size() == count) return true;
    }
    return false;
  };
  const size_t start = bucket_index(target);
  // The test comes before the decrement, so the body sees start down to 0 and the unsigned index
  // never wraps inside it.
  for (size_t b = start + 1; b-- > 0;)
    if (take(b)) return out;
  for (size_t b = start + 1; b < BUCKETS; ++b)
    if (take(b)) return out;
  return out;
}

const RoutingNode* RoutingTable::get(const Bytes32& id) const noexcept {
  return const_cast<RoutingTable*>(this)->get_mut(id);
}

RoutingNode* RoutingTable::get_mut(const Bytes32& id) noexcept {
  auto& bucket = buckets_[bucket_index(id)];
  const auto it = find_in(bucket, id);
  return it != bucket.end() && it->id == id ? &*it : nullptr;
}

bool RoutingTable::add(RoutingNode node) {
  const size_t b = bucket_index(node.id);
  auto& bucket = buckets_[b];
  const auto it = find_in(bucket, node.id);
  if (it != bucket.end() && it->id == node.id) {
    *it = std::move(node);
    return true;
  }
  if (bucket.size() < K) {
    bucket.insert(it, std::move(node));
    ++size_;
    return true;
  }
  // Removing the older entry first keeps one entry per id, and refreshing a node in a full list
  // evicts no other.
  std::erase_if(pending_, [&](const PendingNode& p) { return p.node.id == node.id; });
  if (pending_.size() >= PENDING_LIMIT) pending_.erase(pending_.begin());
  pending_.push_back({std::move(node), b});
  return false;
}

std::optional<RoutingNode> RoutingTable::remove(const Bytes32& id) {
  auto& bucket = buckets_[bucket_index(id)];
  const auto it = find_in(bucket, id);
  if (it == bucket.end() || it->id != id) return std::nullopt;
  RoutingNode node = std::move(*it);
  bucket.erase(it);
  --size_;
  return node;
}

void RoutingTable::set_id(const Bytes32& new_id) {
  if (new_id == id_) return;
  std::vector<RoutingNode> all;
  all.reserve(size_);
  for (auto& bucket : buckets_) {
    for (auto& n : bucket) all.push_back(std::move(n));
    bucket.clear();
  }
  id_ = new_id;
  size_ = 0;
  // Cleared before the refill, because add may queue nodes again.
  pending_.clear();
  for (auto& n : all)
    if (n.id != new_id) add(std::move(n));
}

}  // namespace meshquill_dht::routing_table
