#pragma once
// The send window: how many request datagrams the node put on the wire in each of the last four
// 750 ms slots. A send is remembered for at most 3 s; the window is full when the current slot
// holds `limit` sends or all four together hold twice that.

#include <array>
#include <cstdint>

namespace meshquill_dht::io::window {

class SendWindow {
 public:
  static constexpr uint32_t SLOTS = 4;

  explicit SendWindow(uint32_t limit = 80) : limit_(limit) {}

  bool is_full() const noexcept { return total_ >= 2 * limit_ || slots_[current_] >= limit_; }
  bool can_send() const noexcept { return !is_full(); }
  // Counts a send in the current slot; callers decide whether a send may happen.
  void record_send() noexcept {
    ++slots_[current_];
    ++total_;
  }
  // A request left the in-flight list: one unit comes back from the current slot, whichever slot
  // it was sent in, and only when that slot has one.
  void release() noexcept {
    if (slots_[current_] == 0) return;
    --slots_[current_];
    --total_;
  }
  // Moves on to the next slot and forgets what was sent in it four slots ago.
  void rotate() noexcept {
    current_ = (current_ + 1) % SLOTS;
    total_ -= slots_[current_];
    slots_[current_] = 0;
  }
  void reset() noexcept {
    slots_ = {};
    current_ = 0;
    total_ = 0;
  }

  uint32_t limit() const noexcept { return limit_; }
  uint32_t total() const noexcept { return total_; }
  uint32_t current() const noexcept { return current_; }
  const std::array<uint32_t, SLOTS>& slots() const noexcept { return slots_; }

 private:
  std::array<uint32_t, SLOTS> slots_{};
  uint32_t current_ = 0;
  uint32_t total_ = 0;
  uint32_t limit_;
};

}  // namespace meshquill_dht::io::window

namespace meshquill_dht::io {
using window::SendWindow;
}
