#pragma once
// Where several events can be ready at one wake-up (a value and a close, a reply and a timer),
// they are checked in turn from a point drawn at random, so that none is preferred: a steady
// stream of one cannot starve another, and neither always wins a tie.
//
//   auto first = dht::first_ready({deadline_due, burst_due, readable}, random);
//   if (!first) ... wait;  else switch (*first) ...

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "rt/channel.hpp"
#include "rt/random.hpp"

namespace dht {

// The index of the first ready event in cyclic order from a start drawn from `random` (one draw
// per call, also when fewer than two are ready); none when no event is ready.
std::optional<std::size_t> first_ready(std::initializer_list<bool> ready, rt::Random& random);

// The next value of `rx`. When a second value is queued already beside it (two tasks reported in
// the same turn), the order in which the two are served is drawn from `random`; the one served
// second waits in `held` for the next call.
template <class T>
asio::awaitable<std::expected<T, rt::Error>> recv_in_drawn_order(rt::UnboundedReceiver<T>& rx, std::optional<T>& held,
                                                                  rt::Random& random) {
  if (held) {
    std::expected<T, rt::Error> kept(std::move(*held));
    held.reset();
    co_return kept;
  }
  auto got = co_await rx.recv();
  if (!got) co_return got;
  if (auto other = rx.try_recv()) {
    if (first_ready({true, true}, random) == std::size_t{1}) std::swap(*got, *other);
    held = std::move(other);
  }
  co_return got;
}

}  // namespace dht
