#pragma once
// For test services that run until SIGINT or SIGTERM: block both before any thread starts (every
// thread inherits the mask), then take them with `wait_for_stop` where the service is to end.

#include <pthread.h>
#include <signal.h>

namespace tw_test {

inline sigset_t stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  return stop;
}

inline void block_stop_signals() {
  const sigset_t stop = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

// The signal that came.
inline int wait_for_stop() {
  const sigset_t stop = stop_signals();
  int signal = 0;
  sigwait(&stop, &signal);
  return signal;
}

}  // namespace tw_test
