#include "rt/detail/pool.hpp"

#include <mutex>

// The poisoning macros do nothing unless AddressSanitizer is on.
#include <sanitizer/asan_interface.h>

namespace rt::detail {

namespace {

constexpr std::size_t kGrain = 64;
constexpr std::size_t kClasses = kPoolMaxBlock / kGrain;
constexpr std::size_t kThreadKeep = 64;   // blocks per size class one thread holds at most
constexpr std::size_t kBatch = 32;        // blocks moved to or from the depot at once
constexpr std::size_t kDepotKeep = 4096;  // blocks per size class the depot holds at most

std::size_t class_of(std::size_t n) { return n ? (n - 1) / kGrain : 0; }
std::size_t block_size(std::size_t c) { return (c + 1) * kGrain; }

struct Block {
  Block* next;
};

// Under AddressSanitizer only a block's handed-out bytes are addressable: the rest of it, and all
// of a free block but its link word, stay poisoned so that overruns and uses after free are still
// reported.
void hand_out(Block* b, std::size_t n) { ASAN_UNPOISON_MEMORY_REGION(b, n); }

void take_back(Block* b, std::size_t c) {
  ASAN_UNPOISON_MEMORY_REGION(b, sizeof(Block));
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(b) + sizeof(Block), block_size(c) - sizeof(Block));
}

struct FreeList {
  Block* head = nullptr;
  std::size_t count = 0;

  void push(Block* b) {
    b->next = head;
    head = b;
    ++count;
  }
  Block* pop() {
    Block* b = head;
    if (b) {
      head = b->next;
      --count;
    }
    return b;
  }
};

void free_block(Block* b, std::size_t c) {
  ASAN_UNPOISON_MEMORY_REGION(b, block_size(c));
  ::operator delete(b);
}

// Shared by every thread; never destroyed, so threads ending late can still hand blocks back.
struct Depot {
  std::mutex m;
  FreeList lists[kClasses];

  // Takes up to `n` blocks from `from`; frees what does not fit.
  void put(FreeList& from, std::size_t c, std::size_t n) {
    std::lock_guard lk(m);
    FreeList& to = lists[c];
    for (; n && from.head; --n) {
      Block* b = from.pop();
      if (to.count < kDepotKeep) to.push(b);
      else free_block(b, c);
    }
  }

  void take(FreeList& into, std::size_t c, std::size_t n) {
    std::lock_guard lk(m);
    FreeList& from = lists[c];
    for (; n && from.head; --n) into.push(from.pop());
  }
};

Depot& depot() {
  static Depot* d = new Depot;
  return *d;
}

struct ThreadCache {
  FreeList lists[kClasses];
  ~ThreadCache();
};

thread_local bool t_cache_gone = false;
thread_local ThreadCache t_cache;

ThreadCache::~ThreadCache() {
  t_cache_gone = true;
  for (std::size_t c = 0; c < kClasses; ++c) depot().put(lists[c], c, lists[c].count);
}

}  // namespace

void* pool_allocate(std::size_t n) {
  if (n > kPoolMaxBlock) return ::operator new(n);
  const std::size_t c = class_of(n);
  if (!t_cache_gone) {
    FreeList& l = t_cache.lists[c];
    if (!l.head) depot().take(l, c, kBatch);
    if (Block* b = l.pop()) {
      hand_out(b, n);
      return b;
    }
  }
  auto* b = static_cast<Block*>(::operator new(block_size(c)));
  take_back(b, c);
  hand_out(b, n);
  return b;
}

void pool_deallocate(void* p, std::size_t n) noexcept {
  if (!p) return;
  if (n > kPoolMaxBlock) {
    ::operator delete(p);
    return;
  }
  const std::size_t c = class_of(n);
  Block* b = static_cast<Block*>(p);
  take_back(b, c);
  if (t_cache_gone) {
    FreeList one;
    one.push(b);
    depot().put(one, c, 1);
    return;
  }
  FreeList& l = t_cache.lists[c];
  l.push(b);
  if (l.count > kThreadKeep) depot().put(l, c, kBatch);
}

}  // namespace rt::detail
