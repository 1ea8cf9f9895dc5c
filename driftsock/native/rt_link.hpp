#pragma once
// The runtime channel types that the transport's shared state holds, under short names.

#include <functional>
#include <variant>

#if __has_include("rt/channel.hpp") && __has_include("rt/oneshot.hpp") && __has_include("rt/watch.hpp")
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "rt/watch.hpp"
#define DRIFTSOCK_HAVE_RT 1
#else
// Place-holders with the shape of the runtime's senders, so that the plain stream state builds
// before the runtime package exists; nothing sends through them.
namespace rt {
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  bool send(T) { return false; }
};
template <class T>
class UnboundedSender {
 public:
  bool send(T) { return false; }
  bool is_closed() const { return true; }
};
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  void send(T) {}
};
}  // namespace rt
#define DRIFTSOCK_HAVE_RT 0
#endif

namespace driftsock::native {

// A signal without a value.
using Unit = std::monostate;

template <class T>
using OneshotTx = rt::OneshotSender<T>;
template <class T>
using UnboundedTx = rt::UnboundedSender<T>;
template <class T>
using WatchTx = rt::WatchSender<T>;

// Wakes a task that parked itself (a writer waiting for room).
using Waker = std::move_only_function<void()>;

}  // namespace driftsock::native
