// Part of the runtime's public API: a wake-up signal for tasks that wait for "something changed".
//
//   rt::Notify more;
//   while (queue.empty()) if (!co_await more.wait()) co_return;  // Error::Cancelled
//   ...
//   queue.push(x); more.notify_all();
//
// notify_all() wakes the tasks waiting at that moment; it is not remembered, so a waiter checks
// its condition before it waits (on one strand nothing can slip in between). Cancelling one wait
// (its cancellation slot) ends that wait only, with Error::Cancelled, and leaves the other waiters
// parked.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>

#include "rt/detail/wait.hpp"

namespace rt {

namespace detail {
struct NotifyCore {
  std::mutex m;
  std::uint64_t generation = 0;
  WaitList waiters;
};
}  // namespace detail

class Notify {
 public:
  Notify() : core_(std::make_shared<detail::NotifyCore>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes every task waiting now.
  void notify_all() const;
  // Waits for the next notify_all(). Error::Cancelled when this wait was cancelled (also when the
  // cancellation arrived together with the wake-up).
  asio::awaitable<std::expected<void, Error>> wait() const;

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

}  // namespace rt
