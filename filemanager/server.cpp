/*
 * Runs the listening side: listen resolves the host and binds an acceptor, start launches the
 * accept loop on it, and close takes both loop and connections down. The loop and the server
 * object share one task group, so close can reach connections the loop has spawned. A semaphore
 * bounds how many are served at once, its permit travelling with each connection.
 */
#include "filemanager/server.hpp"

#include <cerrno>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "rt/blocking.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"

namespace filemanager::server {
namespace {

// The permit is not used in the body; as a parameter it lives in the coroutine's frame, which ties
// the slot to the life of the connection.
asio::awaitable<void> connection_task(asio::ip::tcp::socket socket, std::shared_ptr<const FilemanagerState> state,
                                      RequestHandler handler, rt::SemaphorePermit permit) {
  co_await conn::serve_connection(tcp_stream(std::move(socket)), std::move(state), std::move(handler));
}

}  // namespace

std::string listen_error_message(std::error_code ec, std::string_view host, std::uint16_t port) {
  // By the system's error number: Asio's own category does not map onto std::errc.
  switch (ec.value()) {
    case EACCES:
      return fmt::format("Error: listen EACCES: permission denied {}:{}", host, port);
    case EADDRINUSE:
      return fmt::format("Error: listen EADDRINUSE: address already in use {}:{}", host, port);
    case EADDRNOTAVAIL:
      return fmt::format("Error: listen EADDRNOTAVAIL: address not available {}:{}", host, port);
    default:
      return fmt::format("Error: listen {}", ec.message());
  }
}

asio::awaitable<std::expected<asio::ip::tcp::acceptor, std::string>> listen(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // Name lookup can block for long, so it runs on the pool, with an io_context of its own to keep
  // it off the server's executor.
  auto resolve = [host, port]() -> std::expected<std::vector<asio::ip::tcp::endpoint>, std::error_code> {
    asio::io_context ctx;
    asio::ip::tcp::resolver resolver(ctx);
    std::error_code ec;
    auto results = resolver.resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service, ec);
    if (ec) return std::unexpected(ec);
    std::vector<asio::ip::tcp::endpoint> out;
    for (const auto& r : results) out.push_back(r.endpoint());
    return out;
  };
  auto resolved = co_await rt::spawn_blocking(std::move(resolve));
  // The outer result is the pool's, the inner one the resolver's; both failures are reported as an
  // unknown host.
  if (!resolved || !*resolved) co_return std::unexpected(fmt::format("Error: getaddrinfo ENOTFOUND {}", host));
  if ((*resolved)->empty()) co_return std::unexpected("Error: listen could not resolve to any address");
  std::error_code last;
  // The first address that can be bound wins. The list is not empty here, so when none works, last
  // holds the error of the final attempt.
  for (const auto& ep : **resolved) {
    asio::ip::tcp::acceptor acceptor(ex);
    std::error_code ec;
    acceptor.open(ep.protocol(), ec);
    // Has to come before bind, or a restart could find the port still held by old connections.
    // Each step runs only if the one before it succeeded.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return std::move(acceptor);
    last = ec;
  }
  co_return std::unexpected(listen_error_message(last, host, port));
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const FilemanagerState> state,
                                  std::shared_ptr<rt::TaskGroup> connections, RequestHandler handler) {
  auto ex = co_await asio::this_coro::executor;
  const rt::Semaphore permits(state->safe_mode() ? kSafeModeConnections : kNormalModeConnections);
  for (;;) {
    // The permit is taken before accepting, so at the limit new clients wait in the system's queue
    // instead of holding a descriptor here.
    auto permit = co_await permits.acquire();
    if (!permit) co_return;
    // as_tuple returns the error as a value; otherwise a failed accept would throw and end the
    // loop.
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    // When descriptors run out, accept can fail again at once, so the pause keeps the loop from
    // spinning. The permit goes out of scope with this round.
    if (ec) {
      // Nothing to report: a client that reset before it was taken, a shortage of descriptors.
      co_await rt::sleep(kAcceptErrorPause);
      continue;
    }
    connections->spawn(ex, connection_task(std::move(socket), state, handler, std::move(*permit)));
  }
}

FilemanagerServer start(const asio::any_io_executor& ex, asio::ip::tcp::acceptor acceptor,
                        std::shared_ptr<const FilemanagerState> state, RequestHandler handler) {
  // state is copied here because the next statement moves it into the loop. The task group is
  // shared, not copied.
  FilemanagerServer s{state, std::make_shared<rt::TaskGroup>(), {}};
  s.accept_task = rt::spawn(ex, accept_loop(std::move(acceptor), std::move(state), s.connections, std::move(handler)));
  return s;
}

asio::awaitable<void> close(FilemanagerServer& s) {
  // The loop must have ended before the group is emptied, or it could still spawn a connection
  // that nothing aborts.
  if (s.accept_task) {
    auto task = std::move(s.accept_task);
    co_await task.abort_and_wait();
  }
  // Moved out under the list's lock; destroying the moved group aborts every task, without waiting.
  rt::TaskGroup moved(std::move(*s.connections));
  moved.abort_all();
}

}  // namespace filemanager::server
