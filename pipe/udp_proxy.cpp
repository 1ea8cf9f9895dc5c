/*
 * Serves many local UDP sources from one socket, each through a session with its own tunnel
 * stream. udp_proxy::run binds the socket and spawns recv_loop, which races receive_datagrams
 * against serve_sends. A datagram goes through SessionMap into its session's inbox, and
 * local_to_remote frames it onto the stream. An answer comes back through remote_to_local and the
 * SocketSender queue to serve_sends, which reports each send's outcome to the waiting session. The
 * sessions belong to a task group inside the receive loop, so they end when it does.
 */
#include "pipe/udp_proxy.hpp"

#include <functional>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pipe/udp_frame.hpp"
#include "pipe/udp_recv.hpp"
#include "rt/race.hpp"
#include "rt/task.hpp"

namespace pipes {

using Level = cli::LogLevel;
using asio::ip::udp;
using driftsock::IoError;
using driftsock::IoKind;

std::string endpoint_text(const udp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// Mixes in the port so that sources on one host spread out; 5000 and 5001 contribute 10000 and
// 10002. Collisions do no harm, as the map compares whole endpoints.
std::size_t SessionMap::Hash::operator()(const udp::endpoint& e) const {
  return std::hash<std::string>()(e.address().to_string()) ^ (std::size_t(e.port()) << 1);
}

std::optional<rt::UnboundedReceiver<Datagram>> SessionMap::deliver(const udp::endpoint& source, Datagram datagram) {
  auto it = sessions_.find(source);
  // An inbox is closed only when its session has gone; the datagram then starts a new one.
  if (it != sessions_.end() && !it->second.is_closed() && it->second.send(std::move(datagram))) return std::nullopt;
  auto [tx, rx] = rt::unbounded_channel<Datagram>();
  // Queued before the receiver is handed out, so the new session finds its first datagram already
  // waiting.
  tx.send(std::move(datagram));
  // Must overwrite: a plain insert would keep the closed sender, and each later datagram from this
  // source would start yet another session.
  sessions_.insert_or_assign(source, std::move(tx));
  return std::move(rx);
}

asio::awaitable<std::expected<void, IoError>> SocketSender::send_to(Datagram payload, udp::endpoint to) const {
  // The sending half travels with the datagram, and serve_sends answers on it. Waiting for that
  // answer means a session's reader has at most one datagram in the shared queue.
  auto [done, outcome] = rt::oneshot<std::error_code>();
  // Fails when the queue's receiver has gone, which means the listener has ended.
  if (!tx_.send(OutgoingDatagram{std::move(payload), to, std::move(done)})) {
    co_return std::unexpected(driftsock::errors::aborted());
  }
  auto ec = co_await outcome.recv();
  // No outcome: the listener has ended, and its sessions with it.
  if (!ec) co_return std::unexpected(driftsock::errors::aborted());
  if (*ec) co_return std::unexpected(udp_recv::io_error(*ec));
  co_return std::expected<void, IoError>{};
}

namespace udp_client {

namespace {

IoError broken_pipe() { return IoError(IoKind::BrokenPipe, "broken pipe"); }

// Inbox to stream: ends without error when the inbox closes. A written frame only marks the
// stream for flushing; the flush runs while the next datagram is awaited and gives way to it, so
// a burst goes out back to back and no datagram waits for the peer to acknowledge the one before.
asio::awaitable<Duplex::Result<void>> local_to_remote(rt::UnboundedReceiver<Datagram>& inbox, Duplex& stream) {
  bool flush_pending = false;
  for (;;) {
    // Looks without waiting first, so no flush is started while datagrams are still queued.
    std::optional<Datagram> next = inbox.try_recv();
    if (!next && flush_pending) {
      std::optional<std::expected<Datagram, rt::Error>> got;
      const auto flushed = co_await udp_frame::flush_until(stream, rt::into(inbox.recv(), &got));
      if (flushed == udp_frame::Flushed::Failed) co_return std::unexpected(broken_pipe());
      if (flushed == udp_frame::Flushed::Done) flush_pending = false;
      // A datagram that arrived is written whether or not the flush finished. After GaveWay
      // flush_pending is still set, so the flush is tried again once the inbox runs empty.
      if (got && *got) {
        next = std::move(**got);
      } else if (flushed != udp_frame::Flushed::Done || (got && got->error() == rt::Error::Closed)) {
        // The inbox has closed, or the session is being torn down.
        co_return Duplex::Result<void>{};
      }
    } else if (!next) {
      // Nothing is left to flush, so a plain wait will do; a closed inbox is the normal end here.
      auto got = co_await inbox.recv();
      if (!got) co_return Duplex::Result<void>{};
      next = std::move(*got);
    }
    // Reached when the flush finished before a datagram came: the next pass waits without
    // flushing.
    if (!next) continue;
    const auto frame = udp_frame::encode(*next);
    auto wrote = co_await dht::write_all(stream, frame);
    if (!wrote) co_return std::unexpected(broken_pipe());
    flush_pending = stream.needs_flush();
  }
}

// Stream to source. At the stream's end it stops reading but does not end the session.
asio::awaitable<Duplex::Result<void>> remote_to_local(const cli::Logger& logger, const std::string& peer,
                                                      const udp::endpoint& source, const SocketSender& socket,
                                                      Duplex& stream) {
  std::vector<std::uint8_t> buf(READ_BUFFER);
  // Lives across reads, so a frame split between two of them is put together.
  udp_frame::Decoder decoder;
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    auto payloads = udp_frame::decode(decoder, std::span<const std::uint8_t>(buf.data(), *n));
    if (!payloads) co_return std::unexpected(std::move(payloads.error()));
    for (auto& p : *payloads) {
      cli::log::write_line(logger, Level::Debug, fmt::format("UDP response for {}: {} bytes", peer, p.size()));
      // Awaited one by one, which keeps the answers in stream order. A failed send costs only its
      // own datagram.
      auto sent = co_await socket.send_to(std::move(p), source);
      if (!sent) {
        cli::log::write_line(logger, Level::Error, fmt::format("Send error to {}: {}", peer, sent.error().message()));
      }
    }
  }
  // The remote side has ended: wait until the other direction ends the session.
  auto [keep, never] = rt::unbounded_channel<int>();
  (void)co_await never.recv();
  co_return Duplex::Result<void>{};
}

}  // namespace

asio::awaitable<void> run(cli::Logger logger, std::string peer, udp::endpoint source, SocketSender socket,
                          rt::UnboundedReceiver<Datagram> inbox, ConnectOp connect) {
  // Datagrams that arrive during the connect pile up in the inbox. If it fails, returning drops
  // the inbox, so the source's next datagram starts a new session with a new attempt.
  auto stream = co_await std::move(connect);
  if (!stream) {
    cli::log::write_line(logger, Level::Error, fmt::format("Remote error for {}: {}", peer, stream.error().message()));
    co_return;
  }
  Duplex& io = **stream;
  std::optional<Duplex::Result<void>> out_result;
  std::optional<Duplex::Result<void>> in_result;
  const auto end = co_await rt::race(rt::into(local_to_remote(inbox, io), &out_result),
                                     rt::into(remote_to_local(logger, peer, source, socket, io), &in_result));
  // A branch that threw left its result as a default one, as the group handed it back.
  const std::optional<Duplex::Result<void>>& first = end.order[0] == 0 ? out_result : in_result;
  const Duplex::Result<void> outcome = first ? *first : Duplex::Result<void>{};
  if (!outcome) {
    cli::log::write_line(logger, Level::Error, fmt::format("Remote error for {}: {}", peer, outcome.error().message()));
  }
  cli::log::write_line(logger, Level::Debug, fmt::format("Remote close for {}", peer));
}

}  // namespace udp_client

namespace udp_proxy {

asio::awaitable<std::expected<Started, IoError>> run(ClientContext ctx, std::string host, std::uint16_t port) {
  cli::log::write_line(ctx.logger, Level::Debug, "Handling UDP connection");
  auto settings = udp_settings(ctx);
  cli::Logger logger = ctx.logger;
  auto ex = co_await asio::this_coro::executor;
  auto resolved = co_await resolve_host(host);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const std::vector<asio::ip::address>& addresses = *resolved;
  if (addresses.empty()) co_return std::unexpected(IoError(IoKind::AddrNotAvailable));
  asio::ip::address chosen = addresses.front();
  for (const auto& a : addresses) {
    if (a.is_v4()) {
      chosen = a;
      break;
    }
  }
  auto socket = std::make_shared<udp::socket>(ex);
  const udp::endpoint ep(chosen, port);
  std::error_code ec;
  socket->open(ep.protocol(), ec);
  if (!ec) socket->bind(ep, ec);
  if (ec) co_return std::unexpected(udp_recv::io_error(ec));
  // Gives the real port when port was 0.
  auto local = socket->local_endpoint(ec);
  if (ec) co_return std::unexpected(udp_recv::io_error(ec));
  Started started{SocketAddress{local.address(), local.port()}, {}};
  started.task = rt::spawn(ex, recv_loop(std::move(socket), std::move(settings), std::move(logger)));
  co_return started;
}

asio::awaitable<void> recv_loop(std::shared_ptr<udp::socket> socket, StreamConnectSettings settings,
                                cli::Logger logger) {
  // The lambda owns the settings, and each call copies them into a fresh operation.
  ConnectFactory connect = [settings = std::move(settings)] { return clone_connect_future(settings); };
  // Passing a ConnectFactory selects the other overload, so this does not call itself.
  co_await recv_loop(std::move(socket), std::move(connect), std::move(logger));
}

namespace {

asio::awaitable<void> receive_datagrams(udp::socket& socket, const SocketSender& sender, const ConnectFactory& connect,
                                        const cli::Logger& logger) {
  auto ex = co_await asio::this_coro::executor;
  SessionMap sessions;
  rt::TaskGroup tasks;  // dropping it aborts every session
  std::vector<std::uint8_t> buf(RECV_BUFFER);
  for (;;) {
    auto got = co_await udp_recv::recv_from(socket, buf, logger);
    // Echoes of earlier sends have been skipped by recv_from already; whatever arrives here ends
    // the listener and, through the task group, its sessions.
    if (!got) {
      cli::log::write_line(logger, Level::Error, fmt::format("Proxy socket error: {}", got.error().message()));
      co_return;
    }
    const auto [n, source] = *got;
    const std::string text = endpoint_text(source);
    cli::log::write_line(logger, Level::Debug, fmt::format("UDP message from {}: {} bytes", text, n));
    // Copied out because buf is reused by the next receive while the session may still hold this
    // datagram.
    Datagram datagram(buf.begin(), buf.begin() + static_cast<long>(n));
    auto inbox = sessions.deliver(source, std::move(datagram));
    if (!inbox) continue;
    // connect() only builds the operation and the session awaits it, so receiving goes on while
    // the tunnel opens.
    tasks.spawn(ex, udp_client::run(logger, text, source, sender, std::move(*inbox), connect()));
  }
}

}  // namespace

// Owns the socket, the factory and the queue for the whole race, since both branches only borrow
// them.
asio::awaitable<void> recv_loop(std::shared_ptr<udp::socket> socket, ConnectFactory connect, cli::Logger logger) {
  auto [sender, queue] = socket_sends();
  // Both on this task's executor: the loop ends at its first receive error, and the sends stop
  // with it.
  (void)co_await rt::race(receive_datagrams(*socket, sender, connect, logger), serve_sends(*socket, queue));
}

std::pair<SocketSender, rt::UnboundedReceiver<OutgoingDatagram>> socket_sends() {
  auto [tx, rx] = rt::unbounded_channel<OutgoingDatagram>();
  return {SocketSender(std::move(tx)), std::move(rx)};
}

asio::awaitable<void> serve_sends(udp::socket& socket, rt::UnboundedReceiver<OutgoingDatagram>& queue) {
  for (;;) {
    auto next = co_await queue.recv();
    if (!next) co_return;
    std::error_code ec;
    // next keeps the payload alive until the send completes. The error lands in ec instead of
    // being thrown, so one bad destination does not stop the queue for the other sessions.
    co_await socket.async_send_to(asio::buffer(next->payload), next->to, asio::redirect_error(asio::use_awaitable, ec));
    next->sent.send(ec);
  }
}

}  // namespace udp_proxy

}  // namespace pipes
