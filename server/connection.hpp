#pragma once
// Serving the incoming tunnel connections of a running server: each stream from the facade
// server's incoming queue is counted for its peer, given a callback that runs once when the
// stream ends, and served in a task of its own to the local TCP service, the local UDP service,
// or (TCP+UDP mode) whichever its tag names.
//
//   server::ConnectionContext ctx{logger, host, port, server::new_peer_counts(), mode};
//   rt::spawn(ex, server::connection::handle_incoming(ctx, std::move(incoming)));

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "console/console.hpp"
#include "dht/duplex.hpp"
#include "dht/path.hpp"
#include "dht/server.hpp"
#include "jsval/value.hpp"
#include "pipe/piper.hpp"

namespace server {

// Open streams per peer, by the peer's z-base-32 key text; an entry exists while its count is at
// least 1. Only used to say "Disconnected from {}" once a peer has no stream left.
struct PeerConnectionCounts {
  std::mutex lock;
  std::unordered_map<std::string, std::uint64_t> open;  // under lock
};

// 0 TCP, 1 UDP, 2 TCP and UDP.
enum class ProtocolMode : std::uint8_t { Tcp = 0, Udp = 1, Both = 2 };

// What every served stream needs. Copies share the logger's sinks and the counts.
struct ConnectionContext {
  cli::Logger logger;
  std::optional<jsval::Value> host;
  std::optional<jsval::Value> port;  // checked per stream
  std::shared_ptr<PeerConnectionCounts> counts = std::make_shared<PeerConnectionCounts>();
  ProtocolMode mode = ProtocolMode::Tcp;
};

// Runs once, when the stream ends or is dropped.
using CloseCallback = std::move_only_function<void()>;

// The stream the pipes get: the tunnel stream whose first ended or failed read (or, with run on
// drop, its drop) runs the close callback, once. Writes, flushes and shutdowns go straight through.
class GuardedStream final : public dht::Duplex {
 public:
  GuardedStream(dht::BoxedDuplex stream, CloseCallback on_close, bool run_on_drop);
  ~GuardedStream() override;
  GuardedStream(const GuardedStream&) = delete;
  GuardedStream& operator=(const GuardedStream&) = delete;

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  std::optional<Result<std::size_t>> try_read_some(std::span<std::uint8_t> out) override;
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override;
  asio::awaitable<Result<void>> flush() override;
  asio::awaitable<Result<void>> shutdown() override;
  bool needs_flush() const override;
  asio::any_io_executor data_executor() const override;
  bool move_to(const asio::any_io_executor& ex) override;

 private:
  void after_read(const Result<std::size_t>& r);
  void run_close();

  dht::BoxedDuplex stream_;
  std::mutex close_lock_;
  std::optional<CloseCallback> on_close_;  // under close_lock_
  bool run_on_drop_ = true;
};

namespace connection {

// Takes streams from the queue until it is closed and empty; each one is served in a detached
// task. Status lines (DEBUG): "Incoming connection received from {}", "Handling ... connection",
// "TCP connection piped" / "UDP connection framed and piped".
asio::awaitable<void> handle_incoming(ConnectionContext ctx, dht::ServerIncoming incoming);

// The stream as the pipes get it, counted for its peer; the loop's steps 1 to 5 for one stream.
std::unique_ptr<GuardedStream> guard(const ConnectionContext& ctx, dht::TunnelStream stream);

// The local service: the port checked, the host as text; none when the port check fails.
std::optional<pipes::LocalTarget> target_address(const ConnectionContext& ctx);

// Serve one stream to the local TCP service, the local UDP service, or by its tag.
asio::awaitable<void> serve_tcp(ConnectionContext ctx, dht::BoxedDuplex stream);
asio::awaitable<void> serve_udp(ConnectionContext ctx, dht::BoxedDuplex stream);
asio::awaitable<void> serve_tagged_stream(ConnectionContext ctx, dht::BoxedDuplex stream);

// The close callback: one stream of the peer fewer; "Disconnected from {}" when it was the last.
void on_stream_closed(const ConnectionContext& ctx, const std::string& key_text);

}  // namespace connection
}  // namespace server
