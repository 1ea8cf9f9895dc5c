#include <gtest/gtest.h>

#include "meshquill-dht/routing_table.hpp"

namespace {

using namespace meshquill_dht;

Bytes32 own() {
  Bytes32 id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(0x5a ^ i);
  return id;
}

// The own id with bit `bit` (0 = most significant) flipped, and `tail` in the last byte's low
// bits (below the flipped bit when it lies in the last byte).
Bytes32 flip(size_t bit, uint8_t tail = 0) {
  Bytes32 id = own();
  id[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
  if (bit / 8 < 31) id[31] ^= tail;
  return id;
}

RoutingNode node(const Bytes32& id, uint64_t tick = 1) {
  return {id, "10.0.0.1", 4000, tick, tick, tick, 0};
}

std::vector<Bytes32> ids(const std::vector<const RoutingNode*>& nodes) {
  std::vector<Bytes32> out;
  for (const auto* n : nodes) out.push_back(n->id);
  return out;
}

TEST(RoutingTable, BucketIndexCountsSharedLeadingBits) {
  const RoutingTable table(own());
  struct Case {
    Bytes32 id;
    size_t bucket;
  };
  Bytes32 last_bit = own();
  last_bit[31] ^= 1;
  const Case cases[] = {{flip(0), 0}, {flip(7), 7}, {flip(9), 9}, {flip(10), 10}, {flip(200), 200},
                        {flip(254), 254}, {own(), 255}, {last_bit, 255}};
  for (const auto& c : cases) EXPECT_EQ(table.bucket_index(c.id), c.bucket);
}

TEST(RoutingTable, FullBucketQueuesTheNewcomerAndReplacesKnownIds) {
  RoutingTable table(own());
  // 21 ids of bucket 3, added in descending order.
  for (int i = 20; i >= 0; --i) {
    const bool stored = table.add(node(flip(3, uint8_t(i))));
    EXPECT_EQ(stored, i > 0) << i;
  }
  EXPECT_EQ(table.size(), 20u);
  const auto& bucket = table.bucket(3);
  ASSERT_EQ(bucket.size(), 20u);
  EXPECT_TRUE(std::is_sorted(bucket.begin(), bucket.end(),
                             [](const RoutingNode& a, const RoutingNode& b) { return a.id < b.id; }));
  ASSERT_EQ(table.pending().size(), 1u);
  EXPECT_EQ(table.pending()[0].node.id, flip(3, 0));
  EXPECT_EQ(table.pending()[0].bucket, 3u);

  // A known id replaces its record whole, even in a full bucket.
  RoutingNode again = node(flip(3, 5), 9);
  again.down_hints = 2;
  EXPECT_TRUE(table.add(again));
  EXPECT_EQ(*table.get(flip(3, 5)), again);
  EXPECT_EQ(table.size(), 20u);
  EXPECT_EQ(table.pending().size(), 1u);

  table.get_mut(flip(3, 5))->seen = 42;
  EXPECT_EQ(table.get(flip(3, 5))->seen, 42u);
  EXPECT_EQ(table.get(flip(4)), nullptr);
}

TEST(RoutingTable, PendingListIsBoundedAndHoldsEachIdOnce) {
  RoutingTable table(own());
  for (int i = 1; i <= 20; ++i) table.add(node(flip(2, uint8_t(i))));
  // 70 newcomers for the full bucket.
  for (int i = 0; i < 70; ++i) {
    Bytes32 id = flip(2, uint8_t(100 + i));
    EXPECT_FALSE(table.add(node(id)));
  }
  ASSERT_EQ(table.pending().size(), RoutingTable::PENDING_LIMIT);
  // The oldest went first.
  EXPECT_EQ(table.pending().front().node.id, flip(2, uint8_t(100 + 70 - RoutingTable::PENDING_LIMIT)));

  // The same newcomer again moves to the back with its new record instead of a second entry.
  const Bytes32 repeat = table.pending().front().node.id;
  EXPECT_FALSE(table.add(node(repeat, 7)));
  EXPECT_EQ(table.pending().size(), RoutingTable::PENDING_LIMIT);
  EXPECT_EQ(table.pending().back().node, node(repeat, 7));
  EXPECT_EQ(std::count_if(table.pending().begin(), table.pending().end(),
                          [&](const auto& p) { return p.node.id == repeat; }),
            1);

  EXPECT_EQ(table.take_pending().size(), RoutingTable::PENDING_LIMIT);
  EXPECT_TRUE(table.pending().empty());
}

TEST(RoutingTable, ClosestWalksDownFromTheTargetBucketThenUp) {
  RoutingTable table(own());
  Bytes32 last_bit = own();
  last_bit[31] ^= 1;
  for (const auto& id : {flip(0, 2), flip(0, 1), flip(5), flip(9, 3), flip(9, 1), flip(40), last_bit})
    table.add(node(id));

  // Target in bucket 9: 9 (id order), 5, 0 (id order), then 40, 255.
  EXPECT_EQ(ids(table.closest(flip(9, 7), 100)),
            (std::vector<Bytes32>{flip(9, 1), flip(9, 3), flip(5), flip(0, 1), flip(0, 2), flip(40), last_bit}));
  // The own id starts at bucket 255 and walks down, each bucket once.
  EXPECT_EQ(ids(table.closest(own(), 100)),
            (std::vector<Bytes32>{last_bit, flip(40), flip(9, 1), flip(9, 3), flip(5), flip(0, 1), flip(0, 2)}));
  EXPECT_EQ(ids(table.closest(flip(9), 3)), (std::vector<Bytes32>{flip(9, 1), flip(9, 3), flip(5)}));
  EXPECT_TRUE(table.closest(flip(9), 0).empty());
}

TEST(RoutingTable, RemoveTakesTheNodeOutAndLeavesTheBucketReusable) {
  RoutingTable table(own());
  table.add(node(flip(6)));
  EXPECT_FALSE(table.remove(flip(7)));
  EXPECT_EQ(table.size(), 1u);
  const auto removed = table.remove(flip(6));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, flip(6));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(table.bucket(6).empty());
  EXPECT_TRUE(table.add(node(flip(6, 1))));
  EXPECT_EQ(table.size(), 1u);
}

TEST(RoutingTable, SetIdRefilesTheTable) {
  RoutingTable table(own());
  for (int i = 1; i <= 21; ++i) table.add(node(flip(4, uint8_t(i))));
  table.add(node(flip(0)));
  table.set_id(own());
  EXPECT_EQ(table.pending().size(), 1u);

  // New own id: the node equal to it is left out, the pending list is dropped, the others are
  // filed under the new id.
  const Bytes32 new_id = flip(0);
  table.set_id(new_id);
  EXPECT_EQ(table.id(), new_id);
  EXPECT_TRUE(table.pending().empty());
  EXPECT_EQ(table.get(new_id), nullptr);
  EXPECT_EQ(table.size(), 20u);
  for (const auto* n : table.closest(new_id, 100)) EXPECT_EQ(table.bucket_index(n->id), 0u);
  EXPECT_EQ(table.bucket(0).size(), 20u);
}

TEST(RoutingTable, SharedTableRunsUnderItsLock) {
  SharedRoutingTable shared(own());
  EXPECT_TRUE(shared.with([](RoutingTable& t) { return t.add(node(flip(1))); }));
  EXPECT_EQ(shared.own_id(), own());
  EXPECT_EQ(shared.with([](const RoutingTable& t) { return t.size(); }), 1u);
}

}  // namespace
