#include "pipe/piper.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pipe/udp_recv.hpp"
#include "rt/blocking.hpp"
#include "rt/detail/wait.hpp"
#include "rt/race.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace pipes {

namespace {

using asio::experimental::deferred;
using asio::experimental::make_parallel_group;
using Level = cli::LogLevel;
template <class T>
using Result = Duplex::Result<T>;

bool debug_on(const cli::Logger& l) { return l.enabled && l.level <= cli::level_threshold(Level::Debug); }

bool is_aborted(const std::exception_ptr& e) { return rt::detail::is_operation_aborted(e); }

class TcpDuplex final : public Duplex {
 public:
  explicit TcpDuplex(asio::ip::tcp::socket s) : s_(std::move(s)) {}
  ~TcpDuplex() override {
    std::error_code ec;
    s_.close(ec);
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    if (out.empty()) co_return 0;
    std::error_code ec;
    const std::size_t n = co_await s_.async_read_some(asio::buffer(out.data(), out.size()),
                                                      asio::redirect_error(asio::use_awaitable, ec));
    co_return outcome(ec, n);
  }
  std::optional<Result<std::size_t>> try_read_some(std::span<std::uint8_t> out) override {
    if (out.empty()) return Result<std::size_t>(0);
    if (!nonblocking_) {
      std::error_code ec;
      s_.non_blocking(true, ec);
      if (ec) return std::nullopt;
      nonblocking_ = true;
    }
    std::error_code ec;
    const std::size_t n = s_.read_some(asio::buffer(out.data(), out.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    return outcome(ec, n);
  }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return 0;
    std::error_code ec;
    const std::size_t n = co_await s_.async_write_some(asio::buffer(data.data(), data.size()),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    co_return outcome(ec, n);
  }
  asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> shutdown() override {
    std::error_code ec;
    s_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return std::unexpected(udp_recv::io_error(ec));
    co_return Result<void>{};
  }
  bool needs_flush() const override { return false; }
  // The socket is handed to `ex`'s reactor: readiness is then seen on the thread that runs the
  // pumps instead of on a worker that would have to wake it.
  bool move_to(const asio::any_io_executor& ex) override {
    if (dht::same_context(ex, s_.get_executor())) return true;
    std::error_code ec;
    const auto protocol = s_.local_endpoint(ec).protocol();
    if (ec) return false;
    const auto fd = s_.release(ec);
    if (ec) return false;
    asio::ip::tcp::socket moved(ex);
    moved.assign(protocol, fd, ec);
    // Registering a descriptor fails only when the system is out of resources: the connection
    // is closed then, and its next operation reports the error.
    if (ec) ::close(fd);
    s_ = std::move(moved);
    nonblocking_ = false;
    return true;
  }

 private:
  static Result<std::size_t> outcome(const std::error_code& ec, std::size_t n) {
    if (n > 0) return n;
    if (!ec || ec == asio::error::eof) return 0;
    if (ec == asio::error::operation_aborted) return std::unexpected(dht::cancelled());
    return std::unexpected(udp_recv::io_error(ec));
  }

  asio::ip::tcp::socket s_;
  bool nonblocking_ = false;  // for reads that must not wait
};

// Cancels the other operations of a group once one ends with an error (or an exception).
struct StopOnError {
  template <class R>
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const R& r) const {
    return (e || !r) ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

}  // namespace

BoxedDuplex tcp_duplex(asio::ip::tcp::socket socket) { return std::make_unique<TcpDuplex>(std::move(socket)); }

namespace pump {

namespace {

// One read; while the writer holds unflushed bytes, a flush runs beside it until the read
// completes. The read is tried first, so the writer is flushed only when the reader has nothing
// ready; a read that completes is taken whichever finished first, and a cancelled one has taken
// nothing.
asio::awaitable<Result<std::size_t>> read_or_flush(Duplex& reader, Duplex& writer, std::span<std::uint8_t> buf,
                                                   bool& unflushed) {
  if (unflushed && !writer.needs_flush()) unflushed = false;
  if (!unflushed) co_return co_await reader.read_some(buf);
  if (auto now = reader.try_read_some(buf)) co_return std::move(*now);
  std::optional<Result<std::size_t>> r_read;
  std::optional<Result<void>> r_flush;
  const auto end = co_await rt::race(rt::into(reader.read_some(buf), &r_read), rt::into(writer.flush(), &r_flush));
  const std::exception_ptr& e_read = end.errors[0];
  const std::exception_ptr& e_flush = end.errors[1];
  if (e_read && !is_aborted(e_read)) std::rethrow_exception(e_read);
  if (!e_read && !dht::is_cancelled(*r_read)) co_return std::move(*r_read);
  // The read was abandoned for the flush.
  if (e_flush && !is_aborted(e_flush)) std::rethrow_exception(e_flush);
  if (e_flush) co_return std::unexpected(dht::cancelled());
  if (!*r_flush) co_return std::unexpected(r_flush->error());
  unflushed = false;
  co_return co_await reader.read_some(buf);
}

}  // namespace

asio::awaitable<Result<void>> run(Duplex& reader, Duplex& writer, const cli::Logger& logger, std::string_view label,
                                  std::string_view end_text, std::optional<Result<std::size_t>> first) {
  std::vector<std::uint8_t> buf(BUFFER_BYTES);
  bool unflushed = false;
  for (;;) {
    Result<std::size_t> r = 0;
    if (first) {
      r = std::move(*first);
      first.reset();
    } else {
      r = co_await read_or_flush(reader, writer, buf, unflushed);
    }
    if (!r) co_return std::unexpected(r.error());
    const std::size_t n = *r;
    if (n == 0) {
      cli::log::write_line(logger, Level::Debug, end_text);
      (void)co_await writer.shutdown();
      co_return Result<void>{};
    }
    if (debug_on(logger)) cli::log::write_line(logger, Level::Debug, fmt::format("{}: {} bytes", label, n));
    auto w = co_await dht::write_all(writer, std::span<const std::uint8_t>(buf.data(), n));
    if (!w) co_return std::unexpected(w.error());
    unflushed = true;
    if (n == buf.size() && buf.size() < BULK_BUFFER_BYTES) buf.resize(BULK_BUFFER_BYTES);
  }
}

}  // namespace pump

namespace piper {

namespace {

struct Waited {
  BoxedDuplex connected;  // none: the piper ends with `outcome`
  Result<void> outcome;
  // The end or error of the ready stream that a read met just as the connect completed: the
  // ready stream's pump starts with it.
  std::optional<Result<std::size_t>> ready_end;
};

using Joined = std::expected<Result<BoxedDuplex>, rt::JoinError>;

Waited connect_outcome(Joined joined) {
  if (!joined) return {nullptr, std::unexpected(IoError(driftsock::IoKind::Other, "connect operation aborted")), {}};
  if (!*joined) return {nullptr, std::unexpected(joined->error()), {}};
  return {std::move(**joined), Result<void>{}, {}};
}

asio::awaitable<Joined> join_op(rt::TaskHandle<Result<BoxedDuplex>>& t) { co_return co_await t.join(); }

// Reads the ready stream into `pending` (at most 64 KiB) while the connect runs.
asio::awaitable<Waited> wait_for_remote(const cli::Logger& logger, Duplex& ready, ConnectOp connect,
                                        std::vector<std::uint8_t>& pending) {
  auto ex = co_await asio::this_coro::executor;
  auto task = rt::spawn(ex, std::move(connect));
  std::vector<std::uint8_t> chunk(CHUNK_BYTES);
  for (;;) {
    const std::size_t limit = std::min(CHUNK_BYTES, PENDING_LIMIT - pending.size());
    if (limit == 0) co_return connect_outcome(co_await task.join());
    std::optional<Joined> r_join;
    std::optional<Result<std::size_t>> r_read;
    const auto end = co_await rt::race(rt::into(join_op(task), &r_join),
                                       rt::into(ready.read_some(std::span(chunk).first(limit)), &r_read));
    const std::exception_ptr& e_join = end.errors[0];
    const std::exception_ptr& e_read = end.errors[1];
    if (e_join && !is_aborted(e_join)) std::rethrow_exception(e_join);
    if (e_read && !is_aborted(e_read)) std::rethrow_exception(e_read);
    // Whatever a read took is kept, whichever finished first; a cancelled read took nothing.
    std::optional<Result<std::size_t>> read;
    if (!e_read && !dht::is_cancelled(*r_read)) read = std::move(*r_read);
    if (read && *read && **read > 0) {
      pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(**read));
    }
    // The connect is looked at first. A join that lost the race comes back cancelled while the
    // connect runs on.
    if (!e_join && !(!*r_join && r_join->error() == rt::JoinError::Cancelled)) {
      Waited w = connect_outcome(std::move(*r_join));
      if (w.connected && read && (!*read || **read == 0)) w.ready_end = std::move(read);
      co_return w;
    }
    if (!read) {
      // Both cancelled: the piper itself is being stopped.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (rt::detail::is_cancelled(state)) co_return Waited{nullptr, std::unexpected(dht::cancelled()), {}};
      continue;
    }
    if (!*read) co_return Waited{nullptr, std::unexpected(read->error()), {}};
    if (**read == 0) {
      if (!pending.empty()) {
        cli::log::write_line(logger, Level::Info,
                             fmt::format("connection closed before remote ready, {} bytes dropped", pending.size()));
      }
      co_return Waited{nullptr, Result<void>{}, {}};
    }
  }
}

// Runs both pumps; the first error stops the other at once.
asio::awaitable<Result<void>> pump_both(const cli::Logger& logger, Duplex& ready, Duplex& connected,
                                        std::optional<Result<std::size_t>> ready_end) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, r1, e2, r2] =
      co_await make_parallel_group(
          asio::co_spawn(ex, pump::run(connected, ready, logger, "Data from local to remote", "Local end, ending connection"),
                         deferred),
          asio::co_spawn(ex,
                         pump::run(ready, connected, logger, "Data from remote to local", "Connection end, ending local",
                                   std::move(ready_end)),
                         deferred))
          .async_wait(StopOnError{}, asio::use_awaitable);
  // The first to fail is the outcome; the other one only stopped because of it.
  for (std::size_t i : order) {
    const std::exception_ptr& e = i == 0 ? e1 : e2;
    const Result<void>& r = i == 0 ? r1 : r2;
    if (e && !is_aborted(e)) std::rethrow_exception(e);
    if (!e && !r) co_return r;
  }
  co_return Result<void>{};
}

}  // namespace

void destroy(const cli::Logger& logger, const Result<void>& outcome) {
  if (outcome) {
    cli::log::write_line(logger, Level::Info, "Destroying connection piper");
  } else {
    cli::log::write_line(logger, Level::Info,
                         fmt::format("Destroying connection piper due to error: {}", outcome.error().message()));
  }
}

namespace {

// The pipers pumping on each loop. Connections that share a Drift socket share its loop, whose
// one thread would then carry all their cipher work: a piper whose tunnel's loop is taken goes to
// a less busy lane, one hand-off per batch instead of none, but no longer in line behind the others.
class LoopLoad {
 public:
  class Ticket {
   public:
    explicit Ticket(const void* loop) : loop_(loop) {}
    Ticket(Ticket&& o) noexcept : loop_(std::exchange(o.loop_, nullptr)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (loop_) LoopLoad::leave(loop_);
    }

   private:
    const void* loop_;
  };

  static const void* key(const asio::any_io_executor& ex) { return &asio::query(ex, asio::execution::context); }
  static std::size_t pipers(const void* loop) {
    std::lock_guard lk(m_);
    auto it = find(loop);
    return it == load_.end() ? 0 : it->second;
  }
  static Ticket enter(const void* loop) {
    std::lock_guard lk(m_);
    auto it = find(loop);
    if (it == load_.end()) {
      load_.emplace_back(loop, 1);
    } else {
      ++it->second;
    }
    return Ticket(loop);
  }

 private:
  using Entry = std::pair<const void*, std::size_t>;
  static std::vector<Entry>::iterator find(const void* loop) {
    return std::find_if(load_.begin(), load_.end(), [loop](const Entry& e) { return e.first == loop; });
  }
  static void leave(const void* loop) {
    std::lock_guard lk(m_);
    auto it = find(loop);
    if (it == load_.end()) return;
    if (--it->second == 0) load_.erase(it);
  }

  static inline std::mutex m_;
  static inline std::vector<Entry> load_;  // one entry per loop with pipers on it: a handful
};

// Writes what was kept while the connect ran, then pumps both ways; writes the final line.
asio::awaitable<void> pipe_connected(cli::Logger logger, BoxedDuplex ready, BoxedDuplex connected,
                                     std::vector<std::uint8_t> pending, std::optional<Result<std::size_t>> ready_end,
                                     std::optional<LoopLoad::Ticket> ticket) {
  Result<void> outcome;
  if (!pending.empty()) outcome = co_await dht::write_all(*connected, pending);
  pending = {};
  if (outcome) outcome = co_await pump_both(logger, *ready, *connected, std::move(ready_end));
  ready.reset();
  connected.reset();
  ticket.reset();
  destroy(logger, outcome);
}

// Where the pumps run: the loop that serves the tunnel's Drift socket, with the local stream
// moved onto it, so that a message goes from one stream to the other on one thread; a less busy
// lane when other pipers pump there already. None when they stay where they are (no such loop,
// already on it, or a stream that cannot move).
std::optional<asio::any_io_executor> data_home(Duplex& ready, Duplex& connected, const asio::any_io_executor& here) {
  asio::any_io_executor home = connected.data_executor();
  if (!home) home = ready.data_executor();
  if (!home) return std::nullopt;
  if (const std::size_t busy = LoopLoad::pipers(LoopLoad::key(home)); busy > 0) {
    asio::any_io_executor lane = rt::lane_executor(here);
    if (!dht::same_context(lane, here) && LoopLoad::pipers(LoopLoad::key(lane)) < busy) home = std::move(lane);
  }
  if (dht::same_context(home, here)) return std::nullopt;
  if (!connected.move_to(home) || !ready.move_to(home)) return std::nullopt;
  return home;
}

}  // namespace

asio::awaitable<void> run(cli::Logger logger, BoxedDuplex ready, ConnectOp connect) {
  cli::log::write_line(logger, Level::Info, "Starting TCP connection piper");
  std::vector<std::uint8_t> pending;
  Waited w = co_await wait_for_remote(logger, *ready, std::move(connect), pending);
  if (!w.connected || !w.outcome) {
    ready.reset();
    destroy(logger, w.outcome);
    co_return;
  }
  const auto here = co_await asio::this_coro::executor;
  const auto home = data_home(*ready, *w.connected, here);
  std::optional<LoopLoad::Ticket> ticket;
  if (home) ticket.emplace(LoopLoad::enter(LoopLoad::key(*home)));
  auto piping = pipe_connected(std::move(logger), std::move(ready), std::move(w.connected), std::move(pending),
                               std::move(w.ready_end), std::move(ticket));
  if (!home) co_return co_await std::move(piping);
  // Aborting this task drops the handle, which aborts the piping as well.
  auto task = rt::spawn(*home, std::move(piping));
  (void)co_await task.join();
}

}  // namespace piper

IoError lookup_error(int code, int os_error) {
  if (code == EAI_SYSTEM) return IoError::from_os(os_error);
  return IoError(driftsock::IoKind::Other, fmt::format("failed to lookup address information: {}", ::gai_strerror(code)));
}

asio::awaitable<Result<std::vector<asio::ip::address>>> resolve_host(std::string host) {
  std::error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<asio::ip::address>{literal};
  // A name: the system's resolver blocks, so it runs on the blocking pool.
  auto job = [host]() -> Result<std::vector<asio::ip::address>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) return std::unexpected(lookup_error(rc, errno));
    std::vector<asio::ip::address> out;
    for (addrinfo* a = list; a; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
        out.emplace_back(asio::ip::address_v4(bytes));
      } else if (a->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
        out.emplace_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id));
      }
    }
    ::freeaddrinfo(list);
    return out;
  };
  auto looked_up = co_await rt::spawn_blocking(std::move(job));
  // A pool that is shut down resolves nothing.
  if (!looked_up) co_return std::vector<asio::ip::address>{};
  co_return std::move(*looked_up);
}

namespace tcp_server {

ConnectOp connect_target(cli::Logger logger, std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<asio::ip::tcp::endpoint> endpoints;
  // A name that does not resolve counts as one without addresses.
  auto addresses = co_await resolve_host(host);
  if (addresses) {
    for (const auto& ip : *addresses) endpoints.emplace_back(ip, port);
  }
  if (endpoints.empty()) {
    co_return std::unexpected(IoError(driftsock::IoKind::InvalidInput, "could not resolve to any address"));
  }
  IoError last;
  for (const auto& ep : endpoints) {
    asio::ip::tcp::socket socket(ex);
    std::error_code cec;
    co_await socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, cec));
    if (!cec) {
      socket.set_option(asio::ip::tcp::no_delay(true), cec);
      cli::log::write_line(logger, Level::Info, "Connected");
      co_return tcp_duplex(std::move(socket));
    }
    last = udp_recv::io_error(cec);
  }
  co_return std::unexpected(last);
}

asio::awaitable<void> run(cli::Logger logger, LocalTarget target, BoxedDuplex served) {
  auto op = connect_target(logger, std::move(target.host), target.port);
  co_await piper::run(std::move(logger), std::move(served), std::move(op));
}

}  // namespace tcp_server

}  // namespace pipes
