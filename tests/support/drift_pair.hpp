#pragma once
// Two Drift sockets on 127.0.0.1 with one connected stream between them, as byte-stream
// adapters; optionally through a lossy relay. Plus a seeded byte pattern to send and a hash of
// what was sent or received, so that transfers can be checked byte for byte.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "driftsock/native/async_stream/stream.hpp"
#include "driftsock/native/socket.hpp"
#include "driftsock/native/stream/stream_control.hpp"
#include "rt/runtime.hpp"
#include "support/lossy_relay.hpp"

namespace tw_test {

using Digest = std::array<std::uint8_t, 32>;

struct DriftPair {
  driftsock::native::DriftSocket sa;
  driftsock::native::DriftSocket sb;
  std::optional<driftsock::native::async_stream::DriftAsyncStream> a;
  std::optional<driftsock::native::async_stream::DriftAsyncStream> b;
  // Control handles of the two streams, for their state (the round-trip estimate, say).
  std::optional<driftsock::native::stream::StreamControl> control_a;
  std::optional<driftsock::native::stream::StreamControl> control_b;
  std::uint16_t port_a = 0;
  std::uint16_t port_b = 0;
};

// Binds a socket on 127.0.0.1 (any port) on the runtime.
driftsock::native::DriftSocket bind_loopback(rt::Runtime& rt, std::uint16_t* port = nullptr);

// Where the two sockets run their loops: each on the runtime lane handed out next (as two peers
// would), or socket B on socket A's lane.
enum class PairLoops { Separate, Shared };

// Stream ids `id_a` (on socket A) and `id_b` (on socket B), connected to each other directly or
// through `relay` (whose peers are set here).
DriftPair make_pair(rt::Runtime& rt, LossyRelay* relay = nullptr, std::uint32_t id_a = 1, std::uint32_t id_b = 2,
                    PairLoops loops = PairLoops::Separate);

struct Transfer {
  std::uint64_t bytes = 0;
  Digest digest{};
};

// Writes `bytes` of the pattern of `seed` in writes of `chunk` bytes, then shuts the stream down
// (END, acknowledged) unless `shutdown` is false. Returns the digest of what was written.
asio::awaitable<Transfer> send_pattern(driftsock::native::async_stream::DriftAsyncStream& s, std::uint64_t bytes,
                                       std::uint64_t seed, std::size_t chunk = 256 * 1024, bool shutdown = true);
// Reads until the end of the stream; returns the byte count and digest.
asio::awaitable<Transfer> receive_all(driftsock::native::async_stream::DriftAsyncStream& s,
                                      std::size_t buf_size = 256 * 1024);

// The digest of the pattern itself.
Digest pattern_digest(std::uint64_t bytes, std::uint64_t seed);

// Whether the stream's processor task is still running.
bool processor_running(const driftsock::native::stream::SharedState& st);
// Waits (bounded, 10 s) until the processors of the given streams have ended, on each stream's
// control watch, so that a runtime goes down with nothing half-way. True when they all ended.
bool settle(const std::vector<driftsock::native::stream::SharedState>& states);

}  // namespace tw_test
