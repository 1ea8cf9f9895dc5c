// Part of the runtime's public API: the runtime's clock.
//
// Every sleep, time-out, interval and deadline of the runtime and the layers above reads time
// through an rt::Clock: the steady clock in the program, a TestClock in tests. A TestClock moves
// only when told to (advance), or, in the Auto mode, jumps to the next deadline whenever every
// task of its runtime waits, so a test of a 3000 s refresh runs in milliseconds and replays
// exactly. Time points stay std::chrono::steady_clock's, so the protocol cores that take `now` are
// the same for both.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace rt {

using SteadyClock = std::chrono::steady_clock;
using Duration = SteadyClock::duration;
using TimePoint = SteadyClock::time_point;

class TestClock {
 public:
  enum class Mode : std::uint8_t {
    Manual,  // moves only by advance()
    Auto,    // also jumps to the next deadline whenever its runtime has nothing to run
  };
  // Starts at an arbitrary fixed point (the same in every run), far from the steady clock's zero.
  explicit TestClock(Mode mode = Mode::Manual);
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  TimePoint now() const;
  Mode mode() const noexcept { return mode_; }

  // Moves time forward by `d` (to `t`) and fires every timer due by then, in deadline order.
  // Never moves backwards.
  void advance(Duration d);
  void advance_to(TimePoint t);
  // Moves to the earliest deadline and fires what is due then. False when no timer waits.
  bool advance_to_next();
  std::optional<TimePoint> next_deadline() const;
  // Timers waiting on this clock.
  std::size_t waiting() const;

  // Used by rt::Timer: `fire` runs (under no lock, on the thread that moves time) once time
  // reaches `at`, unless unschedule() took the entry out first; at once (id 0) when `at` has
  // passed already. Fire only posts a completion.
  std::uint64_t schedule(TimePoint at, std::function<void()> fire);
  void unschedule(std::uint64_t id);

 private:
  struct Entry {
    TimePoint at;
    std::uint64_t seq;
    std::function<void()> fire;
  };
  void fire_due(std::unique_lock<std::mutex> lk);

  const Mode mode_;
  mutable std::mutex m_;
  TimePoint now_;
  std::uint64_t seq_ = 0;
  std::vector<Entry> heap_;  // min-heap on (at, seq)
};

// A runtime's source of time: the steady clock, or a test clock. Cheap to copy; a test clock
// outlives every Clock that refers to it (its runtime holds it).
class Clock {
 public:
  Clock() = default;  // the steady clock
  explicit Clock(TestClock* test) noexcept : test_(test) {}

  TimePoint now() const { return test_ ? test_->now() : SteadyClock::now(); }
  TestClock* test() const noexcept { return test_; }
  bool operator==(const Clock&) const = default;

 private:
  TestClock* test_ = nullptr;
};

}  // namespace rt
