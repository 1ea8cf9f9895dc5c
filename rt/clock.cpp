/*
 * Keeps manually moved time and a heap of timers waiting for it. Each way of moving time updates
 * now_ under the mutex and hands the held lock to fire_due, which removes the due entries and then
 * runs their callbacks.
 */
#include "rt/clock.hpp"

#include <algorithm>
#include <utility>

namespace rt {
namespace {
// Reversed order, because the standard heap functions keep the greatest element in front: the
// earliest deadline comes first, equal deadlines in scheduling order.
struct Later {
  template <class E>
  bool operator()(const E& a, const E& b) const noexcept {
    return a.at != b.at ? a.at > b.at : a.seq > b.seq;
  }
};
}  // namespace

TestClock::TestClock(Mode mode) : mode_(mode), now_(TimePoint{} + std::chrono::hours(24 * 365)) {}

TimePoint TestClock::now() const {
  std::lock_guard lk(m_);
  return now_;
}

void TestClock::advance(Duration d) {
  std::unique_lock lk(m_);
  if (d > Duration::zero()) now_ += d;
  fire_due(std::move(lk));
}

void TestClock::advance_to(TimePoint t) {
  std::unique_lock lk(m_);
  if (t > now_) now_ = t;
  fire_due(std::move(lk));
}

bool TestClock::advance_to_next() {
  std::unique_lock lk(m_);
  if (heap_.empty()) return false;
  if (heap_.front().at > now_) now_ = heap_.front().at;
  fire_due(std::move(lk));
  return true;
}

std::optional<TimePoint> TestClock::next_deadline() const {
  std::lock_guard lk(m_);
  if (heap_.empty()) return std::nullopt;
  return heap_.front().at;
}

std::size_t TestClock::waiting() const {
  std::lock_guard lk(m_);
  return heap_.size();
}

std::uint64_t TestClock::schedule(TimePoint at, std::function<void()> fire) {
  std::unique_lock lk(m_);
  if (at <= now_) {
    // Time moved past it while the timer was being armed.
    lk.unlock();
    fire();
    return 0;
  }
  // Incremented before use, so ids start at 1 and 0 can mean already fired.
  const std::uint64_t id = ++seq_;
  heap_.push_back(Entry{at, id, std::move(fire)});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  return id;
}

void TestClock::unschedule(std::uint64_t id) {
  std::lock_guard lk(m_);
  auto it = std::find_if(heap_.begin(), heap_.end(), [id](const Entry& e) { return e.seq == id; });
  if (it == heap_.end()) return;
  heap_.erase(it);
  // Erasing from the middle can break the heap order.
  std::make_heap(heap_.begin(), heap_.end(), Later{});
}

void TestClock::fire_due(std::unique_lock<std::mutex> lk) {
  std::vector<std::function<void()>> due;
  while (!heap_.empty() && heap_.front().at <= now_) {
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    due.push_back(std::move(heap_.back().fire));
    heap_.pop_back();
  }
  lk.unlock();
  // Runs unlocked, so a callback can call schedule without deadlock. With now_ at 4 and deadlines
  // 5, 3, 3, both 3s fire and 5 stays.
  for (auto& f : due) f();
}

}  // namespace rt
