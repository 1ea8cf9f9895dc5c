/*
 * Carries outgoing requests from creation to their last timeout. create_request() records a
 * request and either sends it or, when the congestion window is full, queues its tid.
 * rotate_window() sends queued requests as room appears, and sweep_timeouts() resends or gives up
 * those past their deadline. All sends go through send_inflight_at(), which keeps the send count,
 * deadline and window together. Indices into the in-flight list hold only until an entry is taken
 * out, so the queue stores tids.
 */
#include "meshquill-dht/io/requests.hpp"

#include <algorithm>

#include "diag/diag.hpp"
#include "meshquill-dht/messages.hpp"

namespace meshquill_dht::io::requests {

std::optional<uint16_t> create_request(IoState& io, RequestDescription description,
                                       std::optional<RequestOwner> owner,
                                       std::optional<DriftSocket> explicit_socket, Instant now) {
  if (io.suspended) return std::nullopt;
  auto address = parse_socket_addr(description.to.host, description.to.port);
  if (!address) return std::nullopt;
  // Suspension and a bad address are ruled out first, so neither uses up a tid. The in-flight list
  // and its counters change only after encoding has succeeded, so a failure leaves no half-made
  // entry.
  const auto tid = io.take_tid();
  if (!tid) return std::nullopt;

  RpcRequest request;
  request.tid = *tid;
  request.to = description.to;
  // The own id is stated only by a node that is neither firewalled nor ephemeral, and not through
  // an explicit socket.
  if (!io.firewalled && !explicit_socket && !io.ephemeral) request.id = io.own_id();
  request.token = description.token;
  request.internal = description.internal;
  request.command = description.command;
  request.target = description.target;
  request.value = std::move(description.value);
  auto datagram = messages::encode_request(request);
  if (!datagram) {
    DIAG_WARN("meshquill_dht::io::requests", "create_request: encode failed",
              diag::f("err", datagram.error().message()));
    return std::nullopt;
  }

  ++io.inflight_count;
  ++io.created;
  const Duration timeout = std::chrono::milliseconds(description.timeout_ms.value_or(DEFAULT_TIMEOUT_MS));
  const bool via = explicit_socket.has_value();
  io.inflight.push_back(InflightRequest{
      .owner = owner,
      .to = std::move(description.to),
      .datagram = std::move(*datagram),
      .deadline = now + timeout,
      .created_at = now,
      .timeout = timeout,
      .address = *address,
      .command = description.command,
      .explicit_socket = std::move(explicit_socket),
      .sends = 0,
      .retry_limit = description.retries.value_or(DEFAULT_RETRIES),
      .tid = *tid,
      .internal = description.internal,
      .target = description.target,
      .expected_id = description.expected_id,
      // Fixed here: a later change of the firewalled flag does not move the request.
      .socket_kind = io.firewalled ? SocketKind::Client : SocketKind::Server,
  });

  const bool full = io.window.is_full();
  const auto& entry = io.inflight.back();
  DIAG_DEBUG("meshquill_dht::io::requests", "create_request: new inflight", diag::f("tid", *tid),
             diag::f("command", entry.command), diag::f("to", entry.to.message()),
             diag::f("socket_kind", entry.socket_kind), diag::f("via", via), diag::f("cong_full", full),
             diag::f("inflight_count", io.inflight.size()), diag::f("owner", DebugField{debug_owner(owner)}));
  // A queued request keeps sends at 0, which later tells its first send from a retry.
  if (full)
    io.send_queue.push_back(*tid);
  else
    send_inflight_at(io, io.inflight.size() - 1, now);
  return tid;
}

void send_inflight_at(IoState& io, size_t index, Instant now) {
  auto& entry = io.inflight[index];
  ++entry.sends;  // counted before the send, so a failed send counts too
  // Each send restarts the full timeout. A failed send is therefore treated like a lost datagram:
  // the sweep picks it up when the deadline passes.
  entry.deadline = now + entry.timeout;
  io.window.record_send();
  const DriftSocket* via = entry.explicit_socket ? &*entry.explicit_socket : nullptr;
  const auto sent = io.send(entry.datagram, entry.address, entry.socket_kind, via);
  if (!sent)
    DIAG_WARN("meshquill_dht::io::requests", "send_inflight_at: send_to failed",
              diag::f("err", sent.error().message()));
}

void rotate_window(IoState& io, Instant now) {
  io.window.rotate();
  while (!io.window.is_full() && !io.send_queue.empty()) {
    const uint16_t tid = io.send_queue.front();
    io.send_queue.pop_front();
    // The request may have been answered or given up since it was queued; its tid is then skipped
    // without using window room.
    if (const auto index = io.find_inflight(tid)) send_inflight_at(io, *index, now);
  }
}

SweepResult sweep_timeouts(IoState& io, Instant now) {
  std::vector<size_t> resend, give_up;
  for (size_t i = 0; i < io.inflight.size(); ++i) {
    const auto& entry = io.inflight[i];
    if (entry.deadline > now) continue;
    (entry.sends <= entry.retry_limit ? resend : give_up).push_back(i);
  }

  SweepResult result;
  // Resending comes before removal because it leaves every index in place, while removal moves
  // entries around.
  for (const size_t i : resend) {
    ++io.retries;
    const uint32_t sends_before = io.inflight[i].sends;
    send_inflight_at(io, i, now);
    // An entry with no send before this one was still queued, so this is its first send and not
    // reported as a retry.
    if (sends_before > 0) result.retried.push_back({io.inflight[i].to, io.inflight[i].tid});
  }
  // Highest index first: taking an entry out moves the last one into its place, which never
  // disturbs a lower index still to come.
  std::sort(give_up.begin(), give_up.end(), std::greater<>());
  for (const size_t i : give_up) {
    InflightRequest taken = io.take_inflight_at(i);
    io.release_one();
    ++io.timeouts;
    // Frees the encoded bytes; the entry is returned only to tell what timed out.
    taken.datagram = {};
    result.removed.push_back(std::move(taken));
  }
  return result;
}

// The requests are dropped without being returned, so a caller that must answer their owners has
// to collect them first. The count and the window are reset along with the list, as no entry is
// left to release its slot later.
void clear_on_suspend(IoState& io) {
  io.suspended = true;
  io.inflight.clear();
  io.send_queue.clear();
  io.inflight_count = 0;
  io.window.reset();
}

}  // namespace meshquill_dht::io::requests
