#pragma once
// Transport sequence numbers are 32-bit and wrap; a is after b when a - b, read as a signed
// 32-bit number, is positive. The ordered containers below key their entries by the distance
// from a moving 64-bit reference rather than by the raw number, so that their order stays right
// across the wrap (as long as the live entries lie within 2^31 of each other, which the windows
// guarantee). Node memory comes from a per-container pool, so inserting and erasing packets in
// steady state does not touch the heap.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <memory_resource>
#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace driftsock::native::stream {

constexpr bool seq_after(std::uint32_t a, std::uint32_t b) noexcept {
  return static_cast<std::int32_t>(a - b) > 0;
}
constexpr bool seq_before(std::uint32_t a, std::uint32_t b) noexcept {
  return static_cast<std::int32_t>(a - b) < 0;
}
constexpr bool seq_at_or_after(std::uint32_t a, std::uint32_t b) noexcept { return !seq_before(a, b); }
constexpr bool seq_at_or_before(std::uint32_t a, std::uint32_t b) noexcept { return !seq_after(a, b); }
// Signed distance a - b.
constexpr std::int32_t seq_diff(std::uint32_t a, std::uint32_t b) noexcept {
  return static_cast<std::int32_t>(a - b);
}

namespace detail {

// Maps 32-bit sequence numbers onto a 64-bit line around a reference that follows the inserts.
class SeqLine {
 public:
  std::uint64_t key(std::uint32_t seq) const noexcept {
    return ref_ + static_cast<std::uint64_t>(static_cast<std::int64_t>(seq_diff(seq, static_cast<std::uint32_t>(ref_))));
  }
  void follow(std::uint64_t k) noexcept { ref_ = k; }
  void reset() noexcept { ref_ = kStart; }

 private:
  static constexpr std::uint64_t kStart = std::uint64_t{1} << 62;
  std::uint64_t ref_ = kStart;
};

inline std::unique_ptr<std::pmr::unsynchronized_pool_resource> make_pool() {
  return std::make_unique<std::pmr::unsynchronized_pool_resource>();
}

}  // namespace detail

// Ordered map from sequence number to V in wrapping sequence order.
template <class V>
class SeqMap {
  using Map = std::pmr::map<std::uint64_t, V>;

 public:
  class iterator {
   public:
    iterator() = default;
    explicit iterator(typename Map::iterator it) : it_(it) {}
    std::pair<std::uint32_t, V&> operator*() const { return {static_cast<std::uint32_t>(it_->first), it_->second}; }
    std::uint32_t seq() const noexcept { return static_cast<std::uint32_t>(it_->first); }
    V& value() const noexcept { return it_->second; }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    iterator& operator--() {
      --it_;
      return *this;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    friend class SeqMap;
    typename Map::iterator it_;
  };

  SeqMap() : pool_(detail::make_pool()), map_(pool_.get()) {}
  SeqMap(SeqMap&&) noexcept = default;
  SeqMap& operator=(SeqMap&&) noexcept = default;

  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  void clear() noexcept {
    map_.clear();
    line_.reset();
  }

  iterator begin() { return iterator(map_.begin()); }
  iterator end() { return iterator(map_.end()); }
  // First entry at or after seq.
  iterator lower_bound(std::uint32_t seq) { return iterator(map_.lower_bound(line_.key(seq))); }
  // First entry after seq.
  iterator upper_bound(std::uint32_t seq) { return iterator(map_.upper_bound(line_.key(seq))); }
  iterator find_it(std::uint32_t seq) { return iterator(map_.find(line_.key(seq))); }

  V* find(std::uint32_t seq) {
    auto it = map_.find(line_.key(seq));
    return it == map_.end() ? nullptr : &it->second;
  }
  const V* find(std::uint32_t seq) const {
    auto it = map_.find(line_.key(seq));
    return it == map_.end() ? nullptr : &it->second;
  }
  bool contains(std::uint32_t seq) const { return map_.contains(line_.key(seq)); }

  // Inserts when absent; returns the entry and whether it was inserted.
  template <class... A>
  std::pair<V*, bool> try_emplace(std::uint32_t seq, A&&... a) {
    std::uint64_t k = line_.key(seq);
    auto [it, inserted] = map_.try_emplace(k, std::forward<A>(a)...);
    line_.follow(k);
    return {&it->second, inserted};
  }
  // Inserts or replaces; returns the replaced value, if any.
  std::optional<V> replace(std::uint32_t seq, V v) {
    std::uint64_t k = line_.key(seq);
    line_.follow(k);
    auto it = map_.find(k);
    if (it == map_.end()) {
      map_.emplace(k, std::move(v));
      return std::nullopt;
    }
    std::optional<V> old(std::move(it->second));
    it->second = std::move(v);
    return old;
  }
  // Removes the entry and returns its value.
  std::optional<V> take(std::uint32_t seq) {
    auto it = map_.find(line_.key(seq));
    if (it == map_.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    map_.erase(it);
    return v;
  }
  bool erase(std::uint32_t seq) { return map_.erase(line_.key(seq)) > 0; }
  iterator erase(iterator it) { return iterator(map_.erase(it.it_)); }

  std::optional<std::uint32_t> first_seq() const {
    if (map_.empty()) return std::nullopt;
    return static_cast<std::uint32_t>(map_.begin()->first);
  }
  std::optional<std::uint32_t> last_seq() const {
    if (map_.empty()) return std::nullopt;
    return static_cast<std::uint32_t>(map_.rbegin()->first);
  }

  // Removes every entry before seq, in ascending order, handing each to f(seq, V&&).
  template <class F>
  void drain_before(std::uint32_t seq, F&& f) {
    std::uint64_t k = line_.key(seq);
    auto it = map_.begin();
    while (it != map_.end() && it->first < k) {
      f(static_cast<std::uint32_t>(it->first), std::move(it->second));
      it = map_.erase(it);
    }
  }

 private:
  std::unique_ptr<std::pmr::unsynchronized_pool_resource> pool_;
  Map map_;
  detail::SeqLine line_;
};

// Map from sequence number to V for numbers that lie close together (the packets in flight): a
// ring of slots indexed by the number itself, so that finding, adding and retiring an entry costs
// no search and, once the ring has grown to the window, no allocation. Iteration runs in wrapping
// order from the lowest number held. The span from the lowest to the highest number held decides
// the ring's size, so callers keep it within the windows.
template <class V>
class SeqRing {
 public:
  class iterator {
   public:
    iterator() = default;
    iterator(SeqRing* r, std::uint32_t off) : r_(r), off_(off) {}
    std::pair<std::uint32_t, V&> operator*() const { return {seq(), value()}; }
    std::uint32_t seq() const noexcept { return r_->base_ + off_; }
    V& value() const noexcept { return *r_->slot(seq()); }
    iterator& operator++() {
      ++off_;
      r_->skip_empty(off_);
      return *this;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.off_ == b.off_; }

   private:
    SeqRing* r_ = nullptr;
    std::uint32_t off_ = 0;  // distance from the lowest number held
  };

  SeqRing() = default;
  SeqRing(SeqRing&& o) noexcept
      : slots_(std::move(o.slots_)),
        cap_(std::exchange(o.cap_, 0)),
        base_(std::exchange(o.base_, 0)),
        span_(std::exchange(o.span_, 0)),
        count_(std::exchange(o.count_, 0)) {}
  SeqRing& operator=(SeqRing&& o) noexcept {
    if (this != &o) {
      slots_ = std::move(o.slots_);
      cap_ = std::exchange(o.cap_, 0);
      base_ = std::exchange(o.base_, 0);
      span_ = std::exchange(o.span_, 0);
      count_ = std::exchange(o.count_, 0);
    }
    return *this;
  }
  SeqRing(const SeqRing&) = delete;
  SeqRing& operator=(const SeqRing&) = delete;

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // Drops every entry; the slots stay for the next ones.
  void clear() noexcept {
    for (std::uint32_t i = 0; i < span_; ++i) slot(base_ + i).reset();
    span_ = 0;
    count_ = 0;
  }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, span_); }
  // First entry at or after seq.
  iterator lower_bound(std::uint32_t seq) {
    const std::int32_t d = seq_diff(seq, base_);
    if (count_ == 0 || d <= 0) return begin();
    if (static_cast<std::uint32_t>(d) >= span_) return end();
    std::uint32_t off = static_cast<std::uint32_t>(d);
    skip_empty(off);
    return iterator(this, off);
  }
  // First entry after seq.
  iterator upper_bound(std::uint32_t seq) { return lower_bound(seq + 1); }

  V* find(std::uint32_t seq) noexcept {
    if (!holds(seq)) return nullptr;
    auto& o = slot(seq);
    return o ? &*o : nullptr;
  }
  const V* find(std::uint32_t seq) const noexcept { return const_cast<SeqRing*>(this)->find(seq); }
  bool contains(std::uint32_t seq) const noexcept { return find(seq) != nullptr; }

  // Inserts when absent; returns the entry and whether it was inserted.
  template <class... A>
  std::pair<V*, bool> try_emplace(std::uint32_t seq, A&&... a) {
    if (V* v = find(seq)) return {v, false};
    make_room(seq);
    auto& o = slot(seq);
    o.emplace(std::forward<A>(a)...);
    ++count_;
    return {&*o, true};
  }
  // Inserts or replaces; returns the replaced value, if any.
  std::optional<V> replace(std::uint32_t seq, V v) {
    if (V* old = find(seq)) {
      std::optional<V> out(std::move(*old));
      *old = std::move(v);
      return out;
    }
    try_emplace(seq, std::move(v));
    return std::nullopt;
  }
  // Removes the entry and returns its value.
  std::optional<V> take(std::uint32_t seq) {
    V* v = find(seq);
    if (v == nullptr) return std::nullopt;
    std::optional<V> out(std::move(*v));
    remove(seq);
    return out;
  }
  bool erase(std::uint32_t seq) {
    if (find(seq) == nullptr) return false;
    remove(seq);
    return true;
  }

  std::optional<std::uint32_t> first_seq() const noexcept {
    if (count_ == 0) return std::nullopt;
    return base_;
  }
  std::optional<std::uint32_t> last_seq() const noexcept {
    if (count_ == 0) return std::nullopt;
    return base_ + span_ - 1;
  }

  // Removes every entry before seq, in ascending order, handing each to f(seq, V&&).
  template <class F>
  void drain_before(std::uint32_t seq, F&& f) {
    while (count_ != 0 && seq_before(base_, seq)) {
      auto& o = slot(base_);
      const std::uint32_t at = base_;
      f(at, std::move(*o));
      remove(at);
    }
  }

 private:
  std::optional<V>& slot(std::uint32_t seq) const noexcept { return slots_[seq & (cap_ - 1)]; }
  bool holds(std::uint32_t seq) const noexcept {
    return count_ != 0 && static_cast<std::uint32_t>(seq - base_) < span_;
  }
  void skip_empty(std::uint32_t& off) const noexcept {
    while (off < span_ && !slot(base_ + off)) ++off;
  }

  // Widens the held span to cover seq, growing the ring when the span outgrows it.
  void make_room(std::uint32_t seq) {
    std::uint32_t base = base_, span = span_;
    if (count_ == 0) {
      base = seq;
      span = 1;
    } else if (seq_before(seq, base_)) {
      span = span_ + (base_ - seq);
      base = seq;
    } else {
      span = std::max(span_, seq - base_ + 1);
    }
    if (span > cap_) grow(span);
    base_ = base;
    span_ = span;
  }
  void grow(std::uint32_t need) {
    std::size_t cap = cap_ ? cap_ : 16;
    while (cap < need) cap *= 2;
    std::unique_ptr<std::optional<V>[]> fresh(new std::optional<V>[cap]);
    for (std::uint32_t i = 0; i < span_ && count_ != 0; ++i) {
      auto& o = slot(base_ + i);
      if (o) fresh[(base_ + i) & (cap - 1)].emplace(std::move(*o));
    }
    slots_ = std::move(fresh);
    cap_ = cap;
  }
  void remove(std::uint32_t seq) noexcept {
    slot(seq).reset();
    if (--count_ == 0) {
      span_ = 0;
      return;
    }
    while (!slot(base_)) {
      ++base_;
      --span_;
    }
    while (!slot(base_ + span_ - 1)) --span_;
  }

  std::unique_ptr<std::optional<V>[]> slots_;
  std::size_t cap_ = 0;  // power of two
  std::uint32_t base_ = 0;
  std::uint32_t span_ = 0;
  std::size_t count_ = 0;
};

// Ordered set of sequence numbers in wrapping order.
class SeqSet {
  using Set = std::pmr::set<std::uint64_t>;

 public:
  class iterator {
   public:
    iterator() = default;
    explicit iterator(Set::const_iterator it) : it_(it) {}
    std::uint32_t operator*() const { return static_cast<std::uint32_t>(*it_); }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    friend class SeqSet;
    Set::const_iterator it_;
  };

  SeqSet() : pool_(detail::make_pool()), set_(pool_.get()) {}
  SeqSet(SeqSet&&) noexcept = default;
  SeqSet& operator=(SeqSet&&) noexcept = default;

  std::size_t size() const noexcept { return set_.size(); }
  bool empty() const noexcept { return set_.empty(); }
  void clear() noexcept {
    set_.clear();
    line_.reset();
  }
  iterator begin() const { return iterator(set_.begin()); }
  iterator end() const { return iterator(set_.end()); }
  iterator lower_bound(std::uint32_t seq) const { return iterator(set_.lower_bound(line_.key(seq))); }
  iterator erase(iterator it) { return iterator(set_.erase(it.it_)); }

  bool insert(std::uint32_t seq) {
    std::uint64_t k = line_.key(seq);
    line_.follow(k);
    return set_.insert(k).second;
  }
  bool erase(std::uint32_t seq) { return set_.erase(line_.key(seq)) > 0; }
  bool contains(std::uint32_t seq) const { return set_.contains(line_.key(seq)); }
  std::optional<std::uint32_t> first() const {
    if (set_.empty()) return std::nullopt;
    return static_cast<std::uint32_t>(*set_.begin());
  }
  // Removes every number before seq.
  void erase_before(std::uint32_t seq) { set_.erase(set_.begin(), set_.lower_bound(line_.key(seq))); }
  // Numbers in [start, end), ascending, handed to f(seq); f must not modify the set.
  template <class F>
  void for_range(std::uint32_t start, std::uint32_t end, F&& f) const {
    auto it = set_.lower_bound(line_.key(start));
    std::uint64_t stop = line_.key(end);
    for (; it != set_.end() && *it < stop; ++it) f(static_cast<std::uint32_t>(*it));
  }

 private:
  std::unique_ptr<std::pmr::unsynchronized_pool_resource> pool_;
  Set set_;
  detail::SeqLine line_;
};

// Set of sequence numbers that lie close together, on a SeqRing: adding and removing a number
// cost no search. Iteration runs in wrapping order from the lowest number held.
class SeqRingSet {
  struct Mark {};

 public:
  class iterator {
   public:
    iterator() = default;
    explicit iterator(SeqRing<Mark>::iterator it) : it_(it) {}
    std::uint32_t operator*() const { return it_.seq(); }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    SeqRing<Mark>::iterator it_;
  };

  std::size_t size() const noexcept { return ring_.size(); }
  bool empty() const noexcept { return ring_.empty(); }
  void clear() noexcept { ring_.clear(); }
  iterator begin() const { return iterator(ring().begin()); }
  iterator end() const { return iterator(ring().end()); }

  bool insert(std::uint32_t seq) { return ring_.try_emplace(seq).second; }
  bool erase(std::uint32_t seq) { return ring_.erase(seq); }
  bool contains(std::uint32_t seq) const noexcept { return ring_.contains(seq); }
  std::optional<std::uint32_t> first() const noexcept { return ring_.first_seq(); }
  // Removes every number before seq.
  void erase_before(std::uint32_t seq) {
    ring_.drain_before(seq, [](std::uint32_t, Mark&&) {});
  }
  // Numbers in [start, end), ascending, handed to f(seq); f must not modify the set.
  template <class F>
  void for_range(std::uint32_t start, std::uint32_t end, F&& f) const {
    for (auto it = ring().lower_bound(start); it != ring().end() && seq_before(it.seq(), end); ++it) f(it.seq());
  }

 private:
  // Iteration does not change the ring; its iterators are simply not const-qualified.
  SeqRing<Mark>& ring() const noexcept { return const_cast<SeqRing<Mark>&>(ring_); }
  SeqRing<Mark> ring_;
};

// The send-order index: (send instant, sequence number), oldest first; equal instants are
// ordered by wrapping sequence order.
//
// Packets go out in this order almost always, and leave it mostly from the front (cumulative
// acknowledgements), so the index is a sorted ring: an insert past the last entry is an append,
// an erase marks its entry dead and the dead entries at the front are dropped. Lookups are binary
// searches over the ring, dead entries included (they keep their place in the order). Only an
// insert before the last entry shifts entries, and a full ring first squeezes out its dead ones.
// Positions are absolute (64-bit), so dropping entries at the front moves no iterator.
template <class Instant>
class SendOrder {
 public:
  using value_type = std::pair<Instant, std::uint32_t>;

 private:
  struct Entry {
    value_type v;
    bool live = false;
  };
  static bool less(const value_type& a, const value_type& b) noexcept {
    if (a.first != b.first) return a.first < b.first;
    return seq_before(a.second, b.second);
  }

 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SendOrder::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    iterator() = default;
    const value_type& operator*() const noexcept { return o_->at(pos_).v; }
    const value_type* operator->() const noexcept { return &o_->at(pos_).v; }
    iterator& operator++() noexcept {
      pos_ = o_->next_live(pos_ + 1);
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const iterator& b) const noexcept { return pos_ == b.pos_; }

   private:
    friend class SendOrder;
    iterator(const SendOrder* o, std::uint64_t pos) : o_(o), pos_(pos) {}
    const SendOrder* o_ = nullptr;
    std::uint64_t pos_ = 0;
  };

  SendOrder() = default;
  SendOrder(SendOrder&&) noexcept = default;
  SendOrder& operator=(SendOrder&&) noexcept = default;

  std::size_t size() const noexcept { return live_; }
  bool empty() const noexcept { return live_ == 0; }
  void clear() noexcept {
    head_ = tail_ = 0;
    live_ = 0;
  }
  iterator begin() const { return iterator(this, head_); }  // the front entry is always live
  iterator end() const { return iterator(this, tail_); }
  iterator erase(iterator it) {
    kill(it.pos_);
    return iterator(this, next_live(it.pos_ + 1));
  }
  bool insert(Instant t, std::uint32_t seq) {
    const value_type v{t, seq};
    if (head_ == tail_ || less(at(tail_ - 1).v, v)) {
      make_room();
      at(tail_++) = Entry{v, true};
      ++live_;
      return true;
    }
    std::uint64_t pos = lower_bound(v);
    if (pos != tail_ && !less(v, at(pos).v)) {  // the same entry: alive already, or revived
      if (at(pos).live) return false;
      at(pos).live = true;
      ++live_;
      return true;
    }
    if (make_room()) pos = lower_bound(v);
    for (std::uint64_t i = tail_; i > pos; --i) at(i) = std::move(at(i - 1));
    ++tail_;
    at(pos) = Entry{v, true};
    ++live_;
    return true;
  }
  bool erase(Instant t, std::uint32_t seq) {
    const value_type v{t, seq};
    std::uint64_t pos = head_;
    if (head_ == tail_ || at(pos).v != v) {
      pos = lower_bound(v);
      if (pos == tail_ || less(v, at(pos).v)) return false;
    }
    if (!at(pos).live) return false;
    kill(pos);
    return true;
  }
  bool contains(Instant t, std::uint32_t seq) const {
    const value_type v{t, seq};
    const std::uint64_t pos = lower_bound(v);
    return pos != tail_ && !less(v, at(pos).v) && at(pos).live;
  }

 private:
  Entry& at(std::uint64_t pos) noexcept { return ring_[pos & (ring_.size() - 1)]; }
  const Entry& at(std::uint64_t pos) const noexcept { return ring_[pos & (ring_.size() - 1)]; }

  // The first live position at or after pos; the end when none (the end may have moved back).
  std::uint64_t next_live(std::uint64_t pos) const noexcept {
    if (pos < head_) pos = head_;
    while (pos < tail_ && !at(pos).live) ++pos;
    return std::min(pos, tail_);
  }

  // The first position whose entry is not before v.
  std::uint64_t lower_bound(const value_type& v) const noexcept {
    std::uint64_t lo = head_, hi = tail_;
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (less(at(mid).v, v)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  void kill(std::uint64_t pos) noexcept {
    at(pos).live = false;
    --live_;
    while (head_ != tail_ && !at(head_).live) ++head_;
    while (head_ != tail_ && !at(tail_ - 1).live) --tail_;
    if (head_ == tail_) head_ = tail_ = 0;
  }

  // Makes room for one more entry; true when the entries moved (positions changed).
  bool make_room() {
    const std::size_t used = static_cast<std::size_t>(tail_ - head_);
    if (used < ring_.size()) return false;
    // Mostly dead entries: squeezed out in place of a larger ring.
    const std::size_t cap = live_ * 2 < ring_.size() ? ring_.size() : std::max<std::size_t>(16, ring_.size() * 2);
    std::vector<Entry> fresh(cap);
    std::uint64_t n = 0;
    for (std::uint64_t p = head_; p != tail_; ++p) {
      if (at(p).live) fresh[n++] = std::move(at(p));
    }
    ring_ = std::move(fresh);
    head_ = 0;
    tail_ = n;
    return true;
  }

  std::vector<Entry> ring_;  // a power-of-two size
  std::uint64_t head_ = 0;
  std::uint64_t tail_ = 0;
  std::size_t live_ = 0;
};

}  // namespace driftsock::native::stream
