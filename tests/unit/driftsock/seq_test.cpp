#include "driftsock/native/stream/seq.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "driftsock/native/packet_buf.hpp"
#include "driftsock/native/stream/ring.hpp"

namespace {

using namespace driftsock::native;
using namespace driftsock::native::stream;

// A seeded xorshift: draw(n) is a number below n.
struct Draw {
  std::uint32_t x;
  std::uint32_t operator()(std::uint32_t n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x % n;
  }
};

TEST(Seq, WrappingComparison) {
  EXPECT_TRUE(seq_after(1, 0));
  EXPECT_TRUE(seq_after(0, 0xFFFFFFFFu));
  EXPECT_FALSE(seq_after(0, 0));
  EXPECT_TRUE(seq_before(0x7FFFFFFFu, 0xFFFFFFFFu));
  EXPECT_FALSE(seq_after(0x80000000u, 0));  // exactly half way round is not after
  EXPECT_EQ(seq_diff(3, 0xFFFFFFFEu), 5);
}

TEST(SeqMap, OrdersAcrossTheWrapAndDrainsBefore) {
  SeqMap<int> m;
  const std::uint32_t start = 0xFFFFFFFCu;
  for (std::uint32_t i = 0; i < 8; ++i) m.try_emplace(start + i, int(i));
  std::vector<std::uint32_t> order;
  for (auto [seq, v] : m) order.push_back(seq);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{0xFFFFFFFCu, 0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1, 2, 3}));
  EXPECT_EQ(m.first_seq(), 0xFFFFFFFCu);
  EXPECT_EQ(m.last_seq(), 3u);

  std::vector<int> drained;
  m.drain_before(1, [&](std::uint32_t, int&& v) { drained.push_back(v); });
  EXPECT_EQ(drained, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(m.first_seq(), 1u);
  ASSERT_NE(m.find(2), nullptr);
  EXPECT_EQ(*m.find(2), 6);
  EXPECT_EQ(m.take(2), 6);
  EXPECT_FALSE(m.contains(2));
  EXPECT_EQ(m.replace(3, 30), 7);
  EXPECT_EQ(*m.find(3), 30);
}

TEST(SeqMap, KeepsOrderOverManyWraps) {
  // A sliding window of 64 numbers moved over 2^33 positions in big strides.
  SeqMap<std::uint32_t> m;
  std::uint32_t base = 0;
  for (int round = 0; round < 20; ++round) {
    for (std::uint32_t i = 0; i < 64; ++i) m.try_emplace(base + i, base + i);
    std::uint32_t expect = base;
    for (auto [seq, v] : m) {
      EXPECT_EQ(seq, expect);
      ++expect;
    }
    m.drain_before(base + 64, [](std::uint32_t, std::uint32_t&&) {});
    EXPECT_TRUE(m.empty());
    base += 0x6F000000u;  // less than half the ring per step
  }
}

TEST(SeqRing, MatchesTheOrderedMapAndSetUnderRandomUse) {
  // The same operations on the ring and on the ordered map (and on the ring set and the ordered
  // set), from a start just before the wrap: packets added at the front, some resent in place,
  // selectively removed, and retired in order.
  SeqRing<int> ring;
  SeqMap<int> map;
  SeqRingSet rset;
  SeqSet oset;
  Draw draw{12345};
  std::uint32_t next = 0xFFFFFF00u, acked = next;
  for (int step = 0; step < 20000; ++step) {
    switch (draw(6)) {
      case 0:
      case 1:
        ring.replace(next, step);
        map.replace(next, step);
        ASSERT_EQ(rset.insert(next), oset.insert(next));
        ++next;
        break;
      case 2: {
        const std::uint32_t at = acked + draw(next - acked + 1);
        ASSERT_EQ(ring.replace(at, -step), map.replace(at, -step));
        break;
      }
      case 3: {
        const std::uint32_t at = acked + draw(next - acked + 1);
        ASSERT_EQ(ring.take(at), map.take(at));
        ASSERT_EQ(rset.erase(at), oset.erase(at));
        break;
      }
      case 4: {
        acked += draw(std::min<std::uint32_t>(next - acked, 40) + 1);
        std::vector<std::pair<std::uint32_t, int>> a, b;
        ring.drain_before(acked, [&](std::uint32_t q, int&& v) { a.emplace_back(q, v); });
        map.drain_before(acked, [&](std::uint32_t q, int&& v) { b.emplace_back(q, v); });
        ASSERT_EQ(a, b);
        rset.erase_before(acked);
        oset.erase_before(acked);
        break;
      }
      default: {
        const std::uint32_t at = acked + draw(next - acked + 1);
        auto r = ring.upper_bound(at);
        auto m = map.upper_bound(at);
        ASSERT_EQ(r == ring.end(), m == map.end());
        if (r != ring.end()) ASSERT_EQ(r.seq(), m.seq());
        std::vector<std::uint32_t> in_r, in_o;
        rset.for_range(at, at + 50, [&](std::uint32_t q) { in_r.push_back(q); });
        oset.for_range(at, at + 50, [&](std::uint32_t q) { in_o.push_back(q); });
        ASSERT_EQ(in_r, in_o);
      }
    }
    ASSERT_EQ(ring.size(), map.size());
    ASSERT_EQ(ring.first_seq(), map.first_seq());
    ASSERT_EQ(ring.last_seq(), map.last_seq());
    ASSERT_EQ(rset.size(), oset.size());
    ASSERT_EQ(rset.first(), oset.first());
  }
  std::vector<std::pair<std::uint32_t, int>> a, b;
  for (auto [q, v] : ring) a.emplace_back(q, v);
  for (auto [q, v] : map) b.emplace_back(q, v);
  EXPECT_EQ(a, b);
  ring.clear();
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.begin(), ring.end());
}

TEST(SendOrder, MatchesAnOrderedSetUnderRandomUse) {
  // The send-order index against a plain ordered set with the same order, from a start just
  // before the sequence wrap: sends in order (several in one instant), resends at a later
  // instant, removals from the front, from the middle and while walking (as loss detection
  // does), and re-adding a removed entry in place.
  using T = int;  // an instant: any ordered value will do
  using V = std::pair<T, std::uint32_t>;
  auto less = [](const V& a, const V& b) { return a.first != b.first ? a.first < b.first : seq_before(a.second, b.second); };
  SendOrder<T> order;
  std::set<V, decltype(less)> model(less);
  Draw draw{777};
  std::uint32_t next = 0xFFFFFFF0u;
  T now = 0;
  auto pick = [&]() -> std::optional<V> {
    if (model.empty()) return std::nullopt;
    auto it = model.begin();
    std::advance(it, draw(static_cast<std::uint32_t>(model.size())));
    return *it;
  };
  std::vector<V> removed;
  for (int step = 0; step < 20000; ++step) {
    switch (draw(8)) {
      case 0:
      case 1:
      case 2: {
        now += static_cast<T>(draw(2));
        const V v{now, next++};
        ASSERT_EQ(order.insert(v.first, v.second), model.insert(v).second);
        break;
      }
      case 3: {  // a resend: out at a later instant, possibly older than packets in that instant
        if (auto v = pick()) {
          ASSERT_TRUE(order.erase(v->first, v->second));
          model.erase(*v);
          now += static_cast<T>(draw(2));
          ASSERT_EQ(order.insert(now, v->second), model.insert({now, v->second}).second);
        }
        break;
      }
      case 4: {  // the front, as cumulative acknowledgements take it
        for (std::uint32_t n = draw(6); n > 0 && !model.empty(); --n) {
          const V v = *model.begin();
          ASSERT_TRUE(order.erase(v.first, v.second));
          model.erase(model.begin());
          removed.push_back(v);
        }
        break;
      }
      case 5: {  // the middle, as selective acknowledgements take it
        if (auto v = pick()) {
          ASSERT_TRUE(order.erase(v->first, v->second));
          model.erase(*v);
          removed.push_back(*v);
          ASSERT_FALSE(order.erase(v->first, v->second));
          ASSERT_FALSE(order.contains(v->first, v->second));
        }
        break;
      }
      case 6: {  // a walk that removes every third entry before a point
        const T until = now - static_cast<T>(draw(4));
        int i = 0;
        auto m = model.begin();
        for (auto it = order.begin(); it != order.end() && it->first < until;) {
          ASSERT_TRUE(m != model.end());
          ASSERT_EQ(*it, *m);
          if (++i % 3 == 0) {
            it = order.erase(it);
            m = model.erase(m);
          } else {
            ++it;
            ++m;
          }
        }
        break;
      }
      default: {  // a removed entry comes back in its old place
        if (!removed.empty()) {
          const V v = removed[draw(static_cast<std::uint32_t>(removed.size()))];
          ASSERT_EQ(order.insert(v.first, v.second), model.insert(v).second);
          ASSERT_TRUE(order.contains(v.first, v.second));
        }
        if (removed.size() > 64) removed.erase(removed.begin(), removed.begin() + 32);
      }
    }
    ASSERT_EQ(order.size(), model.size());
    ASSERT_EQ(order.empty(), model.empty());
    if (step % 97 == 0) {
      std::vector<V> a(order.begin(), order.end());
      std::vector<V> b(model.begin(), model.end());
      ASSERT_EQ(a, b);
    }
  }
  order.clear();
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(order.begin() == order.end());
  EXPECT_TRUE(order.insert(5, 1));
  EXPECT_FALSE(order.insert(5, 1));
  EXPECT_TRUE(order.contains(5, 1));
}

TEST(SeqSet, RangesAndEraseBefore) {
  SeqSet s;
  for (std::uint32_t n : {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u, 5u}) s.insert(n);
  std::vector<std::uint32_t> in;
  s.for_range(0xFFFFFFFFu, 2, [&](std::uint32_t n) { in.push_back(n); });
  EXPECT_EQ(in, (std::vector<std::uint32_t>{0xFFFFFFFFu, 0, 1}));
  s.erase_before(1);
  EXPECT_EQ(s.first(), 1u);
  EXPECT_EQ(s.size(), 2u);
}

TEST(Ring, FifoWithGrowthAndIndexing) {
  Ring<int> r;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) r.push_back(i);
    EXPECT_EQ(r[39], 39);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(r.pop_front(), i);
    EXPECT_TRUE(r.empty());
  }
}

TEST(PacketBuf, EditsKeepTheBytesAroundThem) {
  const std::uint8_t src[] = {1, 2, 3, 4, 5};
  PacketBuf b = PacketBuf::copy_of(src);
  b.insert_zeros(2, 3);
  EXPECT_EQ(std::vector<std::uint8_t>(b.data(), b.data() + b.size()), (std::vector<std::uint8_t>{1, 2, 0, 0, 0, 3, 4, 5}));
  b.erase(2, 3);
  EXPECT_EQ(std::vector<std::uint8_t>(b.data(), b.data() + b.size()), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  b.erase(4, 100);
  EXPECT_EQ(b.size(), 4u);
  PacketBuf big(70000);
  EXPECT_EQ(big.size(), 70000u);
  PacketBuf c = b.clone();
  EXPECT_EQ(c.size(), 4u);
  EXPECT_NE(c.data(), b.data());
}

TEST(PacketBuf, SteadyStateReusesPooledBlocks) {
  std::vector<PacketBuf> live;
  for (int i = 0; i < 256; ++i) live.emplace_back(1200);
  live.clear();
  const std::size_t fresh = PacketBuf::fresh_blocks();
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 256; ++i) live.emplace_back(1200);
    live.clear();
  }
  EXPECT_EQ(PacketBuf::fresh_blocks(), fresh);
}

}  // namespace
