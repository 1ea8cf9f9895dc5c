// The runtime's race: running waits side by side until the first one ends. This is
// Asio's parallel group with wait_for_one, compiled once here: instantiated per branch type in
// every caller, its machinery (a co_spawn per branch and the group's state) was a large part of
// the compile time of the files that raced.
//
//   std::optional<Result> got;
//   auto end = co_await rt::race(rt::into(read(), &got), wait_stop(&stop));
//   if (!end.errors[0] && got) ...
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

namespace rt {

// How a race ended: the branches in the order they ended (order[0] ended first), and what each
// one threw (null when it returned). Entries past the number of branches stay zero / null.
struct RaceEnd {
  std::array<std::size_t, 6> order{};
  std::array<std::exception_ptr, 6> errors{};
};

// Runs the branches side by side on the caller's executor. When one ends, the others are
// cancelled (each ends where it stands); the race returns once every branch has ended.
asio::awaitable<RaceEnd> race(asio::awaitable<void> a, asio::awaitable<void> b);
asio::awaitable<RaceEnd> race(asio::awaitable<void> a, asio::awaitable<void> b, asio::awaitable<void> c);
asio::awaitable<RaceEnd> race(asio::awaitable<void> a, asio::awaitable<void> b, asio::awaitable<void> c,
                              asio::awaitable<void> d);
asio::awaitable<RaceEnd> race(asio::awaitable<void> a, asio::awaitable<void> b, asio::awaitable<void> c,
                              asio::awaitable<void> d, asio::awaitable<void> e, asio::awaitable<void> f);

// A branch that keeps what `a` returns in `out`, also what it returned to a cancellation; `out`
// stays empty when `a` threw.
template <class T>
asio::awaitable<void> into(asio::awaitable<T> a, std::optional<T>* out) {
  out->emplace(co_await std::move(a));
}

}  // namespace rt
