#include "driftsock/native/congestion/bbr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "driftsock/native/congestion/pacing.hpp"
#include "driftsock/native/saturating.hpp"
#include "driftsock/native/stream/core_events.hpp"
#include "driftsock/native/stream/state.hpp"

namespace driftsock::native::congestion::bbr {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// a is after b in wrapping 32-bit order (or equal when `or_equal`).
bool after(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b) > 0; }
bool at_or_after(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b) >= 0; }

constexpr auto sat_add = saturating_add<std::uint32_t>;

// Whole units (milliseconds for delivery intervals, microseconds for round trips) from `from` to
// `to`, at least 1 when the span is positive, 0 when it is not.
template <class Unit>
std::uint32_t span(std::optional<Instant> from, Instant to) noexcept {
  if (!from || to <= *from) return 0;
  const auto n = std::chrono::duration_cast<Unit>(to - *from).count();
  if (n <= 0) return 1;
  return static_cast<std::uint64_t>(n) > kU32Max ? kU32Max : static_cast<std::uint32_t>(n);
}
constexpr auto span_ms = span<std::chrono::milliseconds>;
constexpr auto span_us = span<std::chrono::microseconds>;

bool longer_than(Instant since, Instant now, std::int64_t ms) noexcept {
  return now - since > std::chrono::milliseconds(ms);
}

bool longer_than_us(Instant since, Instant now, std::uint32_t us) noexcept {
  return now - since > std::chrono::microseconds(us);
}

constexpr double kUsPerMs = 1000.0;

void transition(BbrState& b, BbrMode to) {
  stream::events::bbr_transition(b.mode, to);
  b.mode = to;
}

// Kathleen Nichols' windowed running maximum over kBwWindowRounds rounds, in three samples.
void filter_update(BbrState& b, double bw, std::uint32_t round) noexcept {
  auto& s = b.bw;
  const BwSample fresh{bw, round};
  if (bw >= s[0].value || round - s[2].round > kBwWindowRounds) {
    s = {fresh, fresh, fresh};
  } else {
    if (bw >= s[1].value) {
      s[1] = s[2] = fresh;
    } else if (bw >= s[2].value) {
      s[2] = fresh;
    }
    const std::uint32_t dt = round - s[0].round;
    if (dt > kBwWindowRounds) {
      s[0] = s[1];
      s[1] = s[2];
      s[2] = fresh;
      if (round - s[0].round > kBwWindowRounds) {
        s[0] = s[1];
        s[1] = s[2];
        s[2] = fresh;
      }
    } else if (s[1].round == s[0].round && dt >= 3) {
      s[1] = s[2] = fresh;
    } else if (s[2].round == s[1].round && dt >= 6) {
      s[2] = fresh;
    }
  }
  b.max_bw = s[0].value;
}

void set_gains(BbrState& b) noexcept {
  switch (b.mode) {
    case BbrMode::Startup:
      b.pacing_gain = kHighGain;
      b.cwnd_gain = kHighGain;
      break;
    case BbrMode::Drain:
      b.pacing_gain = kDrainGain;
      b.cwnd_gain = kHighGain;
      break;
    case BbrMode::ProbeBw:
      b.pacing_gain = kProbeBwGains[b.cycle_index & 7];
      b.cwnd_gain = kProbeBwCwndGain;
      break;
    case BbrMode::ProbeRtt:
      b.pacing_gain = 1.0;
      b.cwnd_gain = 1.0;
      break;
  }
}

// The first pacing rate, from the initial window over the first smoothed round trip, and then
// the model's rate whenever it is higher (or always, once the pipe is known to be full).
void set_pacing_rate(BbrState& b, std::uint32_t rate, std::uint32_t cwnd, std::uint32_t max_payload) {
  if (b.srtt_us != 0 && !b.has_seen_rtt) {
    const double initial = static_cast<double>(cwnd) / (static_cast<double>(b.srtt_us) / kUsPerMs) * max_payload *
                           kHighGain * kPacingFactor;
    b.pacing_rate = std::max<std::uint32_t>(1, sat32(initial));
    b.has_seen_rtt = true;
  }
  if (b.full_bw_reached || rate > b.pacing_rate) b.pacing_rate = rate;
}

void publish_pacing(stream::StreamState& s) noexcept {
  s.pacing_bytes_per_ms = s.bbr.pacing_rate;
  s.pacer.rate = s.bbr.pacing_rate;
}

}  // namespace

std::uint32_t sat32(double v) noexcept {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return kU32Max;
  return static_cast<std::uint32_t>(v);
}

std::uint32_t bdp(const BbrState& b, double gain) noexcept {
  const std::uint32_t base = sat32(static_cast<double>(b.min_rtt) / kUsPerMs * b.max_bw);
  if (gain == 1.0) return std::max(kMinCwnd, base);
  return std::max(kMinCwnd, sat32(static_cast<double>(base) * gain));
}

void enter_probe_bw(BbrState& b, Instant now) {
  transition(b, BbrMode::ProbeBw);
  b.cycle_start = now;
  b.cycle_index = 4;
}

void check_probe_rtt_done(BbrState& b, Instant now) {
  if (b.mode != BbrMode::ProbeRtt || !b.probe_rtt_done || !longer_than(*b.probe_rtt_done, now, kProbeRttMs)) return;
  b.min_rtt_stamp = now;
  b.restore_cwnd = true;
  if (b.full_bw_reached) {
    enter_probe_bw(b, now);
  } else {
    transition(b, BbrMode::Startup);
  }
}

void on_ack(stream::StreamState& s, std::span<const RateRecord> records, std::uint32_t acked,
            std::uint32_t inflight, Instant now) {
  BbrState& b = s.bbr;
  RateSample& rs = b.rs;

  // 1. The copies the model works from.
  b.min_rtt_us = s.min_rtt_us;
  b.srtt_us = s.srtt_us;

  // 2. Delivery counters.
  s.delivered += acked;
  s.delivered_time = now;
  if (s.app_limited != 0 && after(s.delivered, s.app_limited)) s.app_limited = 0;

  // 3. The sample is taken from the most recently sent of the delivered packets.
  for (const RateRecord& r : records) {
    const std::uint32_t us = span_us(r.snap.sent, now);
    const bool trusted = !r.snap.retransmit || (b.min_rtt_us && us >= *b.min_rtt_us);
    if (r.snap.delivered < rs.prior_delivered) continue;
    rs.prior_delivered = r.snap.delivered;
    rs.prior_time = r.snap.delivered_time;
    rs.first_sent = r.snap.first_tx_time;
    rs.app_limited = r.snap.app_limited;
    if (trusted) rs.rtt_us = us;
    s.first_tx_time = r.snap.sent;
  }

  // 4. The delivery rate over the longer of the send and the delivery interval.
  rs.acked = acked;
  if (rs.prior_time && rs.first_sent) {
    rs.delivered = s.delivered >= rs.prior_delivered ? s.delivered - rs.prior_delivered : 0;
    // Delivery intervals stay in whole milliseconds: measured exactly, the rate under heavy
    // random loss drifts down round after round (the probing gain only just makes up for the
    // lost share), where the rounding down of whole milliseconds holds it up.
    const std::uint32_t send_ms = span_ms(rs.first_sent, s.first_tx_time.value_or(now));
    const std::uint32_t ack_ms = span_ms(rs.prior_time, s.delivered_time.value_or(now));
    rs.interval_ms = ack_ms != 0 ? std::max({send_ms, ack_ms, 1u}) : send_ms;
    if (rs.interval_ms < std::max(b.min_rtt / 1000, 1u)) {
      rs.delivered = 0;
      rs.interval_ms = 0;
    } else if (!rs.app_limited || std::uint64_t{rs.delivered} * rs.last_rate_interval >=
                                      std::uint64_t{rs.interval_ms} * rs.last_rate_delivered) {
      rs.last_rate_delivered = rs.delivered;
      rs.last_rate_interval = rs.interval_ms;
    }
  } else {
    rs.delivered = 0;
    rs.interval_ms = 0;
  }

  // 5. Starting window.
  const std::uint32_t c0 = b.restore_cwnd ? std::max(b.prior_cwnd, s.cwnd) : s.cwnd;
  b.restore_cwnd = false;
  b.round_start = false;

  // 6. Model update from a valid sample.
  if (rs.interval_ms != 0 && rs.delivered != 0) {
    if (at_or_after(rs.prior_delivered, b.next_round_delivered)) {
      b.next_round_delivered = s.delivered;
      b.round_count += 1;
      b.round_start = true;
      b.packet_conservation = false;
    }
    const double bw = static_cast<double>(rs.delivered) / static_cast<double>(rs.interval_ms);
    if (!rs.app_limited || bw >= b.max_bw) filter_update(b, bw, b.round_count);

    if (acked > 0) {
      if (b.round_start) {
        b.extra_acked_rounds = std::min<std::uint32_t>(b.extra_acked_rounds + 1, 255);
        if (b.extra_acked_rounds >= b.extra_acked_window) {
          b.extra_acked_rounds = 0;
          b.extra_acked_index ^= 1;
          b.extra_acked[b.extra_acked_index] = 0;
        }
      }
      if (!b.ack_epoch_start) {
        b.ack_epoch_start = now;
        b.ack_epoch_acked = 0;
      }
      // Measured in microseconds: counted in whole milliseconds, every acknowledgement within
      // the epoch's first millisecond would look like aggregation, and on a sub-millisecond
      // path the extra would keep the window far above what the path holds.
      const auto epoch_us = std::chrono::duration_cast<std::chrono::microseconds>(now - *b.ack_epoch_start).count();
      std::uint32_t expected = sat32(b.max_bw * static_cast<double>(std::max<std::int64_t>(epoch_us, 0)) / kUsPerMs);
      if (b.ack_epoch_acked <= expected || std::uint64_t{b.ack_epoch_acked} + acked > 4294967294ull) {
        b.ack_epoch_start = now;
        b.ack_epoch_acked = 0;
        expected = 0;
      }
      b.ack_epoch_acked = sat_add(b.ack_epoch_acked, acked);
      const std::uint32_t extra =
          std::min(b.ack_epoch_acked > expected ? b.ack_epoch_acked - expected : 0u, c0);
      if (extra > b.extra_acked[b.extra_acked_index]) b.extra_acked[b.extra_acked_index] = extra;
    }
  }

  // 7. ProbeBw gain cycling.
  if (b.mode == BbrMode::ProbeBw) {
    const bool full_length = !b.cycle_start || longer_than_us(*b.cycle_start, now, b.min_rtt);
    bool advance;
    if (b.pacing_gain == 1.0) {
      advance = full_length;
    } else if (b.pacing_gain > 1.0) {
      advance = full_length && inflight > bdp(b, b.pacing_gain);
    } else {
      advance = full_length || inflight <= bdp(b, 1.0);
    }
    if (advance) {
      b.cycle_start = now;
      b.cycle_index = static_cast<std::uint8_t>((b.cycle_index + 1) % 8);
    }
  }

  // 8. Has the bandwidth stopped growing?
  if (!b.full_bw_reached && b.round_start && !rs.app_limited) {
    if (b.max_bw >= b.full_bw * 1.25) {
      b.full_bw = b.max_bw;
      b.full_bw_count = 0;
    } else {
      b.full_bw_count += 1;
      b.full_bw_reached = b.full_bw_count >= 3;
    }
  }

  // 9. Startup -> Drain -> ProbeBw.
  std::optional<std::uint32_t> drain_target;
  if (b.mode == BbrMode::Startup && b.full_bw_reached) {
    transition(b, BbrMode::Drain);
    drain_target = bdp(b, 1.0);
  }
  if (b.mode == BbrMode::Drain && inflight <= bdp(b, 1.0)) enter_probe_bw(b, now);

  // 10. Minimum round trip, expiring after 10 s.
  const bool expired = longer_than(b.min_rtt_stamp, now, kMinRttWindowMs);
  if (rs.rtt_us != 0 && (rs.rtt_us < b.min_rtt || b.min_rtt == 0 || expired)) {
    b.min_rtt = rs.rtt_us;
    b.min_rtt_stamp = now;
  }

  // 11. ProbeRtt.
  if (expired && !b.idle_restart && b.mode != BbrMode::ProbeRtt) {
    transition(b, BbrMode::ProbeRtt);
    b.prior_cwnd = std::max(b.prior_cwnd, c0);
    b.probe_rtt_done.reset();
    b.probe_rtt_round_done = false;
  }
  if (b.mode == BbrMode::ProbeRtt) {
    if (!b.probe_rtt_done && inflight <= kMinCwnd) {
      b.probe_rtt_done = now;
      b.probe_rtt_round_done = false;
      b.next_round_delivered = s.delivered;
    } else if (b.probe_rtt_done && (b.probe_rtt_round_done || b.round_start)) {
      b.probe_rtt_round_done = true;
      check_probe_rtt_done(b, now);
    }
  }

  // 12.
  if (rs.delivered > 0) b.idle_restart = false;

  // 13. Outputs.
  set_gains(b);
  const std::uint32_t c1 = b.restore_cwnd ? std::max(b.prior_cwnd, c0) : c0;
  b.restore_cwnd = false;

  const std::uint32_t rate = std::max<std::uint32_t>(
      1, sat32(b.max_bw * static_cast<double>(s.max_payload) * b.pacing_gain * kPacingFactor));
  set_pacing_rate(b, rate, c1, s.max_payload);

  const std::uint8_t state = s.ca_state;
  const std::uint8_t prev = b.prev_loss_state;
  std::uint32_t window;
  bool grow;
  std::uint32_t target = 0;
  if (state == 2 && prev != 2) {
    // Recovery begins: hold what is in flight plus what was just delivered.
    b.packet_conservation = true;
    b.next_round_delivered = s.delivered;
    b.prev_loss_state = 2;
    window = sat_add(inflight, acked);
    grow = false;
    b.cwnd_branch = "enter";
  } else if (prev >= 2 && state == 1) {
    window = std::max(c1, b.prior_cwnd);
    b.packet_conservation = false;
    b.prev_loss_state = 1;
    grow = true;
    b.cwnd_branch = "restore";
  } else {
    b.prev_loss_state = state;
    if (b.packet_conservation) {
      window = std::max(c1, sat_add(inflight, acked));
      grow = false;
      b.cwnd_branch = "conservation";
    } else {
      window = c1;
      grow = true;
      b.cwnd_branch = c1 > c0 ? "restore" : "";
    }
  }
  if (grow) {
    if (rs.delivered == 0) {
      if (b.cwnd_branch.empty()) b.cwnd_branch = "delivered0";
    } else {
      target = sat_add(bdp(b, b.cwnd_gain), std::max(b.extra_acked[0], b.extra_acked[1]));
      if (b.full_bw_reached) {
        window = std::min(sat_add(window, acked), target);
      } else if (window < target || s.delivered < kInitialCwnd) {
        // Before the pipe is known to be full the window grows by what was delivered, but only up
        // to the target: beyond it, a start-up pacing at 2.89 times the estimate would only fill
        // the bottleneck's queue, lengthen every round and so delay its own end.
        window = sat_add(window, acked);
      }
      if (b.cwnd_branch.empty()) b.cwnd_branch = b.full_bw_reached ? "full_bw" : "grow";
    }
  }
  window = std::max(window, kMinCwnd);
  if (b.mode == BbrMode::ProbeRtt) {
    if (window != kMinCwnd) b.cwnd_branch = "probe_rtt";
    window = kMinCwnd;
  }
  b.cwnd_target = target;
  s.cwnd = window;

  if (drain_target) s.ssthresh = *drain_target;
  publish_pacing(s);
  if (b.mode == BbrMode::ProbeRtt) {
    const std::uint32_t mark = s.delivered + inflight;
    s.app_limited = mark != 0 ? mark : 1;
  }
  stream::events::bbr_on_ack(b.mode, s.cwnd, s.pacing_bytes_per_ms, s.delivered, inflight);
}

void update(stream::StreamState& s, Instant now) {
  BbrState& b = s.bbr;
  if (s.app_limited != 0) {
    b.idle_restart = true;
    b.ack_epoch_start = now;
    b.ack_epoch_acked = 0;
    if (b.mode == BbrMode::ProbeRtt) {
      check_probe_rtt_done(b, now);
    } else if (b.mode == BbrMode::ProbeBw) {
      const std::uint32_t rate =
          std::max<std::uint32_t>(1, sat32(b.max_bw * static_cast<double>(s.max_payload) * kPacingFactor));
      set_pacing_rate(b, rate, s.cwnd, s.max_payload);
      publish_pacing(s);
    }
  }
  pacing::restart(s.pacer, now);
}

}  // namespace driftsock::native::congestion::bbr
