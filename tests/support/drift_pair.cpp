#include "support/drift_pair.hpp"

#include <sodium.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "driftsock/native/runtime.hpp"
#include "driftsock/native/stream/attach.hpp"
#include "driftsock/native/udp.hpp"

namespace tw_test {

namespace ds = driftsock::native;

namespace {

// A fast, seeded byte pattern.
class Pattern {
 public:
  explicit Pattern(std::uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void fill(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      const std::size_t k = std::min<std::size_t>(n, 8);
      std::memcpy(p, &x_, k);
      p += k;
      n -= k;
    }
  }

 private:
  std::uint64_t x_;
};

class Hasher {
 public:
  Hasher() { crypto_generichash_init(&st_, nullptr, 0, 32); }
  void add(const std::uint8_t* p, std::size_t n) { crypto_generichash_update(&st_, p, n); }
  Digest done() {
    Digest d{};
    crypto_generichash_final(&st_, d.data(), d.size());
    return d;
  }

 private:
  crypto_generichash_state st_;
};

}  // namespace

namespace {

ds::DriftSocket bind_loopback_on(const asio::any_io_executor& ex, std::uint16_t* port) {
  ds::DriftSocket s = ds::socket::create();
  if (!ds::socket::bind(s, ds::SocketAddr::v4(127, 0, 0, 1, 0), ex)) throw std::runtime_error("bind");
  if (port) *port = ds::socket::local_addr(s)->port;
  return s;
}

}  // namespace

ds::DriftSocket bind_loopback(rt::Runtime& rt, std::uint16_t* port) { return bind_loopback_on(rt.executor(), port); }

DriftPair make_pair(rt::Runtime& rt, LossyRelay* relay, std::uint32_t id_a, std::uint32_t id_b, PairLoops loops) {
  if (sodium_init() < 0) throw std::runtime_error("sodium");
  DriftPair p;
  p.sa = bind_loopback(rt, &p.port_a);
  // A socket bound on a runtime lane's executor stays on that lane.
  p.sb = loops == PairLoops::Shared ? bind_loopback_on(ds::socket::udp_of(p.sa)->executor(), &p.port_b)
                                    : bind_loopback(rt, &p.port_b);
  ds::SocketAddr to_b = ds::SocketAddr::v4(127, 0, 0, 1, p.port_b);
  ds::SocketAddr to_a = ds::SocketAddr::v4(127, 0, 0, 1, p.port_a);
  if (relay) {
    relay->set_peers(p.port_a, p.port_b);
    to_b.port = relay->port_a();  // A sends to the relay's port A, which forwards to B
    to_a.port = relay->port_b();
  }
  ds::stream::DriftStream a = ds::runtime::create_stream(id_a);
  ds::stream::DriftStream b = ds::runtime::create_stream(id_b);
  if (!ds::stream::handle::connect(a, p.sa, id_b, to_b)) throw std::runtime_error("connect a");
  if (!ds::stream::handle::connect(b, p.sb, id_a, to_a)) throw std::runtime_error("connect b");
  p.control_a.emplace(ds::stream::handle::control_handle(a));
  p.control_b.emplace(ds::stream::handle::control_handle(b));
  p.a.emplace(ds::async_stream::into_async(std::move(a)));
  p.b.emplace(ds::async_stream::into_async(std::move(b)));
  return p;
}

asio::awaitable<Transfer> send_pattern(ds::async_stream::DriftAsyncStream& s, std::uint64_t bytes, std::uint64_t seed,
                                       std::size_t chunk, bool shutdown) {
  Pattern pat(seed);
  Hasher h;
  std::vector<std::uint8_t> buf(chunk);
  std::uint64_t left = bytes;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk));
    pat.fill(buf.data(), n);
    h.add(buf.data(), n);
    co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::use_awaitable);
    left -= n;
  }
  if (shutdown) co_await s.async_shutdown(asio::use_awaitable);
  co_return Transfer{bytes, h.done()};
}

asio::awaitable<Transfer> receive_all(ds::async_stream::DriftAsyncStream& s, std::size_t buf_size) {
  Hasher h;
  std::vector<std::uint8_t> buf(buf_size);
  std::uint64_t total = 0;
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec) throw std::system_error(ec);
    h.add(buf.data(), n);
    total += n;
  }
  co_return Transfer{total, h.done()};
}

Digest pattern_digest(std::uint64_t bytes, std::uint64_t seed) {
  Pattern pat(seed);
  Hasher h;
  std::vector<std::uint8_t> buf(1 << 20);
  while (bytes > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, buf.size()));
    pat.fill(buf.data(), n);
    h.add(buf.data(), n);
    bytes -= n;
  }
  return h.done();
}

bool processor_running(const ds::stream::SharedState& st) {
  // Every end of the processor, also an abort, tears the control state down.
  auto g = st->lock();
  return g->control_watch && !g->control_watch->borrow();
}

bool settle(const std::vector<ds::stream::SharedState>& states) {
  // Every end of a processor turns its stream's control watch to closed, once the stream's
  // tombstone is in place (or its table entry gone). What is left of the processor's last turn
  // the runtime's shutdown lets complete; a linger task spawned then is aborted before it starts.
  // The processors run on their own runtimes' threads; the watches are awaited here on a context
  // of this thread.
  std::vector<ds::stream::ControlWatch> watches;
  for (const auto& st : states) {
    auto g = st->lock();
    if (g->control_watch) watches.push_back(g->control_watch->subscribe());
  }
  asio::io_context ctx;
  asio::cancellation_signal give_up;
  bool ended = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (ds::stream::ControlWatch& w : watches) {
          auto closed = co_await w.wait_for([](bool c) { return c; });
          // A watch whose sender went is ended too: only the processor's state holds it.
          if (!closed && closed.error() == rt::Error::Cancelled) co_return;
        }
        ended = true;
      },
      asio::bind_cancellation_slot(give_up.slot(), asio::detached));
  ctx.run_for(std::chrono::seconds(10));
  if (!ended) {
    // Out of time: the wait leaves the watches' waiter lists before the context goes.
    give_up.emit(asio::cancellation_type::terminal);
    ctx.restart();
    ctx.run();
  }
  return ended;
}

}  // namespace tw_test
