/*
 * Takes tunnel streams off a queue, wraps each in a GuardedStream and hands it to a detached task
 * that pipes it to a local TCP or UDP target. handle_incoming drives this: guard adds the stream
 * to its peer's count before a task gets it, and the mode picks the serve function. The wrapper's
 * close callback leads back to on_stream_closed, which takes that count down again. Both ends
 * share the map in ctx.counts and hold its lock only for the map work, not while logging.
 */
#include "server/connection.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "dht/z32.hpp"
#include "jsval/string_number.hpp"
#include "pipe/mux.hpp"
#include "pipe/udp_server.hpp"
#include "rt/task.hpp"

namespace server {

using Level = cli::LogLevel;

GuardedStream::GuardedStream(dht::BoxedDuplex stream, CloseCallback on_close, bool run_on_drop)
    : stream_(std::move(stream)), on_close_(std::move(on_close)), run_on_drop_(run_on_drop) {}

GuardedStream::~GuardedStream() {
  // The callback runs while the inner stream still exists. The explicit reset then lets the stream
  // go before an unrun callback; by member order alone the callback would be destroyed first.
  if (run_on_drop_) run_close();
  stream_.reset();
  // A callback still here (run on drop off) goes without running.
}

void GuardedStream::run_close() {
  // Swapping the callback out under the lock makes it run at most once: a second caller, such as
  // the destructor after a read of 0 bytes, finds an empty optional. It is called after the lock
  // is released, so it may take other locks or come back here.
  std::optional<CloseCallback> callback;
  {
    std::lock_guard lock(close_lock_);
    callback.swap(on_close_);
  }
  // The second test covers a callback object that holds no function, which must not be called.
  if (callback && *callback) (*callback)();
}

void GuardedStream::after_read(const Result<std::size_t>& r) {
  if (!r || *r == 0) run_close();
}

// A read into an empty buffer gives 0 bytes without meaning the end, so its result does not count
// as one.
asio::awaitable<GuardedStream::Result<std::size_t>> GuardedStream::read_some(std::span<std::uint8_t> out) {
  auto r = co_await stream_->read_some(out);
  // A cancelled read has not reached the end of anything.
  if (!out.empty() && !dht::is_cancelled(r)) after_read(r);
  co_return r;
}

std::optional<GuardedStream::Result<std::size_t>> GuardedStream::try_read_some(std::span<std::uint8_t> out) {
  auto r = stream_->try_read_some(out);
  // An empty optional carries no read result, so it leaves the callback in place.
  if (r && !out.empty()) after_read(*r);
  return r;
}

asio::awaitable<GuardedStream::Result<std::size_t>> GuardedStream::write_some(std::span<const std::uint8_t> data) {
  return stream_->write_some(data);
}

asio::awaitable<GuardedStream::Result<void>> GuardedStream::flush() { return stream_->flush(); }

asio::awaitable<GuardedStream::Result<void>> GuardedStream::shutdown() { return stream_->shutdown(); }

asio::any_io_executor GuardedStream::data_executor() const { return stream_->data_executor(); }

bool GuardedStream::move_to(const asio::any_io_executor& ex) { return stream_->move_to(ex); }

bool GuardedStream::needs_flush() const { return stream_->needs_flush(); }

namespace connection {

void on_stream_closed(const ConnectionContext& ctx, const std::string& key_text) {
  bool last = false;
  {
    std::lock_guard lock(ctx.counts->lock);
    auto it = ctx.counts->open.find(key_text);
    if (it == ctx.counts->open.end()) return;
    // With two streams open the count drops to 1 and nothing is logged; the next close erases the
    // entry and logs. Erasing keeps the map from growing with peers that have left.
    if (it->second <= 1) {
      ctx.counts->open.erase(it);
      last = true;
    } else {
      --it->second;
    }
  }
  if (last) cli::log::write_line(ctx.logger, Level::Debug, fmt::format("Disconnected from {}", key_text));
}

std::unique_ptr<GuardedStream> guard(const ConnectionContext& ctx, dht::TunnelStream stream) {
  std::string key_text = dht::z32::encode(stream.remote_public_key);
  cli::log::write_line(ctx.logger, Level::Debug, fmt::format("Incoming connection received from {}", key_text));
  {
    std::lock_guard lock(ctx.counts->lock);
    // A new key starts at 0, so a peer's first stream gives 1.
    ++ctx.counts->open[key_text];
  }
  // Only the byte stream and its flag go on; the rest of the connection is let go here.
  const bool run_on_drop = stream.close_on_drop;
  dht::BoxedDuplex io = std::move(stream.io);
  stream = dht::TunnelStream{};
  // The callback owns copies of the context and the key text, so it stays valid after the
  // accepting loop has ended.
  CloseCallback on_close = [ctx, key_text = std::move(key_text)] { on_stream_closed(ctx, key_text); };
  return std::make_unique<GuardedStream>(std::move(io), std::move(on_close), run_on_drop);
}

std::optional<pipes::LocalTarget> target_address(const ConnectionContext& ctx) {
  if (!ctx.port) return std::nullopt;
  auto port = jsval::string_number::validate_port(*ctx.port);
  if (!port) return std::nullopt;
  // An absent host becomes the text "undefined", which is then used as the host name; only the
  // port can make the target fail.
  std::string host = ctx.host ? jsval::value::to_js_string(*ctx.host) : std::string("undefined");
  return pipes::LocalTarget{std::move(host), *port};
}

asio::awaitable<void> serve_tcp(ConnectionContext ctx, dht::BoxedDuplex stream) {
  auto target = target_address(ctx);
  if (!target) co_return;  // the stream is dropped, and so closed
  co_await pipes::tcp_server::run(ctx.logger, std::move(*target), std::move(stream));
}

asio::awaitable<void> serve_udp(ConnectionContext ctx, dht::BoxedDuplex stream) {
  auto target = target_address(ctx);
  if (!target) co_return;
  co_await pipes::udp_server::run(ctx.logger, std::move(*target), std::move(stream));
}

asio::awaitable<void> serve_tagged_stream(ConnectionContext ctx, dht::BoxedDuplex stream) {
  // Both handlers share one context, and each call copies it into the coroutine it starts. ctx is
  // moved from here on, so the logger below is read through the shared pointer.
  auto shared = std::make_shared<ConnectionContext>(std::move(ctx));
  pipes::mux::Handler tcp = [shared](dht::BoxedDuplex s) { return serve_tcp(*shared, std::move(s)); };
  pipes::mux::Handler udp = [shared](dht::BoxedDuplex s) { return serve_udp(*shared, std::move(s)); };
  (void)co_await pipes::mux::accept_tagged(shared->logger, std::move(stream), std::move(tcp), std::move(udp));
}

asio::awaitable<void> handle_incoming(ConnectionContext ctx, dht::ServerIncoming incoming) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await dht::incoming::next(incoming);
    if (!next) co_return;
    dht::BoxedDuplex stream = guard(ctx, std::move(*next));
    switch (ctx.mode) {
      case ProtocolMode::Both:
        cli::log::write_line(ctx.logger, Level::Debug, "Handling TCP+UDP connection");
        // Detached, so a long-lived stream does not hold up the next one. The task gets its own
        // copy of ctx because it can outlive this loop.
        rt::spawn(ex, serve_tagged_stream(ctx, std::move(stream))).detach();
        break;
      case ProtocolMode::Udp:
        cli::log::write_line(ctx.logger, Level::Debug, "Handling UDP connection");
        rt::spawn(ex, serve_udp(ctx, std::move(stream))).detach();
        cli::log::write_line(ctx.logger, Level::Debug, "UDP connection framed and piped");
        break;
      case ProtocolMode::Tcp:
        cli::log::write_line(ctx.logger, Level::Debug, "Handling TCP connection");
        rt::spawn(ex, serve_tcp(ctx, std::move(stream))).detach();
        cli::log::write_line(ctx.logger, Level::Debug, "TCP connection piped");
        break;
    }
  }
}

}  // namespace connection
}  // namespace server
