// The synchronous heart of a DHT node: `closest` over a full routing table (every reply and every
// query seed asks it), and turning a typical FIND_NODE response into a message for the node.
// Baselines in the same run: sorting every node of the table by XOR distance, and decoding the
// response datagram alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "meshquill-dht/io/datagram.hpp"
#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/peer.hpp"
#include "meshquill-dht/routing_table.hpp"

namespace {

using namespace meshquill_dht;

Bytes32 random_id(std::mt19937_64& rng) {
  Bytes32 id;
  for (auto& b : id) b = uint8_t(rng());
  return id;
}

// Every bucket filled as far as ids allow: bucket b gets the own id with bit b flipped and random
// bits below it.
RoutingTable full_table() {
  std::mt19937_64 rng(42);
  const Bytes32 own = random_id(rng);
  RoutingTable table(own);
  for (size_t b = 0; b < RoutingTable::BUCKETS; ++b) {
    for (size_t n = 0; n < 2 * RoutingTable::K && table.bucket(b).size() < RoutingTable::K; ++n) {
      Bytes32 id = own;
      const Bytes32 noise = random_id(rng);
      for (size_t bit = b + 1; bit < 256; ++bit) {
        const uint8_t mask = uint8_t(0x80 >> (bit % 8));
        id[bit / 8] = uint8_t((id[bit / 8] & ~mask) | (noise[bit / 8] & mask));
      }
      id[b / 8] ^= uint8_t(0x80 >> (b % 8));
      table.add({id, fmt::format("10.{}.{}.{}", b, n, 1), uint16_t(40000 + n), 1, 1, 1, 0});
    }
  }
  return table;
}

std::vector<Bytes32> targets() {
  std::mt19937_64 rng(7);
  std::vector<Bytes32> out(256);
  for (auto& t : out) t = random_id(rng);
  return out;
}

void BM_ClosestFullTable(benchmark::State& state) {
  const RoutingTable table = full_table();
  const auto ts = targets();
  size_t i = 0;
  for (auto _ : state) {
    auto nodes = table.closest(ts[i++ % ts.size()], RoutingTable::K);
    benchmark::DoNotOptimize(nodes.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["table_size"] = double(table.size());
}
BENCHMARK(BM_ClosestFullTable);

// Baseline: the 20 nodes nearest by XOR distance out of all nodes of the same table.
void BM_BaselineSortByDistance(benchmark::State& state) {
  const RoutingTable table = full_table();
  std::vector<const RoutingNode*> all = table.closest(table.id(), table.size());
  const auto ts = targets();
  size_t i = 0;
  for (auto _ : state) {
    const Bytes32& t = ts[i++ % ts.size()];
    std::vector<const RoutingNode*> nodes = all;
    std::partial_sort(nodes.begin(), nodes.begin() + RoutingTable::K, nodes.end(),
                      [&](const RoutingNode* a, const RoutingNode* b) {
                        for (size_t k = 0; k < 32; ++k) {
                          const uint8_t da = a->id[k] ^ t[k], db = b->id[k] ^ t[k];
                          if (da != db) return da < db;
                        }
                        return false;
                      });
    nodes.resize(RoutingTable::K);
    benchmark::DoNotOptimize(nodes.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineSortByDistance);

const Ipv4Peer RESPONDER{"198.51.100.9", 49737};
constexpr uint16_t TID = 0x4d2;

std::vector<uint8_t> find_node_response() {
  RpcResponse r;
  r.tid = TID;
  r.to = {"203.0.113.7", 49737};
  r.id = peer::node_id(RESPONDER);
  Bytes32 token;
  for (size_t i = 0; i < 32; ++i) token[i] = uint8_t(255 - i);
  r.token = token;
  for (int i = 0; i < 20; ++i)
    r.closer_nodes.push_back({fmt::format("198.51.{}.{}", 100 + i, 17 * i % 256), uint16_t(40000 + 97 * i)});
  auto bytes = messages::encode_response(r);
  if (!bytes) std::abort();
  return *bytes;
}

void BM_ProcessDatagramResponse(benchmark::State& state) {
  io::IoState io(io::IoConfig{.table = std::make_shared<SharedRoutingTable>(Bytes32{}),
                              .sink = [](const io::OutgoingDatagram&) -> io::SendResult { return {}; },
                              .max_window = 80,
                              .firewalled = false,
                              .ephemeral = false,
                              .random = {}});
  // A node with 50 other requests in flight answers the one that was created last.
  const io::Instant now{};
  for (unsigned i = 0; i < 50; ++i) {
    io::InflightRequest other;
    other.tid = uint16_t(1000 + i);
    other.to = RESPONDER;
    io.inflight.push_back(other);
  }
  io::InflightRequest request;
  request.tid = TID;
  request.to = RESPONDER;
  request.command = commands::FIND_NODE;
  request.internal = true;
  request.datagram.resize(40);
  const auto datagram = find_node_response();
  const auto from = io::SocketAddr::v4(198, 51, 100, 9, 49737);
  for (auto _ : state) {
    io.inflight.push_back(request);
    auto message = io::datagram::process_datagram(io, datagram, from, std::nullopt, io::SocketKind::Server, now);
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessDatagramResponse);

// Baseline: decoding the same datagram, without matching or id verification.
void BM_BaselineDecodeResponse(benchmark::State& state) {
  const auto datagram = find_node_response();
  for (auto _ : state) {
    auto message = messages::decode_message(datagram);
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineDecodeResponse);

}  // namespace

BENCHMARK_MAIN();
