/*
 * Manages datagram buffers on top of a two-level pool of equal-sized blocks. A buffer takes its
 * block from the thread's own cache, which refills from a mutex-guarded shared list and then from
 * malloc; released blocks travel the other way. Moving blocks between the levels in batches keeps
 * most calls off the mutex. Requests larger than a block bypass the pool entirely.
 */
#include "driftsock/native/packet_buf.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace driftsock::native {
namespace {

// Blocks kept in the shared free list; beyond this they go back to the heap.
constexpr std::size_t kSharedMax = 16384;
// Blocks each thread keeps for itself before it hands a batch to the shared list.
constexpr std::size_t kLocalMax = 128;
constexpr std::size_t kBatch = 64;

// Counts pool blocks obtained from malloc, not larger buffers. Relaxed order is enough because no
// other data depends on it.
std::atomic<std::size_t> g_fresh{0};

struct SharedPool {
  std::mutex mu;
  std::vector<void*> free;
};

SharedPool& shared() {
  static SharedPool* pool = new SharedPool();  // never destroyed: buffers may outlive statics
  return *pool;
}

struct LocalCache {
  std::vector<void*> free;
  // On thread exit the cached blocks pass to the shared list, so other threads can reuse them.
  ~LocalCache() {
    auto& s = shared();
    std::lock_guard lk(s.mu);
    for (void* p : free) {
      if (s.free.size() < kSharedMax)
        s.free.push_back(p);
      else
        std::free(p);
    }
  }
};

LocalCache& local() {
  thread_local LocalCache cache;
  return cache;
}

void* take_block() {
  auto& l = local();
  if (l.free.empty()) {
    auto& s = shared();
    std::lock_guard lk(s.mu);
    std::size_t n = std::min(kBatch, s.free.size());
    l.free.insert(l.free.end(), s.free.end() - static_cast<std::ptrdiff_t>(n), s.free.end());
    s.free.resize(s.free.size() - n);
  }
  if (!l.free.empty()) {
    void* p = l.free.back();
    l.free.pop_back();
    return p;
  }
  void* p = std::malloc(PacketBuf::kBlockSize);
  if (p == nullptr) throw std::bad_alloc();
  g_fresh.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void give_block(void* p) noexcept {
  auto& l = local();
  if (l.free.size() < kLocalMax) {
    // reserve() up front so that the push never allocates in steady state
    if (l.free.capacity() < kLocalMax) l.free.reserve(kLocalMax);
    l.free.push_back(p);
    return;
  }
  auto& s = shared();
  std::lock_guard lk(s.mu);
  // From a full cache of 128, 64 blocks move out and `p` brings it to 65, leaving room for further
  // releases and takes without the lock.
  for (std::size_t i = 0; i < kBatch && !l.free.empty(); ++i) {
    void* q = l.free.back();
    l.free.pop_back();
    if (s.free.size() < kSharedMax)
      s.free.push_back(q);
    else
      std::free(q);
  }
  l.free.push_back(p);
}

}  // namespace

PacketBuf::PacketBuf(std::size_t n) {
  reserve(n);
  // Reused blocks still hold old bytes, so zeroing is explicit. For n = 0 nothing was reserved and
  // data_ is null.
  if (n) std::memset(data_, 0, n);
  size_ = n;
}

PacketBuf PacketBuf::copy_of(std::span<const std::uint8_t> bytes) {
  PacketBuf b;
  b.reserve(bytes.size());
  if (!bytes.empty()) std::memcpy(b.data_, bytes.data(), bytes.size());
  b.size_ = bytes.size();
  return b;
}

PacketBuf PacketBuf::for_overwrite(std::size_t n) {
  PacketBuf b;
  b.reserve(n);
  b.size_ = n;
  return b;
}

void PacketBuf::release() noexcept {
  if (data_ == nullptr) return;
  // The capacity alone tells where the memory came from: reserve uses the heap directly only above
  // kBlockSize, so equality means a pool block.
  if (cap_ == kBlockSize)
    give_block(data_);
  else
    std::free(data_);
  data_ = nullptr;
  size_ = 0;
  cap_ = 0;
}

void PacketBuf::reserve(std::size_t n) {
  if (n <= cap_) return;
  std::uint8_t* fresh;
  std::size_t cap;
  if (n <= kBlockSize) {
    fresh = static_cast<std::uint8_t*>(take_block());
    cap = kBlockSize;
  } else {
    fresh = static_cast<std::uint8_t*>(std::malloc(n));
    if (fresh == nullptr) throw std::bad_alloc();
    cap = n;
  }
  if (size_) std::memcpy(fresh, data_, size_);
  // release() resets size_ to 0, so the length is saved first and restored once the new memory is
  // in place.
  std::size_t keep = size_;
  release();
  data_ = fresh;
  cap_ = cap;
  size_ = keep;
}

void PacketBuf::resize(std::size_t n) {
  reserve(n);
  // Bytes past size_ may be left over from an earlier, longer content, so growth within the
  // capacity must clear them too.
  if (n > size_) std::memset(data_ + size_, 0, n - size_);
  size_ = n;
}

void PacketBuf::append(std::span<const std::uint8_t> b) {
  if (b.empty()) return;
  std::size_t old = size_;
  // Growing frees the old memory before the copy below, so `b` must not point into this buffer.
  reserve(old + b.size());
  std::memcpy(data_ + old, b.data(), b.size());
  size_ = old + b.size();
}

void PacketBuf::erase(std::size_t pos, std::size_t count) noexcept {
  if (pos >= size_) return;
  // With size 10, pos 8 and count 5, only 2 bytes are removed.
  count = std::min(count, size_ - pos);
  std::memmove(data_ + pos, data_ + pos + count, size_ - pos - count);
  size_ -= count;
}

void PacketBuf::insert_zeros(std::size_t pos, std::size_t count) {
  if (count == 0) return;
  pos = std::min(pos, size_);
  std::size_t old = size_;
  reserve(old + count);
  std::memmove(data_ + pos + count, data_ + pos, old - pos);
  std::memset(data_ + pos, 0, count);
  size_ = old + count;
}

std::size_t PacketBuf::fresh_blocks() noexcept { return g_fresh.load(std::memory_order_relaxed); }

}  // namespace driftsock::native
