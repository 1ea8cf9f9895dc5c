// Counts the program's heap allocations: replaces the global operator new, so include it in
// exactly one source file of a test or benchmark binary.
//
//   alloc_count::reset_and_start();  ...  auto n = alloc_count::stop();
//   alloc_count::total()             // every allocation since start-up
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace alloc_count {

inline std::atomic<std::uint64_t> g_total{0};
inline std::atomic<std::uint64_t> g_window{0};
inline std::atomic<bool> g_counting{false};

inline std::uint64_t total() { return g_total.load(std::memory_order_relaxed); }

// Counts allocations from now until stop() into a separate window.
inline void reset_and_start() {
  g_window.store(0, std::memory_order_relaxed);
  g_counting.store(true, std::memory_order_seq_cst);
}
inline std::uint64_t stop() {
  g_counting.store(false, std::memory_order_seq_cst);
  return g_window.load(std::memory_order_relaxed);
}

inline void* counted(std::size_t n) {
  g_total.fetch_add(1, std::memory_order_relaxed);
  if (g_counting.load(std::memory_order_relaxed)) g_window.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace alloc_count

// GCC pairs a replaced operator new with free() as a mismatch; here both ends are malloc's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return alloc_count::counted(n); }
void* operator new[](std::size_t n) { return alloc_count::counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
