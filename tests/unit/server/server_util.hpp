#pragma once
// Shared by the server tests: letting the runtime run until a condition holds, and an echoing
// local TCP service.

#include <array>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "rt/task.hpp"
#include "support/run_until.hpp"

namespace server_test {

// Lets the runtime run (datagrams and TCP segments travel through the kernel) until `done` holds.
template <class P>
asio::awaitable<bool> until(P done, int turns = 400000) {
  return tw_test::run_until(std::move(done), turns);
}

// Echoes every connection until its client ends its sending side, then ends its own.
inline asio::awaitable<void> echo_connection(asio::ip::tcp::socket s) {
  using asio::experimental::as_tuple;
  std::array<std::uint8_t, 1024> buf{};
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
    if (rec) break;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), as_tuple(asio::use_awaitable));
    (void)w;
    if (wec) break;
  }
  std::error_code ignored;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

inline asio::awaitable<void> echo_service(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<std::atomic<int>> accepted) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (accepted) ++*accepted;
    rt::spawn(ex, echo_connection(std::move(socket))).detach();
  }
}

}  // namespace server_test
