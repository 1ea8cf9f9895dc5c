/*
 * Turns an established peer connection into a TunnelStream and follows its path state while
 * someone watches it. Both wrap functions call build, which moves the connection into a shared
 * core, gives that core to the byte stream and a weak reference to the probe, and prepares the
 * path channel. The watcher task starts as a separate last step, so a suspended node can refuse
 * the connection before the task exists. From then on bytes go through the core, while path
 * changes pass from the source channel through watch_path to the stream's own channel.
 */
#include "dht/path.hpp"

#include "dht/check_order.hpp"
#include "rt/race.hpp"
#include "rt/task.hpp"

namespace dht::path {

// TunnelIo owns the core and RttProbe refers to it weakly, so dropping the byte stream ends the
// connection and gives up the lease even if a probe is still around.
struct TunnelStreamCore {
  explicit TunnelStreamCore(EstablishedConnection c)
      : stream(std::move(c.stream)), drift(std::move(c.drift)), lease(std::move(c.lease)) {}
  meshquill_dht::SecretStream stream;
  std::optional<driftsock::StreamControl> drift;
  std::shared_ptr<void> lease;
};

namespace {

using meshquill_dht::secret_stream::io::to_io_error;
using Slot = meshquill_dht::SecretStream::Slot;

class TunnelIo final : public Duplex {
 public:
  TunnelIo(std::shared_ptr<TunnelStreamCore> core, asio::any_io_executor lane)
      : core_(std::move(core)), lane_(std::move(lane)) {}

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    if (out.empty()) co_return 0;
    auto r = co_await core_->stream.read_some(out);
    if (!r) co_return std::unexpected(to_io_error(r.error()));
    co_return *r;
  }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return 0;
    auto r = co_await core_->stream.write_some(data);
    if (!r) co_return std::unexpected(to_io_error(r.error()));
    co_return *r;
  }
  asio::awaitable<Result<void>> flush() override {
    auto r = co_await core_->stream.flush();
    if (!r) co_return std::unexpected(to_io_error(r.error()));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> shutdown() override {
    // No keepalive after the end has been sent.
    core_->stream.set_timer(Slot::Keepalive, {});
    auto r = co_await core_->stream.shutdown();
    if (!r) {
      IoError e = to_io_error(r.error());
      // A broken pipe counts as a successful shutdown: the connection is already gone, so no end
      // can be sent. Other errors go to the caller.
      if (e.kind() != driftsock::IoKind::BrokenPipe) co_return std::unexpected(std::move(e));
    }
    co_return Result<void>{};
  }
  asio::any_io_executor data_executor() const override { return lane_; }
  // Every operation completes on its caller's executor: the stream serves any.
  bool move_to(const asio::any_io_executor&) override { return true; }

 private:
  std::shared_ptr<TunnelStreamCore> core_;
  asio::any_io_executor lane_;  // the Drift socket's loop; none over another transport
};

// Follows the source watch into `out` until the source closes or nobody holds `out`'s receivers.
// A flag source reads as PATH_RELAYED (false) and PATH_DIRECT (true). When a change (or the
// source's end) and the going of the last receiver are ready at one wake-up, which of the two is
// served first is drawn from `random`.
template <class S>
asio::awaitable<void> watch_path(rt::WatchReceiver<S> source, rt::WatchSender<std::uint8_t> out, rt::Random& random) {
  using Ended = std::optional<std::expected<void, rt::Error>>;
  for (;;) {
    // A slot stays empty when its wait was cancelled, so after the race a filled one tells which
    // wait finished and how.
    Ended changed;
    Ended unwatched;
    auto on_change = rt::into(source.changed(), &changed);
    auto on_unwatched = rt::into(out.closed(), &unwatched);
    (void)co_await rt::race(std::move(on_change), std::move(on_unwatched));
    // The loser may be ready as well although its wait was cancelled: ask the channels.
    const bool source_closed = changed && !*changed && changed->error() == rt::Error::Closed;
    // has_changed() catches a value that came in while the wait was being cancelled; without it
    // that change could be taken for nothing ready and end the loop.
    const bool source_ready = (changed && *changed) || source_closed || source.has_changed();
    const auto first = first_ready({source_ready, out.is_closed()}, random);
    // Nothing ready: both waits were cancelled, the task is being stopped.
    if (!first || *first == 1) break;
    // A source can close with its last value still unread. That value is passed on first, and a
    // later turn then finds nothing new and stops.
    if (source_closed && !source.has_changed()) break;
    const auto value = static_cast<std::uint8_t>(source.borrow_and_update());
    if (!out.is_closed()) out.send(value);
  }
}

// Members are destroyed in reverse order, so the hold is released before the socket handle goes.
struct KeptSocket {
  std::optional<driftsock::DriftSocket> socket;
  std::optional<meshquill_dht::peerdht::reuse::HeldSocket> held;
};

TunnelStream build(EstablishedConnection conn, std::optional<rt::WatchReceiver<std::uint8_t>>& source,
                   std::optional<rt::WatchSender<std::uint8_t>>& watcher_out) {
  // The path is taken out first: the core keeps just the stream, the control and the lease, and
  // the rest of conn is lost once it moves there.
  source = std::move(conn.path);
  conn.stream.set_timer(Slot::Keepalive, KEEPALIVE);
  TunnelStream t;
  t.details_id = conn.details_id;
  t.details = conn.details;
  t.remote_public_key = conn.remote_public_key;
  asio::any_io_executor lane;
  if (auto* drift = conn.stream.underlying<driftsock::DriftAsyncStream>()) lane = drift->socket_executor();
  auto core = std::make_shared<TunnelStreamCore>(std::move(conn));
  // Made before the next line moves core away; a probe built from an empty pointer would report no
  // time.
  t.rtt_probe = RttProbe(core);
  t.io = std::make_unique<TunnelIo>(std::move(core), std::move(lane));
  if (source) {
    // The new channel opens with the source's present state, so a reader has a value before the
    // watcher first runs.
    auto [tx, rx] = rt::watch_channel<std::uint8_t>(source->borrow());
    watcher_out.emplace(std::move(tx));
    t.path.emplace(std::move(rx));
  }
  return t;
}

// The detached task keeps a reference to random, which therefore has to outlive it. Without a path
// nothing is started.
void start_watcher(const asio::any_io_executor& ex, std::optional<rt::WatchReceiver<std::uint8_t>> source,
                   std::optional<rt::WatchSender<std::uint8_t>> out, rt::Random& random) {
  if (!source || !out) return;
  rt::spawn(ex, watch_path(std::move(*source), std::move(*out), random)).detach();
}

}  // namespace

std::optional<std::chrono::nanoseconds> RttProbe::operator()() const {
  auto core = core_.lock();
  if (!core || !core->drift) return std::nullopt;
  const std::uint32_t ms = driftsock::stats(*core->drift).rtt_ms;
  if (ms == 0) return std::nullopt;
  // 1234 ms becomes 1 s plus 234,000,000 ns; 0 was answered above as no estimate.
  return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds(std::uint64_t{ms % 1000} * 1'000'000);
}

rt::WatchReceiver<std::uint8_t> path_state(const asio::any_io_executor& ex, rt::WatchReceiver<bool> direct_path,
                                           rt::Random& random) {
  auto [tx, rx] = rt::watch_channel<std::uint8_t>(direct_path.borrow() ? PATH_DIRECT : PATH_RELAYED);
  rt::spawn(ex, watch_path(std::move(direct_path), std::move(tx), random)).detach();
  // rx is a structured binding, which a plain return would not move implicitly.
  return std::move(rx);
}

std::shared_ptr<void> keep_socket(std::optional<driftsock::DriftSocket> socket,
                                  std::optional<meshquill_dht::peerdht::reuse::HeldSocket> held) {
  if (!socket && !held) return nullptr;
  return std::make_shared<KeptSocket>(KeptSocket{std::move(socket), std::move(held)});
}

std::expected<TunnelStream, DhtError> wrap_stream(const DhtState& state, EstablishedConnection conn) {
  // Read before build moves the stream away.
  auto ex = conn.stream.get_executor();
  std::optional<rt::WatchReceiver<std::uint8_t>> source;
  std::optional<rt::WatchSender<std::uint8_t>> out;
  TunnelStream t = build(std::move(conn), source, out);
  // Checked after build, so returning here destroys t and the connection with it. A node without
  // the flag counts as not suspended.
  if (state.node.suspended && state.node.suspended->load()) {
    return std::unexpected(DhtError::coded("SUSPENDED", "Suspended"));
  }
  start_watcher(ex, std::move(source), std::move(out), *state.random);
  return t;
}

TunnelStream wrap(EstablishedConnection conn, rt::Random& random) {
  auto ex = conn.stream.get_executor();
  std::optional<rt::WatchReceiver<std::uint8_t>> source;
  std::optional<rt::WatchSender<std::uint8_t>> out;
  TunnelStream t = build(std::move(conn), source, out);
  start_watcher(ex, std::move(source), std::move(out), random);
  return t;
}

}  // namespace dht::path
