#pragma once
// Lets a runtime run until a condition holds: each turn yields to the other tasks, and now and
// then to the kernel, so datagrams and TCP segments on real sockets travel in between. No clock
// is read: the bound is a number of turns.

#include <thread>

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tw_test {

template <class P>
asio::awaitable<bool> run_until(P done, int turns = 200000) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < turns; ++i) {
    if (done()) co_return true;
    if (i % 64 == 63) std::this_thread::yield();
    co_await asio::post(ex, asio::use_awaitable);
  }
  co_return done();
}

}  // namespace tw_test
