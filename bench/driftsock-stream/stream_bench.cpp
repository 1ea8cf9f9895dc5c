// Prints one table: single-stream throughput of a Drift stream on loopback beside plain TCP in the
// same run, the same through the lossy relay at 1% loss, the round trip of a 64-byte ping-pong
// (each Drift end on its socket's loop; again with both sockets on one loop; again with both ends
// on the runtime's workers) with the context switches it takes per round trip, and the heap taken
// by 1,000 idle connected streams.
//
//   driftsock_stream_bench [--mib N] [--lossy-mib N] [--pings N] [--streams N] [--profile-ping 1]
//
// --profile-ping 1 runs only the ping-pong with both sockets on one loop, --profile-ping 2 only the
// one with each end on its own socket's loop (for a profiler).

#include <malloc.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "driftsock/native/runtime.hpp"
#include "driftsock/native/socket.hpp"
#include "driftsock/native/udp.hpp"
#include "driftsock/native/stream/attach.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/drift_pair.hpp"
#include "support/tcp_pair.hpp"

// Every heap allocation of the process is counted, so that the steady state of a transfer can be
// checked for allocations per packet.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}

extern "C" {
void* malloc(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t b) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, std::size_t a, std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  *out = __libc_memalign(a, n);
  return *out ? 0 : 12;
}
}

namespace {

namespace ds = driftsock::native;
using Clock = std::chrono::steady_clock;
using asio::use_awaitable;

struct Options {
  std::uint64_t mib = 256;
  std::uint64_t lossy_mib = 64;
  int pings = 2000;
  int streams = 1000;
  int profile_ping = 0;  // only one ping-pong, for a profiler: 1 both sockets on one loop, 2 apart
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU seconds the whole process has used so far (every thread, user and system).
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Receive and send system calls made on one socket so far.
driftsock::native::UdpSocket::Calls calls_of(const driftsock::native::DriftSocket& s) {
  auto udp = driftsock::native::socket::udp_of(s);
  return udp ? udp->calls() : driftsock::native::UdpSocket::Calls{};
}

// Allocations counted while the reader went from a quarter to three quarters of the transfer.
struct SteadyWindow {
  std::uint64_t allocs = 0;
  std::uint64_t bytes = 0;
};
SteadyWindow g_window;

// Writes `bytes` from a fixed buffer, then reads until the end on the other side; returns seconds.
template <class W, class R>
asio::awaitable<double> pump(W& writer, R& reader, std::uint64_t bytes, bool shutdown_drift) {
  auto ex = co_await asio::this_coro::executor;
  auto t0 = Clock::now();
  g_window = {};
  auto read_task = rt::spawn(ex, [](R& reader, std::uint64_t expect) -> asio::awaitable<std::uint64_t> {
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t total = 0;
    std::uint64_t allocs_at = 0, bytes_at = 0;
    for (;;) {
      std::error_code ec;
      std::size_t n = co_await reader.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      total += n;
      if (bytes_at == 0 && total >= expect / 4) {
        allocs_at = g_allocs.load();
        bytes_at = total;
      } else if (bytes_at != 0 && total >= expect * 3 / 4 && g_window.bytes == 0) {
        g_window = {g_allocs.load() - allocs_at, total - bytes_at};
      }
    }
    co_return total;
  }(reader, bytes));
  std::vector<std::uint8_t> buf(256 * 1024, 0x5a);
  for (std::uint64_t left = bytes; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    co_await asio::async_write(writer, asio::buffer(buf.data(), n), use_awaitable);
    left -= n;
  }
  if constexpr (requires { writer.async_shutdown(use_awaitable); }) {
    co_await writer.async_shutdown(use_awaitable);
  } else {
    writer.shutdown(asio::ip::tcp::socket::shutdown_send);
  }
  std::uint64_t got = *co_await read_task.join();
  double dt = seconds_since(t0);
  if (got != bytes) std::fprintf(stderr, "short transfer: %llu of %llu\n", (unsigned long long)got, (unsigned long long)bytes);
  co_return dt;
}

// Context switches of the whole process so far (every thread, voluntary and forced).
std::uint64_t context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_nvcsw + u.ru_nivcsw);
}

struct PingPong {
  std::vector<double> us;  // round trips, sorted
  double switches = 0;     // context switches per round trip
};

// The echo side runs on `echo_ex`, the pinging side on `ping_ex`, each as its own task.
template <class S>
PingPong ping_pong(rt::Runtime& rt, S& a, S& b, int rounds, const asio::any_io_executor& ping_ex,
                   const asio::any_io_executor& echo_ex) {
  auto echo = rt::spawn(echo_ex, [](S& b, int rounds) -> asio::awaitable<void> {
    std::array<std::uint8_t, 64> m{};
    for (int i = 0; i < rounds; ++i) {
      co_await asio::async_read(b, asio::buffer(m), use_awaitable);
      co_await asio::async_write(b, asio::buffer(m), use_awaitable);
    }
  }(b, rounds));
  auto ping = rt::spawn(ping_ex, [](S& a, int rounds) -> asio::awaitable<PingPong> {
    PingPong r;
    r.us.reserve(rounds);
    std::array<std::uint8_t, 64> m{};
    const std::uint64_t cs0 = context_switches();
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      co_await asio::async_write(a, asio::buffer(m), use_awaitable);
      co_await asio::async_read(a, asio::buffer(m), use_awaitable);
      r.us.push_back(seconds_since(t0) * 1e6);
    }
    r.switches = static_cast<double>(context_switches() - cs0) / rounds;
    co_return r;
  }(a, rounds));
  PingPong r = rt.block_on([](rt::TaskHandle<PingPong>& ping, rt::TaskHandle<void>& echo) -> asio::awaitable<PingPong> {
    PingPong r = *co_await ping.join();
    (void)co_await echo.join();
    co_return r;
  }(ping, echo));
  std::sort(r.us.begin(), r.us.end());
  return r;
}

std::size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void row(const char* what, const std::string& drift, const std::string& tcp, const std::string& ratio) {
  std::printf("| %-42s | %14s | %14s | %8s |\n", what, drift.c_str(), tcp.c_str(), ratio.c_str());
}

std::string fmt_d(double v, const char* unit) {
  char b[64];
  std::snprintf(b, sizeof b, "%.2f %s", v, unit);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--mib") o.mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--lossy-mib") o.lossy_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--pings") o.pings = std::atoi(argv[i + 1]);
    if (k == "--streams") o.streams = std::atoi(argv[i + 1]);
    if (k == "--profile-ping") o.profile_ping = std::atoi(argv[i + 1]);
  }
  rt::Runtime rt;
  const std::uint64_t bytes = o.mib << 20;

  if (o.profile_ping) {
    std::vector<ds::stream::SharedState> states;
    {
      const bool shared = o.profile_ping == 1;
      tw_test::DriftPair p = shared ? tw_test::make_pair(rt, nullptr, 1, 2, tw_test::PairLoops::Shared) : tw_test::make_pair(rt);
      PingPong r = ping_pong(rt, *p.a, *p.b, o.pings, p.a->socket_executor(), p.b->socket_executor());
      std::printf("ping-pong median, %s: %.2f us (%.2f context switches per round trip)\n",
                  shared ? "both sockets on one loop" : "each end on its own loop", r.us[r.us.size() / 2], r.switches);
      states = {p.a->state(), p.b->state()};
    }
    tw_test::settle(states);
    return 0;
  }
  // Throughput, TCP first, then Drift, in the same run.
  double tcp_s, drift_s, lossy_s;
  double tcp_cpu, drift_cpu;
  driftsock::native::UdpSocket::Calls sender_calls, receiver_calls;
  SteadyWindow drift_window;
  {
    tw_test::TcpPair t = tw_test::tcp_pair(rt);
    const double c0 = cpu_seconds();
    tcp_s = rt.block_on(pump(t.a, t.b, bytes, false));
    tcp_cpu = cpu_seconds() - c0;
  }
  std::vector<ds::stream::SharedState> states;
  {
    tw_test::DriftPair p = tw_test::make_pair(rt);
    std::atomic<bool> done{false};
    std::thread watch;
    if (std::getenv("DRIFT_BENCH_TRACE")) {
      watch = std::thread([&, st = p.a->state()] {
        while (!done) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          auto g = st->lock();
          std::fprintf(stderr, "cwnd=%u pace=%u srtt_us=%u min_rtt_us=%d inflight=%u sent_map=%zu sacked=%u lost=%u q=%zu mtu=%llu rwnd=%u ca=%u mode=%d rto_count=%u\n",
                       g->cwnd, g->pacing_bytes_per_ms, g->srtt_us, g->min_rtt_us ? (int)*g->min_rtt_us : -1, g->in_flight(),
                       g->sent_map.size(), g->sacked_count, g->lost_count, g->send_queue.size(), (unsigned long long)g->mtu,
                       g->remote_window, g->ca_state, (int)g->bbr.mode, g->rto_count);
        }
      });
    }
    const double c0 = cpu_seconds();
    drift_s = rt.block_on(pump(*p.a, *p.b, bytes, true));
    drift_cpu = cpu_seconds() - c0;
    sender_calls = calls_of(p.sa);
    receiver_calls = calls_of(p.sb);
    drift_window = g_window;
    done = true;
    if (watch.joinable()) watch.join();
    states = {p.a->state(), p.b->state()};
  }
  tw_test::settle(states);
  tw_test::LossyRelayStats relay_stats;
  {
    tw_test::LossyRelayOptions ro;
    ro.drop = 0.01;
    ro.seed = 42;
    tw_test::LossyRelay relay(ro);
    {
      tw_test::DriftPair p = tw_test::make_pair(rt, &relay);
      lossy_s = rt.block_on(pump(*p.a, *p.b, o.lossy_mib << 20, true));
      states = {p.a->state(), p.b->state()};
    }
    tw_test::settle(states);
    relay_stats = relay.stats();
  }

  // Ping-pong.
  // Each Drift end runs where its socket's loop runs, as an application that wants the lowest
  // latency does; TCP's ends run on the runtime's workers, where its sockets are.
  PingPong tcp_pp, drift_pp, drift_workers_pp, drift_shared_pp;
  {
    tw_test::TcpPair t = tw_test::tcp_pair(rt);
    tcp_pp = ping_pong(rt, t.a, t.b, o.pings, rt.executor(), rt.executor());
  }
  {
    tw_test::DriftPair p = tw_test::make_pair(rt);
    drift_pp = ping_pong(rt, *p.a, *p.b, o.pings, p.a->socket_executor(), p.b->socket_executor());
    states = {p.a->state(), p.b->state()};
  }
  tw_test::settle(states);
  {
    // Both sockets on one loop, both ends there too.
    tw_test::DriftPair p = tw_test::make_pair(rt, nullptr, 1, 2, tw_test::PairLoops::Shared);
    drift_shared_pp = ping_pong(rt, *p.a, *p.b, o.pings, p.a->socket_executor(), p.b->socket_executor());
    states = {p.a->state(), p.b->state()};
  }
  tw_test::settle(states);
  {
    // The same with both ends on the runtime's workers: every delivery crosses threads.
    tw_test::DriftPair p = tw_test::make_pair(rt);
    drift_workers_pp = ping_pong(rt, *p.a, *p.b, o.pings, rt.executor(), rt.executor());
    states = {p.a->state(), p.b->state()};
  }
  const std::vector<double>& tcp_rtt = tcp_pp.us;
  const std::vector<double>& drift_rtt = drift_pp.us;
  tw_test::settle(states);

  // Idle streams: connected pairs on two sockets, nothing sent.
  std::size_t per_1000;
  {
    std::uint16_t pa = 0, pb = 0;
    ds::DriftSocket sa = tw_test::bind_loopback(rt, &pa);
    ds::DriftSocket sb = tw_test::bind_loopback(rt, &pb);
    std::vector<ds::stream::DriftStream> held;
    held.reserve(o.streams);
    const std::size_t before = heap_in_use();
    for (int i = 0; i < o.streams; ++i) {
      ds::stream::DriftStream s = ds::runtime::create_stream(static_cast<std::uint32_t>(100000 + i));
      (void)ds::stream::handle::connect(s, sa, static_cast<std::uint32_t>(200000 + i), ds::SocketAddr::v4(127, 0, 0, 1, pb));
      held.push_back(std::move(s));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t after = heap_in_use();
    per_1000 = (after - before) * 1000 / static_cast<std::size_t>(o.streams);
    held.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  const double tcp_gbit = bytes * 8 / tcp_s / 1e9;
  const double drift_gbit = bytes * 8 / drift_s / 1e9;
  const double lossy_gbit = (o.lossy_mib << 20) * 8 / lossy_s / 1e9;
  auto pct = [](const std::vector<double>& v, double p) { return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * p))]; };
  char ratio[32];
  std::printf("\nDrift stream vs TCP on 127.0.0.1 (%zu worker threads)\n\n", rt.workers());
  row("metric", "drift", "tcp", "drift/tcp");
  row("------------------------------------------", "--------------", "--------------", "--------");
  std::snprintf(ratio, sizeof ratio, "%.3f", drift_gbit / tcp_gbit);
  row(("throughput, one stream, " + std::to_string(o.mib) + " MiB").c_str(), fmt_d(drift_gbit, "Gbit/s"),
      fmt_d(tcp_gbit, "Gbit/s"), ratio);
  row(("throughput, 1% loss via relay, " + std::to_string(o.lossy_mib) + " MiB").c_str(), fmt_d(lossy_gbit, "Gbit/s"), "-", "-");
  std::snprintf(ratio, sizeof ratio, "%.2f", pct(drift_rtt, 0.5) / pct(tcp_rtt, 0.5));
  row("64-byte ping-pong round trip, median", fmt_d(pct(drift_rtt, 0.5), "us"), fmt_d(pct(tcp_rtt, 0.5), "us"), ratio);
  std::snprintf(ratio, sizeof ratio, "%.2f", pct(drift_rtt, 0.99) / pct(tcp_rtt, 0.99));
  row("64-byte ping-pong round trip, p99", fmt_d(pct(drift_rtt, 0.99), "us"), fmt_d(pct(tcp_rtt, 0.99), "us"), ratio);
  std::snprintf(ratio, sizeof ratio, "%.2f", pct(drift_shared_pp.us, 0.5) / pct(tcp_rtt, 0.5));
  row("ping-pong median, both sockets on one loop", fmt_d(pct(drift_shared_pp.us, 0.5), "us"), fmt_d(pct(tcp_rtt, 0.5), "us"), ratio);
  std::snprintf(ratio, sizeof ratio, "%.2f", pct(drift_workers_pp.us, 0.5) / pct(tcp_rtt, 0.5));
  row("ping-pong median, Drift ends on the workers", fmt_d(pct(drift_workers_pp.us, 0.5), "us"), fmt_d(pct(tcp_rtt, 0.5), "us"), ratio);
  std::snprintf(ratio, sizeof ratio, "%.2f", drift_pp.switches / tcp_pp.switches);
  row("context switches per ping-pong round trip", fmt_d(drift_pp.switches, ""), fmt_d(tcp_pp.switches, ""), ratio);
  std::snprintf(ratio, sizeof ratio, "%.2f", drift_shared_pp.switches / tcp_pp.switches);
  row("the same, both sockets on one loop", fmt_d(drift_shared_pp.switches, ""), fmt_d(tcp_pp.switches, ""), ratio);
  std::snprintf(ratio, sizeof ratio, "%.2f", drift_workers_pp.switches / tcp_pp.switches);
  row("the same, Drift ends on the workers", fmt_d(drift_workers_pp.switches, ""), fmt_d(tcp_pp.switches, ""), ratio);
  std::snprintf(ratio, sizeof ratio, "%.3f", (drift_cpu / o.mib) / (tcp_cpu / o.mib));
  row("CPU time per MiB, whole process", fmt_d(drift_cpu * 1e3 / o.mib, "ms"), fmt_d(tcp_cpu * 1e3 / o.mib, "ms"), ratio);
  auto per_mib = [&](std::uint64_t n) { return fmt_d(static_cast<double>(n) / o.mib, ""); };
  row("syscalls per MiB, sender: receive", per_mib(sender_calls.receive), "-", "-");
  row("syscalls per MiB, sender: send", per_mib(sender_calls.send), "-", "-");
  row("syscalls per MiB, receiver: receive", per_mib(receiver_calls.receive), "-", "-");
  row("syscalls per MiB, receiver: send", per_mib(receiver_calls.send), "-", "-");
  row("heap per 1,000 idle connected streams", fmt_d(per_1000 / 1048576.0, "MiB"), "-", "-");
  const double packets = drift_window.bytes / 1452.0;
  row("heap allocations per data packet, steady", fmt_d(packets > 0 ? drift_window.allocs / packets : 0, ""), "-", "-");
  std::printf("\nrelay: %llu received, %llu dropped, %llu forwarded\n", (unsigned long long)relay_stats.received,
              (unsigned long long)relay_stats.dropped, (unsigned long long)relay_stats.forwarded);
  return 0;
}
