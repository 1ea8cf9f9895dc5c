#pragma once
// The diagnostic events of the congestion, loss, MTU and time-out machinery, one function each,
// so that the state machines stay free of formatting and cost one branch when the level is off.

#include <cstdint>
#include <optional>

#include "driftsock/native/addr.hpp"
#include "driftsock/native/congestion/bbr_state.hpp"
#include "driftsock/native/stream/mtu_state.hpp"

namespace driftsock::native::stream::events {

// "bbr: mode transition"
void bbr_transition(congestion::BbrMode from, congestion::BbrMode to);
// "bbr: on_ack update"
void bbr_on_ack(congestion::BbrMode mode, std::uint32_t cwnd, std::uint32_t pacing_bytes_per_ms,
                std::uint32_t delivered, std::uint32_t inflight);
// "mtu: probeify"
void mtu_probeify(std::uint64_t probe_size, std::uint32_t padding);
// "mtu: probe failed (retransmit)"
void mtu_probe_failed(std::uint32_t failures, std::uint32_t max);
// "mtu: probe acked"
void mtu_probe_acked(std::uint64_t old_mtu, std::uint64_t new_mtu, MtuState state);
// "stream rto fired"
void rto_fired(std::uint32_t local_id, const std::optional<SocketAddr>& remote, std::uint32_t rto_ms,
               std::uint32_t timeouts, std::uint32_t unacked);

struct RtoFailure {
  std::uint32_t local_id = 0;
  std::optional<SocketAddr> remote_addr;
  std::uint32_t unacked = 0;
  bool closing = false;
  std::int64_t age_ms = 0;
  std::uint64_t rx = 0;
  std::int64_t last_rx_ms = -1;
  std::uint32_t remote_acked = 0;
  std::optional<std::uint32_t> end_seq;
  std::uint32_t rto_ms = 0;
};
// "stream failed: exceeded max RTO timeouts"
void rto_failed(const RtoFailure& f);

}  // namespace driftsock::native::stream::events
