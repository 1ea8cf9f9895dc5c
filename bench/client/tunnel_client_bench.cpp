// Both tunnel roles brought up through the facade on an in-process DHT network on 127.0.0.1
// (LAN discovery off), in front of one local TCP service. Prints two tables, each beside its
// baseline measured in the same run against the same service:
//   - one-direction throughput: bytes written into the client's local listener, carried through
//     the tunnel and the server to the service, until the service has read them all; beside a
//     direct TCP connection to the service;
//   - time to first byte of a new connection: from the start of the connect to the client's local
//     listener (each one opens its own tunnel stream to the server) until the first byte of the
//     service's answer to a one-byte request arrives; beside the same on a direct connection.
//
//   client_tunnel_bench [--mib N] [--rounds N] [--connects N] [--nodes N]

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "bench/tcp_load.hpp"
#include "cli/facade.hpp"
#include "client/tunnel_client.hpp"
#include "rt/channel.hpp"
#include "rt/random.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "support/testnet.hpp"
#include "unit/client/tunnel_roles.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using asio::use_awaitable;
using asio::ip::tcp;

struct Options {
  std::uint64_t mib = 256;
  int rounds = 3;
  int connects = 200;
  std::size_t nodes = 10;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// The service: answers the first chunk of each connection with one byte, reads the rest to the
// end and then reports how many bytes it read.
asio::awaitable<void> service_connection(tcp::socket s, rt::UnboundedSender<std::uint64_t> done) {
  std::array<std::uint8_t, 64 * 1024> first{};
  std::error_code ec;
  const std::size_t n = co_await s.async_read_some(asio::buffer(first), asio::redirect_error(use_awaitable, ec));
  if (!ec) {
    const std::uint8_t answer = 'a';
    co_await asio::async_write(s, asio::buffer(&answer, 1), asio::redirect_error(use_awaitable, ec));
  }
  std::uint64_t total = n;
  if (!ec) total = co_await tw_bench::read_to_end(s, n);
  done.send(total);
}

asio::awaitable<void> service(tcp::acceptor& acceptor, rt::UnboundedSender<std::uint64_t> done) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    s.set_option(tcp::no_delay(true));
    rt::spawn(ex, service_connection(std::move(s), done)).detach();
  }
}

struct Transfer {
  double seconds = 0, cpu = 0;
  bool complete = false;
};

// Writes `bytes` into a new connection to `to` and waits until the service has read them all.
asio::awaitable<Transfer> transfer(tcp::endpoint to, std::uint64_t bytes, rt::UnboundedReceiver<std::uint64_t>& done) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket client(ex);
  co_await client.async_connect(to, use_awaitable);
  client.set_option(tcp::no_delay(true));
  const double c0 = tw_bench::cpu_seconds();
  const auto t0 = Clock::now();
  bool written = false;
  try {
    co_await tw_bench::write_filler(client, bytes);
    written = true;
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "write failed after %.2f s: %s\n", std::chrono::duration<double>(Clock::now() - t0).count(), e.what());
  }
  if (!written) {
    // The far end went away: the service still reports what it read.
    std::error_code ignored;
    client.close(ignored);
    // A tunnel that failed before reaching the service leaves it without a connection.
    auto report = done.recv();
    const auto read = co_await rt::timeout(std::chrono::seconds(5), std::move(report));
    const std::uint64_t seen = read && *read ? **read : 0;
    std::fprintf(stderr, "the service read %llu of %llu bytes\n", (unsigned long long)seen, (unsigned long long)bytes);
    co_return Transfer{};
  }
  client.shutdown(tcp::socket::shutdown_send);
  const auto got = co_await done.recv();
  Transfer t{std::chrono::duration<double>(Clock::now() - t0).count(), tw_bench::cpu_seconds() - c0};
  t.complete = got.value_or(0) == bytes;
  if (!t.complete) {
    std::fprintf(stderr, "short transfer %llu of %llu\n", (unsigned long long)got.value_or(0), (unsigned long long)bytes);
  }
  co_return t;
}

// One new connection to `to`: microseconds from the start of the connect to the first byte of
// the service's answer; negative when the connection failed.
asio::awaitable<double> first_byte(tcp::endpoint to, rt::UnboundedReceiver<std::uint64_t>& done) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket client(ex);
  const auto t0 = Clock::now();
  std::error_code ec;
  co_await client.async_connect(to, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return -1;
  client.set_option(tcp::no_delay(true));
  const std::uint8_t request = 'q';
  co_await asio::async_write(client, asio::buffer(&request, 1), asio::redirect_error(use_awaitable, ec));
  std::uint8_t answer = 0;
  auto read = asio::async_read(client, asio::buffer(&answer, 1), asio::redirect_error(use_awaitable, ec));
  const auto answered = co_await rt::timeout(std::chrono::seconds(10), std::move(read));
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  if (!answered || ec) co_return -1;  // a stalled or failed tunnel: counted, not waited for
  client.shutdown(tcp::socket::shutdown_send, ec);
  auto end = done.recv();
  (void)co_await rt::timeout(std::chrono::seconds(10), std::move(end));  // the connections do not overlap
  co_return us;
}

struct Role {
  rt::UnboundedReceiver<std::string> fatal_rx;
  cli::TunnelFacade facade;
};

std::optional<Role> make_role(const tidewisp::testing::TestNet& net, cli::TunnelOptions options) {
  auto dht_options = std::make_shared<dht::DhtOptions>();
  dht_options->bootstrap = net.bootstrap();
  dht_options->lan_discovery = false;
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  cli::Logger logger;  // quiet unless TW_BENCH_LOG is set: then every status line, on the console
  if (std::getenv("TW_BENCH_LOG") != nullptr) {
    logger.enabled = true;
    logger.level = cli::level_threshold(cli::LogLevel::Debug);
  }
  auto built = cli::connection_string::build(dht_options, std::move(options), logger, tx, rt::secure_random());
  if (!built) {
    std::fprintf(stderr, "build: %s\n", built.error().message().c_str());
    return std::nullopt;
  }
  return Role{std::move(rx), std::move(*built)};
}

struct Results {
  std::vector<double> direct_gbit, tunnel_gbit, direct_cpu, tunnel_cpu;
  std::vector<double> direct_us, tunnel_us;
  int failed = 0;
  int failed_transfers = 0;
};

asio::awaitable<void> measure(const Options& o, Results& r) {
  auto ex = co_await asio::this_coro::executor;
  const tidewisp::testing::TestNetOptions net_options{.nodes = o.nodes};
  auto net = co_await tidewisp::testing::start_testnet(net_options);
  const auto lo = asio::ip::make_address_v4("127.0.0.1");
  tcp::acceptor acceptor(ex, tcp::endpoint(lo, 0));
  auto [done_tx, done_rx] = rt::unbounded_channel<std::uint64_t>();
  auto service_task = rt::spawn(ex, service(acceptor, done_tx));

  cli::TunnelOptions so;
  so.server = 1;
  so.secure = false;
  so.host = jsval::Value("127.0.0.1");
  so.port = jsval::Value(static_cast<double>(acceptor.local_endpoint().port()));
  auto server = make_role(net, std::move(so));
  if (!server) co_return;
  auto served = co_await cli::facade::start(server->facade);
  if (!served) {
    std::fprintf(stderr, "server start: %s\n", served.error().message().c_str());
    co_return;
  }
  cli::TunnelOptions co;
  co.key = jsval::Value(cli::facade::describe(server->facade).connection_string);
  co.secure = false;
  co.port = jsval::Value(0.0);
  auto client = make_role(net, std::move(co));
  if (!client) co_return;
  auto connected = co_await cli::facade::start(client->facade);
  if (!connected) {
    std::fprintf(stderr, "client start: %s\n", connected.error().message().c_str());
    co_return;
  }
  const auto& c = std::get<std::shared_ptr<client::TunnelClient>>(client->facade.state);
  const tcp::endpoint direct = acceptor.local_endpoint();
  const tcp::endpoint tunnel(lo, c->status.listeners.at(0).bound.port);

  const std::uint64_t bytes = o.mib << 20;
  for (int i = 0; i < o.rounds; ++i) {
    const Transfer d = co_await transfer(direct, bytes, done_rx);
    const Transfer t = co_await transfer(tunnel, bytes, done_rx);
    if (!d.complete || !t.complete) {
      ++r.failed_transfers;
      continue;
    }
    const double gb = bytes / 1e9;
    r.direct_gbit.push_back(bytes * 8 / d.seconds / 1e9);
    r.tunnel_gbit.push_back(bytes * 8 / t.seconds / 1e9);
    r.direct_cpu.push_back(d.cpu / gb);
    r.tunnel_cpu.push_back(t.cpu / gb);
  }
  for (int i = 0; i < o.connects; ++i) {
    const double d = co_await first_byte(direct, done_rx);
    const double t = co_await first_byte(tunnel, done_rx);
    if (d >= 0) r.direct_us.push_back(d);
    if (t >= 0) {
      r.tunnel_us.push_back(t);
    } else {
      ++r.failed;
    }
  }

  co_await tunnel_test::stop_role(client->facade);
  co_await tunnel_test::stop_role(server->facade);
  (void)co_await service_task.abort_and_wait();
  co_await tidewisp::testing::stop_testnet(net);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--mib") o.mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--rounds") o.rounds = std::atoi(argv[i + 1]);
    if (k == "--connects") o.connects = std::atoi(argv[i + 1]);
    if (k == "--nodes") o.nodes = std::strtoull(argv[i + 1], nullptr, 10);
  }
  rt::Runtime runtime;
  Results r;
  runtime.block_on(measure(o, r));
  if (r.tunnel_gbit.empty() && r.tunnel_us.empty()) return 1;

  std::printf("\nTCP through the tunnel (client listener -> tunnel -> server -> service) vs direct TCP to the same service,\n"
              "127.0.0.1, %zu DHT nodes, %zu workers\n\n",
              o.nodes, runtime.workers());
  std::printf("Throughput, one direction, %llu MiB, median of %zu (%d rounds failed)\n\n", (unsigned long long)o.mib,
              r.tunnel_gbit.size(), r.failed_transfers);
  std::printf("| %-8s | %12s | %14s |\n", "path", "throughput", "CPU s per GB");
  std::printf("|----------|--------------|----------------|\n");
  std::printf("| %-8s | %7.2f Gb/s | %14.3f |\n", "direct", percentile(r.direct_gbit, 0.5), percentile(r.direct_cpu, 0.5));
  std::printf("| %-8s | %7.2f Gb/s | %14.3f |\n", "tunnel", percentile(r.tunnel_gbit, 0.5), percentile(r.tunnel_cpu, 0.5));
  std::printf("\nTime to first byte of a new connection, %zu connections (%d failed)\n\n", r.tunnel_us.size(), r.failed);
  std::printf("| %-8s | %12s | %12s |\n", "path", "median", "p90");
  std::printf("|----------|--------------|--------------|\n");
  std::printf("| %-8s | %9.1f us | %9.1f us |\n", "direct", percentile(r.direct_us, 0.5), percentile(r.direct_us, 0.9));
  std::printf("| %-8s | %9.1f us | %9.1f us |\n", "tunnel", percentile(r.tunnel_us, 0.5), percentile(r.tunnel_us, 0.9));
  std::printf("\ntunnel/direct: throughput %.3f, CPU per GB %.2fx, first byte median %.1fx, p90 %.1fx\n",
              percentile(r.tunnel_gbit, 0.5) / percentile(r.direct_gbit, 0.5),
              percentile(r.tunnel_cpu, 0.5) / percentile(r.direct_cpu, 0.5),
              percentile(r.tunnel_us, 0.5) / percentile(r.direct_us, 0.5),
              percentile(r.tunnel_us, 0.9) / percentile(r.direct_us, 0.9));
  return 0;
}
