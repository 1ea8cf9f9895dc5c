// Part of the runtime's public API: serving several channels and an alarm from one loop without
// losing a value. Each channel has a slot; a wait parks what it takes in the slot, and the loop
// serves slots and channels in its own order.
//
//   if (auto v = rt::park::take(slot, &rx, open)) serve(*v);          // a parked value first
//   co_await group(rt::park::source(&rx, &slot, &open, wake), ...);    // wait_for_one
//
// A wait that loses the race is cancelled before it takes anything (rt channels guarantee it).
#pragma once

#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "rt/channel.hpp"
#include "rt/time.hpp"

namespace rt::park {

// The parked value, else one taken from the channel without waiting. The end of the channel
// switches the source off (`open` false); a closed source yields nothing more.
template <class T>
std::optional<T> take(std::optional<T>& slot, Receiver<T>* rx, bool& open) {
  if (slot) return std::exchange(slot, std::nullopt);
  if (!open || !rx) return std::nullopt;
  if (auto v = rx->try_recv()) return v;
  if (rx->is_closed()) open = false;
  return std::nullopt;
}

// Waits for one value and parks it; the end of the channel switches the source off. Cancelled
// before a value came, it takes nothing.
template <class T>
asio::awaitable<void> fill(Receiver<T>* rx, std::optional<T>* slot, bool* open) {
  auto v = co_await rx->recv();
  if (v) *slot = std::move(*v);
  else if (v.error() == Error::Closed) *open = false;
}

inline asio::awaitable<void> alarm(TimePoint wake) { (void)co_await sleep_until(wake); }

// One source of a wait: its channel while it is open and nothing is parked, else only the alarm.
template <class T>
asio::awaitable<void> source(Receiver<T>* rx, std::optional<T>* slot, bool* open, TimePoint wake) {
  if (rx && *open && !*slot) return fill(rx, slot, open);
  return alarm(wake);
}

}  // namespace rt::park
