#pragma once
// The BBR model of one stream and the rate snapshot each sent packet carries. Plain data, no
// behaviour: the rules live in native/congestion/bbr.hpp.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace driftsock::native::congestion {

using Instant = std::chrono::steady_clock::time_point;

enum class BbrMode : std::uint8_t { Startup = 0, Drain = 1, ProbeBw = 2, ProbeRtt = 3 };

constexpr std::string_view mode_name(BbrMode m) noexcept {
  switch (m) {
    case BbrMode::Startup: return "Startup";
    case BbrMode::Drain: return "Drain";
    case BbrMode::ProbeBw: return "ProbeBw";
    case BbrMode::ProbeRtt: return "ProbeRtt";
  }
  return "Startup";
}

// The rate sampler's state at the moment a packet was (re)sent; read back when it is delivered.
struct RateSnapshot {
  Instant sent{};                          // send instant for rate purposes
  std::optional<Instant> first_tx_time;    // `first_tx_time` at sending
  std::optional<Instant> delivered_time;   // `delivered_time` at sending
  std::uint32_t delivered = 0;             // `delivered` at sending
  bool app_limited = false;                // `app_limited` was non-zero at sending
  bool retransmit = false;                 // this transmission was a retransmission
};

// One delivered packet handed to the acknowledgement step.
struct RateRecord {
  std::uint32_t seq = 0;
  RateSnapshot snap;
};

// The rate sample of the last acknowledgement step. Only `delivered`, `interval_ms` and `acked`
// are recomputed every step; the rest change only when a delivered record updates them.
struct RateSample {
  std::uint32_t delivered = 0;
  std::uint32_t interval_ms = 0;
  std::uint32_t rtt_us = 0;
  std::uint32_t acked = 0;
  std::uint32_t prior_delivered = 0;
  std::optional<Instant> prior_time;
  std::optional<Instant> first_sent;
  bool app_limited = false;
  // The last rate kept for application-limited samples.
  std::uint32_t last_rate_delivered = 0;
  std::uint32_t last_rate_interval = 0;
};

struct BwSample {
  double value = 0.0;  // packets per millisecond
  std::uint32_t round = 0;
};

inline constexpr double kHighGain = 2.88539;

struct BbrState {
  BbrMode mode = BbrMode::Startup;
  double pacing_gain = kHighGain;
  double cwnd_gain = kHighGain;

  std::array<BwSample, 3> bw{};  // windowed maximum over 10 rounds
  double max_bw = 0.0;           // packets per millisecond
  double full_bw = 0.0;
  std::uint32_t full_bw_count = 0;
  bool full_bw_reached = false;

  std::uint32_t round_count = 0;
  std::uint32_t next_round_delivered = 0;
  bool round_start = false;

  std::uint8_t cycle_index = 0;
  std::optional<Instant> cycle_start;

  std::uint32_t min_rtt = 0;  // microseconds
  Instant min_rtt_stamp{};    // the stream's creation instant until the first sample
  std::optional<Instant> probe_rtt_done;
  bool probe_rtt_round_done = false;

  std::uint32_t prior_cwnd = 0;
  bool restore_cwnd = false;
  std::uint8_t prev_loss_state = 1;
  bool packet_conservation = false;
  bool idle_restart = false;
  bool has_seen_rtt = false;

  std::uint32_t pacing_rate = 0;  // bytes per millisecond

  std::array<std::uint32_t, 2> extra_acked{};
  std::uint8_t extra_acked_index = 0;
  std::uint32_t extra_acked_rounds = 0;
  std::uint32_t extra_acked_window = 5;
  std::optional<Instant> ack_epoch_start;
  std::uint32_t ack_epoch_acked = 0;

  // Copies refreshed at every acknowledgement step.
  std::optional<std::uint32_t> min_rtt_us;
  std::uint32_t srtt_us = 0;

  RateSample rs;

  // How the last acknowledgement step set the window, for the send diagnostics: the branch key
  // ("enter", "restore", "conservation", "delivered0", "grow", "full_bw", "probe_rtt") and the
  // target it grew towards (0 when none was computed).
  std::string_view cwnd_branch;
  std::uint32_t cwnd_target = 0;
};

}  // namespace driftsock::native::congestion
