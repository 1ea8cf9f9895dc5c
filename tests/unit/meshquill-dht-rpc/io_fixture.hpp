/*
 * Lets a test drive `io` directly and then inspect the result from outside: the sink copies each
 * outgoing datagram, and the decoding helpers turn the bytes back into messages, so checks cover
 * the encoded form. Log lines are gathered separately by DiagCapture.
 */
#pragma once
// An I/O state whose datagrams land in a list, with a seeded random source and a test clock
// (plain time points handed to every call).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "diag/diag.hpp"
#include "meshquill-dht/io/state.hpp"
#include "meshquill-dht/messages.hpp"

namespace rpc_test {

using namespace meshquill_dht;
using namespace meshquill_dht::io;
using namespace std::chrono_literals;

inline const Instant T0 = Instant{} + 1000h;

struct SentDatagram {
  std::vector<uint8_t> bytes;
  SocketAddr to;
  SocketKind kind;
  // Not owned, and possibly dangling once the send is over; compare it with null, but do not
  // follow it.
  const DriftSocket* via;
};

// Deterministic bytes: each call continues one counter sequence from `seed`.
inline RandomSource seeded_random(uint8_t seed) {
  // Shared, so copies of the source continue one sequence instead of each restarting at the seed.
  // The byte wraps from 255 to 0.
  auto next = std::make_shared<uint8_t>(seed);
  return [next](std::span<uint8_t> out) {
    for (auto& b : out) b = (*next)++;
  };
}

inline Bytes32 id_of(uint8_t first, uint8_t last = 0) {
  Bytes32 id{};
  id[0] = first;
  id[31] = last;
  return id;
}

// Spreads n over the lower three octets: 300 gives 10.0.1.44. Hosts repeat once n passes 24 bits.
inline Ipv4Peer peer_n(unsigned n, uint16_t port = 49737) {
  return {fmt::format("10.{}.{}.{}", (n >> 16) & 255, (n >> 8) & 255, n & 255), port};
}

// The sink holds `this`, so a fixture must stay where it was built and not be copied or moved.
// `io` is declared last so that the members its sink uses exist before it and outlive it.
struct IoFixture {
  explicit IoFixture(bool firewalled = false, Bytes32 own_id = id_of(0x80))
      : table(std::make_shared<SharedRoutingTable>(own_id)),
        io(IoConfig{.table = table,
                     .sink = [this](const OutgoingDatagram& d) -> SendResult {
                       // Recorded before fail_sends is looked at, so `sent` lists attempts,
                       // including failed ones.
                       sent.push_back({{d.bytes.begin(), d.bytes.end()}, d.to, d.kind, d.via});
                       if (fail_sends) return std::unexpected(driftsock::IoError(driftsock::IoKind::Other, "socket not bound"));
                       return {};
                     },
                     .max_window = 80,
                     .firewalled = firewalled,
                     .ephemeral = false,
                     .random = seeded_random(7)}) {}

  std::shared_ptr<SharedRoutingTable> table;
  std::vector<SentDatagram> sent;
  bool fail_sends = false;
  IoState io;

  // Throws if there is no such datagram, if it does not decode or if it is a request.
  RpcResponse sent_response(size_t i) const {
    auto decoded = messages::decode_message(sent.at(i).bytes);
    return std::get<RpcResponse>(decoded.value());
  }
  RpcRequest sent_request(size_t i) const {
    auto decoded = messages::decode_message(sent.at(i).bytes);
    return std::get<RpcRequest>(decoded.value());
  }
};

// Collects diagnostic lines of the package while alive.
struct DiagCapture {
  std::vector<std::string> lines;
  DiagCapture() {
    diag::install(diag::Filter::parse("meshquill_dht=trace"),
                  diag::Options{.colour = false, .writer = [this](std::string_view l) { lines.emplace_back(l); }});
  }
  // The writer appends to `lines` through `this`, so it has to be removed before the members go
  // away.
  ~DiagCapture() { diag::reset(); }
  size_t count(std::string_view needle) const {
    size_t n = 0;
    // Adds one per matching line, however often the needle occurs in it.
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

}  // namespace rpc_test
