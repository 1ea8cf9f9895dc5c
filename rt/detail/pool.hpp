// Part of the runtime's public API (internal): recycled small blocks for the objects the runtime
// makes per wait (parked waiters and the operations that wake them), so that a task parking and
// waking over and over allocates nothing once warm.
//
// Blocks come from per-thread free lists that trade batches through a shared depot: a wake-up
// allocated on one worker and freed on another does not drain the first worker's list into the
// heap. Requests above kPoolMaxBlock bytes go to operator new.
#pragma once

#include <cstddef>
#include <new>

namespace rt::detail {

inline constexpr std::size_t kPoolMaxBlock = 512;

void* pool_allocate(std::size_t n);
// `n` is the size given to pool_allocate.
void pool_deallocate(void* p, std::size_t n) noexcept;

// A stateless allocator over the pool (for handlers: asio takes its operations' memory from it).
template <class T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return static_cast<T*>(pool_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { pool_deallocate(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const PoolAllocator<U>&) const noexcept { return true; }
};

}  // namespace rt::detail
