#include "pipe/udp_server.hpp"

#include <cerrno>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pipe/udp_frame.hpp"
#include "pipe/udp_recv.hpp"
#include "rt/blocking.hpp"
#include "rt/detail/wait.hpp"
#include "rt/notify.hpp"
#include "rt/race.hpp"

namespace pipes::udp_server {

namespace {

using asio::ip::udp;
using driftsock::IoError;
using driftsock::IoKind;
using Level = cli::LogLevel;

bool debug_on(const cli::Logger& l) { return l.enabled && l.level <= cli::level_threshold(Level::Debug); }

struct Relay {
  cli::Logger logger;
  LocalTarget target;
  dht::Duplex& stream;
  udp::socket socket;
  bool connected = false;
  rt::Notify connected_now;
};

// Connects the socket to the target once it resolves; a name is looked up off the workers.
asio::awaitable<std::expected<void, IoError>> ensure_connected(Relay& r) {
  if (r.connected) co_return std::expected<void, IoError>{};
  std::error_code ec;
  auto literal = asio::ip::make_address(r.target.host, ec);
  std::optional<udp::endpoint> ep;
  if (!ec) {
    ep = udp::endpoint(literal, r.target.port);
  } else {
    auto job = [host = r.target.host, port = r.target.port]() -> std::optional<udp::endpoint> {
      // A context of its own: nothing of the runtime's is touched from the pool's thread.
      asio::io_context ctx;
      udp::resolver resolver(ctx);
      std::error_code rec;
      auto res = resolver.resolve(host, std::to_string(port), rec);
      if (rec || res.empty()) return std::nullopt;
      return res.begin()->endpoint();
    };
    auto looked_up = co_await rt::spawn_blocking(std::move(job));
    // A pool that is shut down resolves nothing.
    if (looked_up) ep = std::move(*looked_up);
  }
  if (!ep) co_return std::unexpected(IoError(IoKind::InvalidInput, "no addresses to send data to"));
  // Port 0 names no service: a send to it fails, while a socket connected to it would send all
  // the same and see only an echo come back. Each datagram fails as that send does.
  if (ep->port() == 0) co_return std::unexpected(IoError::from_os(EINVAL));
  r.socket.connect(*ep, ec);
  if (ec) co_return std::unexpected(udp_recv::io_error(ec));
  r.connected = true;
  r.connected_now.notify_all();
  co_return std::expected<void, IoError>{};
}

asio::awaitable<void> wait_readable(udp::socket& socket) {
  std::error_code ec;
  co_await socket.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

// The service's datagrams, framed into the stream. Ends on a socket failure, or when a write or
// a flush of the stream fails.
asio::awaitable<void> local_to_remote(Relay& r) {
  // Received right behind room for the header, so a frame is written without a copy.
  std::vector<std::uint8_t> buf(udp_frame::HEADER_BYTES + 65536);
  const std::span<std::uint8_t> payload = std::span(buf).subspan(udp_frame::HEADER_BYTES);
  bool flush_pending = false;
  for (;;) {
    if (!r.connected) {
      // Nothing can come before the socket is connected by the first datagram sent.
      if (!co_await r.connected_now.wait()) co_return;
      continue;
    }
    if (flush_pending) {
      // A datagram that is ready first goes before the flush, which starts again after it.
      const auto flushed = co_await udp_frame::flush_until(r.stream, wait_readable(r.socket));
      if (flushed == udp_frame::Flushed::Failed) co_return;
      if (flushed == udp_frame::Flushed::Done) flush_pending = false;
    }
    auto receive = [&]() -> asio::awaitable<udp_recv::Result> {
      std::error_code ec;
      const std::size_t n = co_await r.socket.async_receive(asio::buffer(payload.data(), payload.size()),
                                                            asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(udp_recv::io_error(ec));
      co_return udp_recv::Received{n, udp::endpoint()};
    };
    auto got = co_await udp_recv::guarded(receive, r.logger);
    if (!got) {
      // A receive cut short because the relay ends for another reason says nothing of the socket.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (!rt::detail::is_cancelled(state)) {
        cli::log::write_line(r.logger, Level::Error, fmt::format("Local UDP socket error: {}", got.error().message()));
      }
      co_return;
    }
    const std::size_t m = got->first;
    if (debug_on(r.logger)) cli::log::write_line(r.logger, Level::Debug, fmt::format("Data from local to remote: {} bytes", m));
    const auto h = udp_frame::header(m);
    std::copy(h.begin(), h.end(), buf.begin());
    auto w = co_await dht::write_all(r.stream, std::span<const std::uint8_t>(buf.data(), udp_frame::HEADER_BYTES + m));
    if (!w) co_return;
    flush_pending = r.stream.needs_flush();
  }
}

// The stream's frames, each sent as one datagram to the service. Ends at the end of the stream or
// on a stream failure; a failed send is logged and skipped.
asio::awaitable<void> remote_to_local(Relay& r) {
  std::vector<std::uint8_t> buf(STREAM_READ_BYTES);
  udp_frame::Decoder decoder;
  std::vector<std::vector<std::uint8_t>> ready;  // kept, so their storage is reused
  std::size_t count = 0;
  for (;;) {
    auto n = co_await r.stream.read_some(buf);
    if (!n || *n == 0) co_return;
    if (debug_on(r.logger)) cli::log::write_line(r.logger, Level::Debug, fmt::format("Data from remote to local: {} bytes", *n));
    count = 0;
    auto fed = decoder.feed(std::span<const std::uint8_t>(buf.data(), *n), [&](std::span<const std::uint8_t> p) {
      if (count == ready.size()) ready.emplace_back();
      ready[count++].assign(p.begin(), p.end());
    });
    for (std::size_t i = 0; i < count; ++i) {
      auto c = co_await ensure_connected(r);
      std::error_code ec;
      if (c) {
        co_await r.socket.async_send(asio::buffer(ready[i]), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!c || ec) {
        const IoError e = c ? udp_recv::io_error(ec) : c.error();
        cli::log::write_line(r.logger, Level::Error, fmt::format("Send error to local: {}", e.message()));
      }
    }
    if (!fed) co_return;
  }
}

}  // namespace

asio::awaitable<void> run(cli::Logger logger, LocalTarget target, BoxedDuplex stream) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  std::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) co_return;
  Relay r{std::move(logger), std::move(target), *stream, std::move(socket)};
  (void)co_await rt::race(local_to_remote(r), remote_to_local(r));
  (void)co_await stream->shutdown();
  r.socket.close(ec);
}

}  // namespace pipes::udp_server
