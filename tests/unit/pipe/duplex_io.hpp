#pragma once
// Helpers of the pipe tests: a recognisable byte pattern, and whole transfers over a duplex stream.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>

#include "dht/duplex.hpp"

namespace tw_test {

using Bytes = std::vector<std::uint8_t>;

// n bytes that differ per seed and repeat only after a long run.
inline Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// Writes `data` in pieces, then shuts down (unless told not to).
inline asio::awaitable<void> send(dht::Duplex& s, const Bytes& data, bool shut = true) {
  auto r = co_await dht::write_all(s, data);
  EXPECT_TRUE(r.has_value());
  if (shut) (void)co_await s.shutdown();
}

// Everything until the end of the stream (or the first failure).
inline asio::awaitable<Bytes> receive_all(dht::Duplex& s) {
  Bytes out, buf(50000);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

}  // namespace tw_test
