#pragma once
// The runtime channel types that the transport's shared state holds, under short names.

#include <functional>
#include <variant>

#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "rt/watch.hpp"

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
