// Prints one row per network size: the wall time of an iterative FIND_NODE query for a random
// target from a random node (median, 90th percentile), the datagrams it costs (all nodes' sends:
// the asker's requests and the others' replies), the requests the asker sent, and how much of its
// result is among the 20 nodes truly closest to the target (brute force over every node id, the
// asker excluded).
//
//   meshquill_dht_query_bench [--queries N] [--nodes N[,N...]]
//
// The nodes run on one worker thread with a clock that moves only when told to, so no node tick,
// refresh or re-send adds datagrams of its own. Should loopback ever drop a datagram, a watchdog
// moves the clock on by a second so the query's re-sends and time-outs still end it; such queries
// are counted as stalled.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "meshquill-dht/rpc/node.hpp"
#include "rt/runtime.hpp"
#include "support/testnet.hpp"

namespace {

using namespace meshquill_dht;
using namespace meshquill_dht::rpc;
using WallClock = std::chrono::steady_clock;

struct Options {
  std::size_t queries = 300;
  std::vector<std::size_t> sizes{30, 100};
};

struct Row {
  std::size_t nodes = 0;
  std::size_t queries = 0;
  std::vector<double> micros;
  std::vector<uint64_t> datagrams;
  std::vector<uint64_t> requests;
  std::vector<std::size_t> overlaps;
  std::size_t closest_found = 0;
  std::size_t stalled = 0;
  double start_seconds = 0;
};

Bytes32 distance(const Bytes32& a, const Bytes32& b) {
  Bytes32 d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

template <class T>
T percentile(std::vector<T> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

template <class T>
double mean(const std::vector<T>& v) {
  double sum = 0;
  for (const T& x : v) sum += double(x);
  return sum / double(v.size());
}

asio::awaitable<QueryResult> find(const CommandSender& commands, const Bytes32& target) {
  auto [tx, rx] = rt::oneshot<QueryResult>();
  commands.send(cmd::FindQuery{.session = std::nullopt, .target = target, .reply = std::move(tx)});
  auto answer = co_await rx.recv();
  if (!answer) co_return std::unexpected(NodeError(NodeError::ChannelClosed{}));
  co_return std::move(*answer);
}

Row measure(std::size_t nodes, std::size_t queries) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  Row row;
  row.nodes = nodes;

  // Advances the clock when a query has made no progress for two seconds of wall time.
  std::atomic<uint64_t> done{0};
  std::atomic<bool> waiting{false};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> stalls{0};
  std::thread watchdog([&] {
    uint64_t last = 0;
    auto since = WallClock::now();
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const uint64_t now_done = done.load();
      if (now_done != last || !waiting.load()) {
        last = now_done;
        since = WallClock::now();
      } else if (WallClock::now() - since > std::chrono::seconds(2)) {
        stalls.fetch_add(1);
        clock->advance(std::chrono::seconds(1));
        since = WallClock::now();
      }
    }
  });

  runtime.block_on([&]() -> asio::awaitable<void> {
    const auto started = WallClock::now();
    const tidewisp::testing::TestNetOptions options{.nodes = nodes, .host = "127.0.0.1"};
    tidewisp::testing::TestNet net = co_await tidewisp::testing::start_testnet(options);
    row.start_seconds = std::chrono::duration<double>(WallClock::now() - started).count();

    std::vector<Bytes32> ids;
    for (std::size_t i = 0; i < nodes; ++i) ids.push_back(net.id(i));
    std::mt19937_64 random(nodes);  // seeded: the same targets and askers every run
    for (std::size_t round = 0; round < queries; ++round) {
      Bytes32 target;
      for (auto& b : target) b = uint8_t(random());
      const std::size_t from = random() % nodes;

      const uint64_t sent_before = net.datagrams();
      const uint64_t asked_before = net.sent[from]->load();
      waiting.store(true);
      const auto t0 = WallClock::now();
      auto result = co_await find(net.nodes[from].commands, target);
      const auto t1 = WallClock::now();
      waiting.store(false);
      done.fetch_add(1);
      if (!result) {
        fmt::print(stderr, "query failed: {}\n", result.error().message());
        continue;
      }
      row.micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      row.datagrams.push_back(net.datagrams() - sent_before);
      row.requests.push_back(net.sent[from]->load() - asked_before);

      std::vector<Bytes32> expected;
      for (const auto& id : ids)
        if (id != net.id(from)) expected.push_back(id);
      std::sort(expected.begin(), expected.end(),
                [&](const Bytes32& a, const Bytes32& b) { return distance(a, target) < distance(b, target); });
      expected.resize(std::min<std::size_t>(expected.size(), 20));
      std::set<Bytes32> found;
      for (const auto& reply : *result) found.insert(reply.id.value_or(Bytes32{}));
      row.overlaps.push_back(std::size_t(
          std::count_if(expected.begin(), expected.end(), [&](const Bytes32& id) { return found.contains(id); })));
      if (!result->empty() && result->front().id == expected.front()) ++row.closest_found;
      ++row.queries;
    }
    co_await tidewisp::testing::stop_testnet(net);
  }());
  stop.store(true);
  watchdog.join();
  row.stalled = stalls.load();
  return row;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--queries" && i + 1 < argc) {
      o.queries = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--nodes" && i + 1 < argc) {
      o.sizes.clear();
      std::string list = argv[++i];
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        o.sizes.push_back(std::strtoull(list.substr(at, comma - at).c_str(), nullptr, 10));
        at = comma + 1;
      }
    } else {
      return false;
    }
  }
  return o.queries > 0 && std::all_of(o.sizes.begin(), o.sizes.end(), [](std::size_t n) { return n >= 2; });
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    fmt::print(stderr, "usage: meshquill_dht_query_bench [--queries N] [--nodes N[,N...]]\n");
    return 2;
  }
  fmt::print("FIND_NODE iterative query on loopback, one worker thread, {} queries per network\n", options.queries);
  fmt::print("{:>6} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>12} {:>8} {:>8}\n", "nodes", "start s",
             "median us", "p90 us", "msgs mean", "msgs med", "msgs/node", "requests", "overlap/20", "closest",
             "stalled");
  for (std::size_t n : options.sizes) {
    const Row r = measure(n, options.queries);
    if (r.queries == 0) {
      fmt::print("{:>6} no query succeeded\n", n);
      continue;
    }
    const double msgs = mean(r.datagrams);
    fmt::print("{:>6} {:>10.2f} {:>10.0f} {:>10.0f} {:>10.1f} {:>10} {:>10.2f} {:>10.1f} {:>12.2f} {:>7.0f}% {:>8}\n",
               r.nodes, r.start_seconds, percentile(r.micros, 0.5), percentile(r.micros, 0.9), msgs,
               percentile(r.datagrams, 0.5), msgs / double(r.nodes), mean(r.requests), mean(r.overlaps),
               100.0 * double(r.closest_found) / double(r.queries), r.stalled);
    fmt::print("       overlap with the 20 closest: min {} median {} max {}\n",
               *std::min_element(r.overlaps.begin(), r.overlaps.end()), percentile(r.overlaps, 0.5),
               *std::max_element(r.overlaps.begin(), r.overlaps.end()));
  }
  return 0;
}
