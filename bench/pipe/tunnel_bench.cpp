// Prints one table: one-direction throughput and CPU time per GB of a TCP connection piped
// through a tunnel (client piper -> secret stream over a Drift stream -> server piper -> TCP
// service) beside a direct TCP connection to the same kind of service, on 127.0.0.1.
//
//   pipe_tunnel_bench [--mib N] [--rounds N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "bench/tcp_load.hpp"
#include "dht/path.hpp"
#include "pipe/piper.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/secret_pair.hpp"

namespace {

using namespace meshquill_dht;
using Clock = std::chrono::steady_clock;
using asio::use_awaitable;
using asio::ip::tcp;

// Measures the same client-to-service transfer over two paths and compares wall time and CPU time.
// Both paths end in one shared transfer routine, which takes its starting stamps only once the
// client is connected, so building the tunnel is not counted. The tunnel path places two piper
// tasks and a secret stream pair between the client and the service, all in this process. Main
// alternates the two paths round by round, scales each result to the bytes moved and prints
// medians.
struct Figures {
  double seconds = 0, cpu = 0;
};

// Writes `bytes` into `client` and reads them all at the service.
asio::awaitable<Figures> transfer(tcp::socket& client, tcp::acceptor& service_acceptor, std::uint64_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  // Counts the whole process, so in the tunnel run the figure includes both pipers and the
  // encryption as well as the writer and the reader.
  const double c0 = tw_bench::cpu_seconds();
  const auto t0 = Clock::now();
  auto reader = rt::spawn(ex, [](tcp::acceptor& acc) -> asio::awaitable<std::uint64_t> {
    // The connection is accepted inside the timed part. In the direct run it is already waiting in
    // the listen queue; in the tunnel run it is the one the server piper opens.
    tcp::socket s = co_await acc.async_accept(use_awaitable);
    co_return co_await tw_bench::read_to_end(s);
  }(service_acceptor));
  co_await tw_bench::write_filler(client, bytes);
  // Ends only the sending direction, which the reader needs to finish. Through the tunnel this end
  // has to be passed on by both pipers before the join below can return.
  client.shutdown(tcp::socket::shutdown_send);
  const std::uint64_t got = *co_await reader.join();
  Figures f{std::chrono::duration<double>(Clock::now() - t0).count(), tw_bench::cpu_seconds() - c0};
  if (got != bytes) std::fprintf(stderr, "short transfer %llu of %llu\n", (unsigned long long)got, (unsigned long long)bytes);
  co_return f;
}

asio::awaitable<Figures> direct_run(std::uint64_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  const auto lo = asio::ip::make_address_v4("127.0.0.1");
  // Port 0 lets the system pick a free one, which is read back through local_endpoint. The
  // acceptor listens from here on, so the connect below can complete before anyone accepts.
  tcp::acceptor service(ex, tcp::endpoint(lo, 0));
  tcp::socket client(ex);
  co_await client.async_connect(service.local_endpoint(), use_awaitable);
  client.set_option(tcp::no_delay(true));
  co_return co_await transfer(client, service, bytes);
}

// Wraps a stream that is already open as a connect operation, so the client piper gets its far end
// without any connecting to wait for.
pipes::ConnectOp ready_now(dht::BoxedDuplex s) { co_return std::move(s); }

asio::awaitable<Figures> tunnel_run(rt::Runtime& rt, const tw_test::NoiseKeys& keys, std::uint64_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  const auto lo = asio::ip::make_address_v4("127.0.0.1");
  tcp::acceptor service(ex, tcp::endpoint(lo, 0)), front(ex, tcp::endpoint(lo, 0));
  auto p = co_await tw_test::secret_pair(rt, keys);
  if (!p) {
    std::fprintf(stderr, "establish failed\n");
    // All zeros stand for a run that did not take place.
    co_return Figures{};
  }
  dht::TunnelStream client_end = dht::path::wrap(dht::EstablishedConnection{.stream = std::move(p->a)});
  dht::TunnelStream server_end = dht::path::wrap(dht::EstablishedConnection{.stream = std::move(p->b)});
  const cli::Logger quiet{};
  tcp::socket client(ex);
  co_await client.async_connect(front.local_endpoint(), use_awaitable);
  client.set_option(tcp::no_delay(true));
  // The client talks to this accepted socket, not to the service; the client piper carries its
  // bytes from here into the tunnel.
  tcp::socket accepted = co_await front.async_accept(use_awaitable);
  accepted.set_option(tcp::no_delay(true));
  auto client_piper = rt::spawn(ex, pipes::piper::run(quiet, pipes::tcp_duplex(std::move(accepted)),
                                                      ready_now(std::move(client_end.io))));
  // Given the service's port, this piper makes the last hop from the tunnel to the service over
  // TCP.
  auto server_piper = rt::spawn(ex, pipes::tcp_server::run(quiet, pipes::LocalTarget{"127.0.0.1", service.local_endpoint().port()},
                                                           std::move(server_end.io)));
  Figures f = co_await transfer(client, service, bytes);
  // The figures are already taken, so ending the connection and waiting for the pipers does not
  // count. The joins come before the return because the logger and the sockets live in this frame.
  client.close();
  co_await client_piper.join();
  co_await server_piper.join();
  co_return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// Options come in name and value pairs; a name without a value at the end is ignored.
int main(int argc, char** argv) {
  std::uint64_t mib = 256;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  rt::Runtime rt;
  const std::uint64_t bytes = mib << 20;
  // One set of keys serves all rounds.
  const tw_test::NoiseKeys keys = tw_test::noise_handshake();
  std::vector<double> d_gbit, d_cpu, t_gbit, t_cpu;
  for (int i = 0; i < rounds; ++i) {
    Figures d = rt.block_on(direct_run(bytes));
    Figures t = rt.block_on(tunnel_run(rt, keys, bytes));
    // Decimal gigabytes, not GiB: 256 MiB is about 0.268 GB, so 0.1 CPU seconds are reported as
    // about 0.373 per GB.
    const double gb = bytes / 1e9;
    d_gbit.push_back(bytes * 8 / d.seconds / 1e9);
    d_cpu.push_back(d.cpu / gb);
    t_gbit.push_back(bytes * 8 / t.seconds / 1e9);
    t_cpu.push_back(t.cpu / gb);
  }
  std::printf("\nTCP through a tunnel vs direct TCP, one direction, 127.0.0.1, %llu MiB, median of %d (%zu workers)\n\n",
              (unsigned long long)mib, rounds, rt.workers());
  std::printf("| %-8s | %12s | %14s |\n", "path", "throughput", "CPU s per GB");
  std::printf("|----------|--------------|----------------|\n");
  // Throughput and CPU medians are taken separately and may come from different rounds.
  std::printf("| %-8s | %7.2f Gb/s | %14.3f |\n", "direct", median(d_gbit), median(d_cpu));
  std::printf("| %-8s | %7.2f Gb/s | %14.3f |\n", "tunnel", median(t_gbit), median(t_cpu));
  std::printf("\ntunnel/direct: throughput %.3f, CPU per GB %.2fx\n", median(t_gbit) / median(d_gbit),
              median(t_cpu) / median(d_cpu));
  return 0;
}
