// Prints, for one network of N nodes with a server listening on node 0: the wall time from
// `connect` to the client's open secret stream, and on to the server's (it has read the client's
// id message), median and 90th percentile; the datagrams all nodes sent per connect; and, as the
// baseline measured in the same run, a bare FIND_PEER query for the server's target from the same
// nodes (the lookup every connect starts with). With --cached, each connect is followed by a second
// one from the same node over the route the first recorded (no lookup), measured the same way.
//
//   meshquill_dht_connect_bench [--connects N] [--nodes N] [--cached]
//
// The nodes run on one worker thread with a clock that moves only when told to, so no node tick,
// refresh or re-send adds datagrams. A watchdog moves the clock on by a second should a connect
// stall for two seconds of wall time (a datagram lost on loopback); such connects are counted.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/peerdht/connect.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/server/handle.hpp"
#include "rt/runtime.hpp"
#include "support/testnet.hpp"

namespace {

using namespace meshquill_dht;
using WallClock = std::chrono::steady_clock;

struct Options {
  std::size_t connects = 100;
  std::size_t nodes = 30;
  bool cached = false;
};

struct Samples {
  std::vector<double> client_us;
  std::vector<double> server_us;
  std::vector<double> datagrams;
  std::vector<double> lookup_us;
  std::vector<double> lookup_datagrams;
  std::vector<double> cached_us;
  std::vector<double> cached_datagrams;
  std::size_t failed = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

double micros(WallClock::time_point a, WallClock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

peerdht::PeerDhtHandle node_handle(const tidewisp::testing::TestNet& net, std::size_t i) {
  return peerdht::PeerDhtHandle{rpc::RpcHandle::of(net.nodes.at(i)), net.services.at(i).router,
                                net.services.at(i).local};
}

Samples measure(const Options& o, std::size_t& stalls) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  Samples s;
  std::atomic<uint64_t> progress{0};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> stalled{0};
  std::thread watchdog([&] {
    uint64_t last = 0;
    auto since = WallClock::now();
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const uint64_t now = progress.load();
      if (now != last) {
        last = now;
        since = WallClock::now();
      } else if (WallClock::now() - since > std::chrono::seconds(2)) {
        stalled.fetch_add(1);
        clock->advance(std::chrono::seconds(1));
        since = WallClock::now();
      }
    }
  });

  runtime.block_on([&]() -> asio::awaitable<void> {
    const tidewisp::testing::TestNetOptions options{.nodes = o.nodes, .host = "127.0.0.1"};
    tidewisp::testing::TestNet net = co_await tidewisp::testing::start_testnet(options);
    const KeyPair server_key = KeyPair::from_seed(std::array<uint8_t, 32>{1});
    auto [tx, rx] = server::incoming_channel();
    auto local = std::move(*net.services.at(0).local_requests);
    net.services.at(0).local_requests.reset();
    server::ServerOptions server_options;
    server_options.reusable_socket = o.cached;
    auto shared = co_await server::start(node_handle(net, 0), std::move(local), server_key, server_options, tx);
    auto relays = co_await server::handle::listen(shared, server_key);
    if (!relays) {
      fmt::print(stderr, "listen failed: {}\n", relays.error().message());
      co_await tidewisp::testing::stop_testnet(net);
      co_return;
    }
    const auto ex = co_await asio::this_coro::executor;
    std::vector<peerdht::ConnectContext> contexts;
    for (std::size_t i = 0; i < o.nodes; ++i) {
      contexts.push_back(peerdht::ConnectContext::for_node(node_handle(net, i),
          driftsock::DriftRuntime(ex, driftsock::Settings::from_environment())));
    }
    const Bytes32 target = crypto::hash32(server_key.public_key);
    peerdht::ConnectOptions connect_options;
    connect_options.reusable_socket = o.cached;
    std::mt19937_64 random(7);
    for (std::size_t round = 0; round < o.connects; ++round) {
      const std::size_t from = 1 + random() % (o.nodes - 1);
      const KeyPair client = KeyPair::from_seed(std::array<uint8_t, 32>{uint8_t(round), 2});

      // The baseline: the FIND_PEER query alone, until it has answered.
      const uint64_t looked_before = net.datagrams();
      const auto q0 = WallClock::now();
      const std::optional<std::vector<uint8_t>> no_value;
      auto found = co_await rpc::handle::query_all(contexts[from].dht.rpc, std::nullopt, no_value, target,
                                                   commands::FIND_PEER, false);
      const auto q1 = WallClock::now();
      progress.fetch_add(1);
      if (found) {
        s.lookup_us.push_back(micros(q0, q1));
        s.lookup_datagrams.push_back(double(net.datagrams() - looked_before));
      }

      const uint64_t before = net.datagrams();
      const auto t0 = WallClock::now();
      // With routes, a fresh context: the first connect of a round never has one from an earlier round.
      if (o.cached) contexts[from] = peerdht::ConnectContext::for_node(node_handle(net, from),
          driftsock::DriftRuntime(ex, driftsock::Settings::from_environment()));
      auto conn = co_await peerdht::connect::connect(contexts[from], client, server_key.public_key, connect_options);
      const auto t1 = WallClock::now();
      progress.fetch_add(1);
      if (!conn) {
        ++s.failed;
        fmt::print(stderr, "connect failed: {}\n", conn.error().message());
        continue;
      }
      auto accepted = co_await rx.recv();
      std::optional<server::IncomingConnection> incoming;
      if (accepted) {
        incoming.emplace(std::move(*accepted));
        co_await incoming->stream.wait_remote_id();
      }
      const auto t2 = WallClock::now();
      progress.fetch_add(1);
      s.client_us.push_back(micros(t0, t1));
      s.server_us.push_back(micros(t0, t2));
      s.datagrams.push_back(double(net.datagrams() - before));
      if (!o.cached) continue;

      const uint64_t again = net.datagrams();
      const auto c0 = WallClock::now();
      auto repeat = co_await peerdht::connect::connect(contexts[from], client, server_key.public_key, connect_options);
      const auto c1 = WallClock::now();
      progress.fetch_add(1);
      if (!repeat) {
        ++s.failed;
        fmt::print(stderr, "cached connect failed: {}\n", repeat.error().message());
        continue;
      }
      auto accepted_again = co_await rx.recv();
      if (accepted_again) co_await accepted_again->stream.wait_remote_id();
      s.cached_us.push_back(micros(c0, c1));
      s.cached_datagrams.push_back(double(net.datagrams() - again));
    }
    co_await server::handle::close(*shared, server_key, *relays);
    co_await tidewisp::testing::stop_testnet(net);
  }());
  stop.store(true);
  watchdog.join();
  stalls = stalled.load();
  return s;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--connects" && i + 1 < argc) {
      o.connects = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--cached") {
      o.cached = true;
    } else if (arg == "--nodes" && i + 1 < argc) {
      o.nodes = std::strtoull(argv[++i], nullptr, 10);
    } else {
      return false;
    }
  }
  return o.connects > 0 && o.nodes >= 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    fmt::print(stderr, "usage: meshquill_dht_connect_bench [--connects N] [--nodes N] [--cached]\n");
    return 2;
  }
  std::size_t stalls = 0;
  const Samples s = measure(o, stalls);
  fmt::print("connect by key on loopback, {} nodes, one worker thread, {} connects ({} failed, {} stalled)\n", o.nodes,
             o.connects, s.failed, stalls);
  fmt::print("{:<34} {:>10} {:>10}\n", "", "median", "p90");
  fmt::print("{:<34} {:>10.0f} {:>10.0f}\n", "connect -> client stream open, us", percentile(s.client_us, 0.5),
             percentile(s.client_us, 0.9));
  fmt::print("{:<34} {:>10.0f} {:>10.0f}\n", "connect -> server stream open, us", percentile(s.server_us, 0.5),
             percentile(s.server_us, 0.9));
  fmt::print("{:<34} {:>10.0f} {:>10.0f}\n", "datagrams per connect", percentile(s.datagrams, 0.5),
             percentile(s.datagrams, 0.9));
  fmt::print("{:<34} {:>10.0f} {:>10.0f}\n", "baseline FIND_PEER query, us", percentile(s.lookup_us, 0.5),
             percentile(s.lookup_us, 0.9));
  fmt::print("{:<34} {:>10.0f} {:>10.0f}\n", "baseline FIND_PEER datagrams", percentile(s.lookup_datagrams, 0.5),
             percentile(s.lookup_datagrams, 0.9));
  if (o.cached) {
    fmt::print("{:<34} {:>10.0f} {:>10.0f}\n", "cached route -> client stream, us", percentile(s.cached_us, 0.5),
               percentile(s.cached_us, 0.9));
    fmt::print("{:<34} {:>10.0f} {:>10.0f}\n", "cached route datagrams", percentile(s.cached_datagrams, 0.5),
               percentile(s.cached_datagrams, 0.9));
  }
  const double base = percentile(s.lookup_us, 0.5);
  if (base > 0) {
    fmt::print("ratio, median connect (client) / median FIND_PEER query: {:.2f}\n",
               percentile(s.client_us, 0.5) / base);
  }
  return s.failed == 0 ? 0 : 1;
}
