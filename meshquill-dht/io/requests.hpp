#pragma once
// Requests the node sends and expects an answer to: a transaction id, the encoded datagram, the
// in-flight entry with its deadline and retry limit, the send window that caps what goes on the
// wire per 750 ms, the re-sends and the give-ups of the time-out sweep.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "meshquill-dht/io/state.hpp"

namespace meshquill_dht::io::requests {

inline constexpr uint64_t DEFAULT_TIMEOUT_MS = 1000;
inline constexpr uint32_t DEFAULT_RETRIES = 3;

// What a caller asks to send.
struct RequestDescription {
  std::optional<uint64_t> timeout_ms;  // per try; absent: 1000
  Ipv4Peer to;
  std::optional<std::vector<uint8_t>> value;
  std::optional<uint32_t> retries;  // absent: 3
  uint64_t command = 0;
  std::optional<Bytes32> token;
  bool internal = false;
  std::optional<Bytes32> target;
  std::optional<Bytes32> expected_id;  // the addressed node's id; not sent
};

// Registers the request and sends it at once, or queues it while the window is full. None when
// refused: suspended, an address that does not parse (no tid taken), or an encoding failure.
std::optional<uint16_t> create_request(IoState& io, RequestDescription description,
                                       std::optional<RequestOwner> owner,
                                       std::optional<DriftSocket> explicit_socket, Instant now);

// Puts in-flight entry `index` on the wire (first send or re-send) with a fresh deadline. The
// window counts it but is not consulted; a failed send counts as a lost datagram.
void send_inflight_at(IoState& io, size_t index, Instant now);

// The fast tick's part: the window moves to its next slot, then queued requests go out while it
// allows. Queued tids whose request has gone meanwhile are dropped.
void rotate_window(IoState& io, Instant now);

struct Retried {
  Ipv4Peer to;
  uint16_t tid = 0;
};
struct SweepResult {
  std::vector<Retried> retried;           // re-sent entries that had been sent before
  std::vector<InflightRequest> removed;   // given up, without their datagram, in removal order
};

// Every entry whose deadline is not later than `now`: re-sent while it has tries left, else
// taken out. The send queue is left alone.
SweepResult sweep_timeouts(IoState& io, Instant now);

// Suspends the layer: every in-flight and queued request is dropped unanswered and the window
// starts over; the tid counter, the counters and the token secrets stay.
void clear_on_suspend(IoState& io);

}  // namespace meshquill_dht::io::requests
