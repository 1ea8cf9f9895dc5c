#pragma once
// The processor task's four timers as plain deadlines. A timer that is off is due a day from now,
// which in practice never comes; re-arming replaces the deadline. The task sleeps until the
// earliest deadline, so arming, disarming and re-arming cost nothing but a store.

#include <array>
#include <chrono>
#include <cstdint>

#include "driftsock/native/stream/state.hpp"

namespace driftsock::native::stream {

enum class Timer : std::uint8_t { Rto = 0, Pacing = 1, WindowProbe = 2, Loss = 3 };

class ProcessorTimers {
 public:
  static constexpr Duration kOff = std::chrono::seconds(86400);

  explicit ProcessorTimers(Instant now, rt::Clock clock = {}) noexcept : clock_(clock) { due_.fill(now + kOff); }

  // The clock the deadlines are on (the stream's).
  rt::Clock clock() const noexcept { return clock_; }

  void arm(Timer t, Instant at) noexcept { due_[index(t)] = at; }
  void disarm(Timer t, Instant now) noexcept { due_[index(t)] = now + kOff; }
  Instant due(Timer t) const noexcept { return due_[index(t)]; }
  bool fired(Timer t, Instant now) const noexcept { return due_[index(t)] <= now; }
  Instant earliest() const noexcept {
    Instant e = due_[0];
    for (const Instant& d : due_) e = d < e ? d : e;
    return e;
  }

 private:
  static constexpr std::size_t index(Timer t) noexcept { return static_cast<std::size_t>(t); }
  std::array<Instant, 4> due_;
  rt::Clock clock_;
};

}  // namespace driftsock::native::stream
