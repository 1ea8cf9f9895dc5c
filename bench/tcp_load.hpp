#pragma once
// Shared by the benchmarks that push bytes through a TCP connection: the process's CPU time, a
// writer of a given number of filler bytes and a reader to the end.

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tw_bench {

// User and system CPU seconds of the whole process so far.
inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Writes `bytes` filler bytes into `socket` in chunks of 256 KiB.
inline asio::awaitable<void> write_filler(asio::ip::tcp::socket& socket, std::uint64_t bytes) {
  std::vector<std::uint8_t> buf(256 * 1024, 0x5a);
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    co_await asio::async_write(socket, asio::buffer(buf.data(), n), asio::use_awaitable);
    left -= n;
  }
}

// Reads `socket` until its peer ends it (or it fails); returns the bytes read. `first` is an
// optional first read already taken by the caller, counted in.
inline asio::awaitable<std::uint64_t> read_to_end(asio::ip::tcp::socket& socket, std::uint64_t first = 0) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t total = first;
  for (;;) {
    std::error_code ec;
    const std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
  co_return total;
}

}  // namespace tw_bench
