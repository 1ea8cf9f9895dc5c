/*
 * Listens on a local TCP port and gives each accepted connection a piper with a tunnel connect
 * operation of its own. tcp_proxy::run resolves the host, takes the first address it can bind and
 * spawns accept_loop, which from then on owns the acceptor, the settings and the logger. For each
 * connection the loop copies the settings into a new operation, so no two connections share one.
 * The settings and clone helpers at the top serve the UDP listener as well.
 */
#include "pipe/tcp_proxy.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pipe/udp_recv.hpp"

namespace pipes {

using Level = cli::LogLevel;

std::string SocketAddress::to_string() const {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

namespace {

StreamConnectSettings settings_for(const ClientContext& ctx, bool route_reuse) {
  StreamConnectSettings s;
  s.connect_options.route_reuse = route_reuse;
  s.connect_options.share_local_addresses = true;
  s.dht = ctx.dht;
  s.server_key = ctx.server_key;
  s.stream_tag_choice = ctx.stream_tag;
  return s;
}

// Takes the settings by value so that they live in the coroutine's frame: the operation may be
// awaited long after the caller has moved on. Only the stream's io is passed on.
ConnectOp connect_boxed(StreamConnectSettings settings) {
  auto stream = co_await dht::connect::connect_stream(settings.dht, settings.server_key,
                                                      std::move(settings.connect_options), settings.stream_tag_choice);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return std::move(stream->io);
}

}  // namespace

StreamConnectSettings tcp_settings(const ClientContext& ctx) { return settings_for(ctx, true); }
StreamConnectSettings udp_settings(const ClientContext& ctx) { return settings_for(ctx, false); }

ConnectOp clone_connect_future(const StreamConnectSettings& settings) {
  StreamConnectSettings copy = settings;
  copy.connect_options.relay = settings.connect_options.relay;
  return connect_boxed(std::move(copy));
}

namespace tcp_proxy {

asio::awaitable<std::expected<Started, driftsock::IoError>> run(ClientContext ctx, std::string host,
                                                                std::uint16_t port) {
  cli::log::write_line(ctx.logger, Level::Debug, "Handling TCP connection");
  auto settings = tcp_settings(ctx);
  cli::Logger logger = ctx.logger;
  auto ex = co_await asio::this_coro::executor;
  auto resolved = co_await resolve_host(host);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const std::vector<asio::ip::address>& addresses = *resolved;
  if (addresses.empty()) {
    co_return std::unexpected(driftsock::IoError(driftsock::IoKind::InvalidInput, "could not resolve to any address"));
  }
  // Keeps the error of the latest address that failed, returned only when none could be bound.
  driftsock::IoError last;
  for (const auto& ip : addresses) {
    asio::ip::tcp::acceptor acceptor(ex);
    const asio::ip::tcp::endpoint ep(ip, port);
    std::error_code ec;
    acceptor.open(ep.protocol(), ec);
    // Must come between open and bind, since bind is what consults it. Each step runs only if the
    // ones before succeeded, so ec still holds the first error afterwards.
    if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(BACKLOG, ec);
    if (ec) {
      last = udp_recv::io_error(ec);
      continue;
    }
    // Asks the socket for its address instead of repeating ep: with port 0 the system picks the
    // port, and only the socket knows it.
    auto local = acceptor.local_endpoint(ec);
    if (ec) co_return std::unexpected(udp_recv::io_error(ec));
    Started started{SocketAddress{local.address(), local.port()}, {}};
    // Moving settings and logger out inside the loop is fine because this pass always returns.
    started.task = rt::spawn(ex, accept_loop(std::move(acceptor), std::move(settings), std::move(logger)));
    co_return started;
  }
  co_return std::unexpected(last);
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, StreamConnectSettings settings,
                                  cli::Logger logger) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // A failure to set the option is ignored: the connection works without it, only with small
    // writes possibly delayed.
    std::error_code nec;
    socket.set_option(asio::ip::tcp::no_delay(true), nec);
    auto op = clone_connect_future(settings);
    // The piper is detached and the connect has not begun yet, so a slow tunnel does not hold up
    // the next accept.
    rt::spawn(ex, piper::run(logger, tcp_duplex(std::move(socket)), std::move(op))).detach();
  }
}

}  // namespace tcp_proxy

}  // namespace pipes
