#pragma once
// A real-time watchdog for a test whose fault would be code that spins on the runtime's thread
// and never yields: no test clock and no count of turns can end that, as nothing else runs.
// When the limit passes, the test fails with the watchdog's text and `release` runs on the
// watchdog's thread to let the stuck code out, so the test ends and reports; should it still not
// end after as long again, the process exits with the text rather than hang the whole run.
// A test that ends in time never waits on it: the destructor wakes the watchdog and joins it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tw_test {

class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what, std::function<void()> release = {})
      : thread_([this, limit, what = std::move(what), release = std::move(release)] {
          std::unique_lock lock(m_);
          if (cv_.wait_for(lock, limit, [&] { return done_; })) return;
          ADD_FAILURE() << what << " (still running after " << limit.count() << " s of real time)";
          if (release) {
            lock.unlock();
            release();
            lock.lock();
          }
          if (cv_.wait_for(lock, limit, [&] { return done_; })) return;
          std::fprintf(stderr, "watchdog: %s; the test did not end, exiting\n", what.c_str());
          std::_Exit(EXIT_FAILURE);
        }) {}

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  ~Watchdog() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace tw_test
