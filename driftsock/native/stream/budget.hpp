#pragma once
// The optional process-wide limit on the bytes that all streams together hold unread or out of
// order. Streams on several worker threads share it; its counters change atomically and never
// fall below 0.

#include <atomic>
#include <cstdint>

#include "driftsock/native/saturating.hpp"

namespace driftsock::native::stream {

class ReceiveBudget {
 public:
  explicit ReceiveBudget(std::uint64_t limit) noexcept : limit_(limit) {}
  ReceiveBudget(const ReceiveBudget&) = delete;
  ReceiveBudget& operator=(const ReceiveBudget&) = delete;

  std::uint64_t limit() const noexcept { return limit_; }
  std::uint64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  std::uint64_t holders() const noexcept { return holders_.load(std::memory_order_relaxed); }
  // limit - used, 0 when used is larger.
  std::uint64_t free() const noexcept {
    std::uint64_t u = used();
    return u >= limit_ ? 0 : limit_ - u;
  }

  void add_used(std::uint64_t n) noexcept { saturating_add(used_, n); }
  void sub_used(std::uint64_t n) noexcept { saturating_sub(used_, n); }
  void add_holder() noexcept { saturating_add(holders_, 1); }
  void sub_holder() noexcept { saturating_sub(holders_, 1); }

 private:
  static void saturating_add(std::atomic<std::uint64_t>& a, std::uint64_t n) noexcept {
    update(a, [n](std::uint64_t cur) { return native::saturating_add(cur, n); });
  }
  static void saturating_sub(std::atomic<std::uint64_t>& a, std::uint64_t n) noexcept {
    update(a, [n](std::uint64_t cur) { return native::saturating_sub(cur, n); });
  }
  template <class F>
  static void update(std::atomic<std::uint64_t>& a, F next_of) noexcept {
    std::uint64_t cur = a.load(std::memory_order_relaxed);
    while (!a.compare_exchange_weak(cur, next_of(cur), std::memory_order_relaxed)) {
    }
  }

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> holders_{0};
};

}  // namespace driftsock::native::stream
