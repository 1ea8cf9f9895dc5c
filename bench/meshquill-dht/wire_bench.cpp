// Wire encoding throughput: a FIND_NODE response with 20 closer nodes, the commonest large DHT
// datagram, decoded and encoded again as a node does when it relays what it learned.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "meshquill-dht/compact_encoding/handshake_payload.hpp"
#include "meshquill-dht/messages.hpp"

namespace {

using namespace meshquill_dht;

// Times the message codec in memory, with no socket involved. Each benchmark builds its sample
// once before the loop, so an iteration holds only decoding, encoding or both, and the result is
// passed to DoNotOptimize to keep the work from being dropped. The combined and the separate
// FIND_NODE benchmarks use the same response, so their times can be set against each other.
RpcResponse find_node_response() {
  RpcResponse r;
  r.tid = 0x4d2;
  r.to = {"203.0.113.7", 49737};
  Bytes32 id, token;
  for (size_t i = 0; i < 32; ++i) {
    id[i] = uint8_t(i * 7);
    token[i] = uint8_t(255 - i);
  }
  r.id = id;
  r.token = token;
  for (int i = 0; i < 20; ++i) {
    r.closer_nodes.push_back({"198.51." + std::to_string(100 + i) + "." + std::to_string(17 * i % 256),
                              uint16_t(40000 + 97 * i)});
  }
  return r;
}

std::vector<uint8_t> encoded_response() {
  auto bytes = messages::encode_response(find_node_response());
  // Stops the program, since without a datagram there is nothing to measure.
  if (!bytes) std::abort();
  return *bytes;
}

void BM_FindNodeResponseDecodeEncode(benchmark::State& state) {
  const auto datagram = encoded_response();
  for (auto _ : state) {
    auto message = messages::decode_message(datagram);
    // The decoded message is a variant, and std::get throws if it holds anything but a response,
    // so this also checks that the datagram came back as the kind it was encoded from.
    auto bytes = messages::encode_response(std::get<RpcResponse>(*message));
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
  // Counts the datagram once per iteration, although it is both read and written in that time.
  state.SetBytesProcessed(state.iterations() * int64_t(datagram.size()));
  state.counters["datagram_bytes"] = double(datagram.size());
}
BENCHMARK(BM_FindNodeResponseDecodeEncode);

void BM_FindNodeResponseDecode(benchmark::State& state) {
  const auto datagram = encoded_response();
  for (auto _ : state) {
    auto message = messages::decode_message(datagram);
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindNodeResponseDecode);

void BM_FindNodeResponseEncode(benchmark::State& state) {
  const auto response = find_node_response();
  for (auto _ : state) {
    auto bytes = messages::encode_response(response);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindNodeResponseEncode);

// The small counterpart to the response: no token and no node list are set, so the fixed cost per
// message weighs most.
void BM_PingRequestDecodeEncode(benchmark::State& state) {
  RpcRequest ping;
  ping.tid = 0x1234;
  ping.to = {"10.0.0.1", 49737};
  ping.internal = true;
  ping.command = commands::PING;
  const auto datagram = *messages::encode_request(ping);
  for (auto _ : state) {
    auto message = messages::decode_message(datagram);
    auto bytes = messages::encode_request(std::get<RpcRequest>(*message));
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingRequestDecodeEncode);

void BM_HandshakePayloadDecodeEncode(benchmark::State& state) {
  // Several of the payload's parts are filled in, so the loop covers nested structures and address
  // lists as well as plain numbers.
  HandshakePayload p;
  p.firewall = 2;
  p.holepunch = HolepunchInfo{77, {{{"192.0.2.1", 49737}, {"203.0.113.7", 51000}}}};
  p.addresses4 = {{"192.168.1.20", 40123}, {"203.0.113.7", 40123}};
  p.drift = DriftInfo{1, true, 123456, 987654};
  p.secret_stream = SecretStreamInfo{1};
  const auto bytes = *compact_encoding::encode_handshake_payload(p);
  for (auto _ : state) {
    auto decoded = compact_encoding::decode_handshake_payload(bytes);
    auto again = compact_encoding::encode_handshake_payload(*decoded);
    benchmark::DoNotOptimize(again);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakePayloadDecodeEncode);

}  // namespace

BENCHMARK_MAIN();
