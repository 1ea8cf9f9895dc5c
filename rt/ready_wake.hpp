// Part of the runtime's public API: a callback run when a channel has something to take.
//
//   rt::ReadyWake wake(ex, [&stream] { stream.interrupt_read(); });
//   if (wake.arm(rx)) {                        // false: a value (or the end) is there already
//     auto m = co_await stream.recv_view();    // ended early by the callback when a value comes
//     wake.disarm(rx);
//   }
//   while (auto v = rx.try_recv()) ...
//
// With it one wait is woken by either its own source or the channel, instead of racing a second
// task (and its allocations) beside it. The registration is made once and reused: arming and
// disarming allocate nothing, and a wake-up takes its memory from the runtime's block pool.
//
// Rules: `ex` runs one thing at a time (a task's strand), and arm(), disarm() and the callback all
// run there. Armed for one wait at a time; the callback runs on `ex`, at most once per arming and
// never after disarm(). A wake-up that was on its way when the wait ended for another reason may
// reach the next arming: the callback must accept a wake with nothing to take.
#pragma once

#include <atomic>
#include <functional>

#include <asio/any_io_executor.hpp>

#include "rt/channel.hpp"
#include "rt/detail/wait.hpp"

namespace rt {

class ReadyWake {
 public:
  ReadyWake(asio::any_io_executor ex, std::move_only_function<void()> on_ready);
  ReadyWake(const ReadyWake&) = delete;
  ReadyWake& operator=(const ReadyWake&) = delete;
  // The callback never runs after this; a registration still linked is freed by its channel.
  ~ReadyWake();

  // Links the registration among `rx`'s waiters; false, with nothing armed, when `rx` has a value
  // or has ended already.
  template <class T>
  bool arm(Receiver<T>& rx) {
    begin_arm();
    if (rx.link_waiter(node())) return true;
    end_arm(true);
    return false;
  }

  // Ends an arming that arm() made: the callback no longer runs for it.
  template <class T>
  void disarm(Receiver<T>& rx) {
    end_arm(rx.unlink_waiter(node()));
  }

 private:
  struct Node;
  detail::WaitNode& node() noexcept;
  void begin_arm() noexcept;
  // `idle`: the registration is not linked and no wake-up of it is on its way.
  void end_arm(bool idle) noexcept;

  Node* node_;
};

}  // namespace rt
