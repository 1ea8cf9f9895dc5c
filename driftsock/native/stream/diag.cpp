/*
 * Turns transport events into the text lines of the "z" and "r" families. Hooks collect figures in
 * two places: in a stream's `diag` block, guarded by the stream lock, and in process-wide counters
 * with locks of their own. No timer drives the periodic lines: a send step, a received packet or a
 * read finds that one is due, formats it and starts the next period. The format functions only
 * read, so resetting is left to the hooks that call them. Finished lines go out through
 * write_line, whose lock is taken last.
 */
#include "driftsock/native/stream/diag.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "driftsock/native/socket_recv.hpp"
#include "driftsock/native/stream/recv_window.hpp"
#include "driftsock/native/stream/sent_map_rack.hpp"

namespace driftsock::native::stream::diag_probe {

// Sorts the caller's samples in place, so pass a copy if their order matters. Ranks are rounded
// down: with 10 samples p50 is index 5 and p90 is index 9, which is also the maximum. An empty
// span returns the default figures.
DelayPercentiles delay_percentiles(std::span<std::uint32_t> samples) {
  DelayPercentiles p;
  const std::size_t n = samples.size();
  if (n == 0) return p;
  std::sort(samples.begin(), samples.end());
  p.p50 = samples[std::min(n / 2, n - 1)];
  p.p90 = samples[std::min(n * 90 / 100, n - 1)];
  p.max = samples[n - 1];
  return p;
}

}  // namespace driftsock::native::stream::diag_probe

namespace driftsock::native::stream::diag {

namespace {

// Capacity of the `dq_samples` ring. PacketClock wraps at this size and format_zp limits its
// sample count by it, so both must use the same constant.
constexpr std::size_t kDelaySamples = 8192;
constexpr auto kZsWindow = std::chrono::milliseconds(10);
constexpr auto kZcQuiet = std::chrono::nanoseconds(2000000);
constexpr auto kLineEvery = std::chrono::seconds(1);

// The process-wide state of the lines. Never destroyed: processors on worker threads may still
// write while the process exits.
struct Sink {
  // Held for the whole output of a line, so lines from different threads do not mix. A sink must
  // not call write_line itself, because this mutex is not recursive.
  std::mutex mu;
  std::function<void(std::string_view)> fn;  // empty: standard error
};
// The ZS lock and the ZC lock; neither is taken while the other is held.
struct Zs {
  std::mutex mu;
  ZsWindow window;
};
struct Zc {
  std::mutex mu;
  ZcGate gate;
};
// Lock order: the stream lock first, then the ZS or the ZC lock, and the sink's lock last, since
// send_step and print_zc write lines while holding theirs.
struct Lines {
  Sink sink;
  Zs zs;
  Zc zc;
};
// The first call creates the object, and the language makes that initialization thread-safe. It is
// deliberately left without a delete, as the comment on the state requires.
Lines& lines() {
  static Lines* l = new Lines();
  return *l;
}

bool z_on() { return diag_probe::z_on(); }
bool r_on() { return diag_probe::r_on(); }

std::uint64_t micros(Duration d) noexcept {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}
// Instants in the wrong order give 0; converting the negative difference to unsigned would show a
// huge delay instead.
std::uint64_t micros_between(Instant from, Instant to) noexcept { return to > from ? micros(to - from) : 0; }
std::uint64_t millis_between(Instant from, Instant to) noexcept {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The window in packets that a send step compares the packets in flight with.
std::uint32_t window_packets(const StreamState& s, std::uint32_t window) noexcept {
  // Yields at least 1, even for a zero window, so callers must test for window 0 themselves. With
  // a payload of 1200, a window of 3000 gives 2 packets and a window of 500 gives 1. A
  // `max_payload` of 0 counts as 1 to avoid dividing by zero.
  return std::max<std::uint32_t>(1, window / std::max<std::uint32_t>(s.max_payload, 1));
}

// Runs `f` on the open window's counters under the ZS lock; `f` must not come back here, as the
// lock is not recursive. Only a send step closes a window, so events between steps add to the
// current one however long it lasts.
template <class F>
void with_zs(F&& f) {
  Zs& zs = lines().zs;
  std::lock_guard lk(zs.mu);
  f(zs.window.counters());
}

// After a written ZR line, the figures shown as differences start again.
void zr_next_period(StreamState& s) {
  // `delivered_bytes` is a running total; the next line's `rd` is what it gained since this base.
  s.diag.rd_base = s.delivered_bytes;
  if (s.recv_auto) {
    s.recv_auto->ep = 0;
    s.recv_auto->grow = 0;
    s.recv_auto->pg = 0;
    s.recv_auto->pgd = 0;
    s.recv_auto->tkmax = 0;
  }
}

// A stream with nothing to show starts its statistics again without a line.
void zr_silent_reset(StreamState& s) {
  // Besides the difference fields this also restarts `adv_min`, `ooo_max`, `rx_bytes` and
  // `rx_packets`, which a written line leaves running. The minimum and maximum restart from the
  // present values, so the next line still covers the state at this moment.
  StreamDiag& d = s.diag;
  d.adv_min = recv_window::window(s);
  d.ooo_max = s.reorder_bytes;
  d.rx_bytes = 0;
  d.rx_packets = 0;
  zr_next_period(s);
}

void note_window(StreamState& s) {
  const std::uint32_t w = recv_window::window(s);
  // `adv_min` is empty before the first sample, so the first window seen becomes the minimum
  // rather than being compared with a zero.
  s.diag.adv_min = s.diag.adv_min ? std::min(*s.diag.adv_min, w) : w;
  s.diag.ooo_max = std::max(s.diag.ooo_max, s.reorder_bytes);
}

std::uint64_t wall_ms() noexcept { return static_cast<std::uint64_t>(wall_us()) / 1000; }

}  // namespace

// ---- output

void set_line_sink(std::function<void(std::string_view)> sink) {
  Sink& out = lines().sink;
  std::lock_guard lk(out.mu);
  out.fn = std::move(sink);
}

void write_line(std::string_view line) {
  // The line and its line end are joined in one buffer first, so that they can go out in a single
  // write call.
  fmt::memory_buffer buf;
  buf.append(line);
  if (line.empty() || line.back() != '\n') buf.push_back('\n');
  Sink& out = lines().sink;
  std::lock_guard lk(out.mu);
  if (out.fn) {
    out.fn(std::string_view(buf.data(), buf.size()));
    return;
  }
  const char* p = buf.data();
  std::size_t left = buf.size();
  // A short write continues with the rest, and an interrupted one is repeated. Any other failure,
  // or a write of nothing, drops the remainder so that diagnostics cannot loop forever.
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::int64_t wall_us() noexcept {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return us > 0 ? us : 0;
}

// ---- formats

std::string format_zs(std::int64_t t_us, std::int64_t dt_us, const ZsCounters& c) {
  // Names and values are matched by position only. A new counter must go into the text and the
  // argument list at the same place, or later fields show each other's values.
  return fmt::format(
      "ZS t={} dt={} steps={} sent_new={} sent_rtx={} empty={} why_pace={} why_win={} why_queue={} cwnd={} "
      "inflight={} lost={} sacked={} ca_state={} rate={} pace_delay_max_us={} rack_calls={} rack_visited_sum={} "
      "rack_visited_max={} w_wake={} w_blocked={} w_room_min={} a_n={} a_kick={} a_open_nokick={} a_open_room0={} "
      "a_parked_room0={} unsacked_max={} q_len_max={} cwnd_min={} lost_max={} ack_proc_us_max={} far_armed={} "
      "step_kick={} step_self={} kick_to_step_n={} kick_to_step_us_sum={} kick_to_step_us_max={} step_inline={}",
      t_us, dt_us, c.steps, c.sent_new, c.sent_rtx, c.empty, c.why_pace, c.why_win, c.why_queue, c.cwnd, c.inflight,
      c.lost, c.sacked, static_cast<unsigned>(c.ca_state), c.rate, c.pace_delay_max_us, c.rack_calls,
      c.rack_visited_sum, c.rack_visited_max, c.w_wake, c.w_blocked, c.w_room_min, c.a_n, c.a_kick, c.a_open_nokick,
      c.a_open_room0, c.a_parked_room0, c.unsacked_max, c.q_len_max, c.cwnd_min, c.lost_max, c.ack_proc_us_max,
      c.far_armed, c.step_kick, c.step_self, c.kick_to_step_n, c.kick_to_step_us_sum, c.kick_to_step_us_max,
      c.step_inline);
}

std::string format_zc(std::int64_t t_us, const ZcRecord& r) {
  return fmt::format(
      "ZC t={} cwnd_before={} cwnd_after={} branch={} inflight_arg={} acked={} losses={} target={} ca_state={}", t_us,
      r.cwnd_before, r.cwnd_after, r.branch, r.inflight, r.acked, r.losses, r.target,
      static_cast<unsigned>(r.ca_state));
}

std::string format_zx(std::int64_t t_us, const ZxRecord& r) {
  // Widened to 64 bits so that -1 can mean "none" while every 32-bit sequence number, up to
  // 4294967295, still prints as itself.
  const std::int64_t max_acked = r.max_acked ? std::int64_t{*r.max_acked} : -1;
  return fmt::format(
      "ZX t={} state_before={} cum={} max_acked={} high_seq={} cum_gt_high={} cwnd_before={} cwnd_after={} "
      "inflight={} lost={} sacked={}\n",
      t_us, static_cast<unsigned>(r.state_before), r.cum, max_acked, r.high_seq, r.cum_gt_high, r.cwnd_before,
      r.cwnd_after, r.inflight, r.lost, r.sacked);
}

std::string format_ze(std::int64_t t_us, const ZeRecord& r) {
  return fmt::format("ZE t={} high_seq={} cwnd={} inflight={} newly_lost={} cum={}\n", t_us, r.high_seq, r.cwnd,
                     r.inflight, r.newly_lost, r.cum);
}

std::string format_zp(const StreamState& s, Instant now, std::int64_t t_wall_us, std::uint64_t recv_n) {
  const StreamDiag& d = s.diag;
  const std::uint64_t t = d.zp_start ? millis_between(*d.zp_start, now) : 0;
  const auto map_len = static_cast<std::uint64_t>(s.sent_map.size());
  const std::uint32_t map_min = s.sent_map.empty() ? 0 : *s.sent_map.first_seq();
  // Entries neither acknowledged selectively nor marked lost: 10 in the map with 2 sacked and 1
  // lost gives 7. The subtraction is unsigned, so the two counts together must not exceed the
  // map's size.
  const std::uint64_t inflight = map_len - s.sacked_count - s.lost_count;
  const std::uint32_t rwnd = std::min(s.remote_window, s.send_window_cap);
  // A closed window is handled apart because window_packets would report 1 for it. Otherwise the
  // tighter limit wins: an `rwnd` of 12000 with a payload of 1200 allows 10 packets, so a `cwnd`
  // of 8 gives 8.
  const std::uint32_t cwnd_lim = rwnd == 0 ? 0 : std::min(window_packets(s, rwnd), s.cwnd);
  const std::int64_t min_rtt = s.min_rtt_us ? std::int64_t{*s.min_rtt_us / 1000} : -1;

  // `dq_n` counts every sample of the period, while the ring keeps at most 8192: after 10000
  // packets the percentiles cover 8192 of them. The samples are copied because the sort would
  // reorder the stream's ring.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(d.dq_n, kDelaySamples));
  std::vector<std::uint32_t> sorted(d.dq_samples.begin(), d.dq_samples.begin() + static_cast<std::ptrdiff_t>(
                                                                                      std::min(n, d.dq_samples.size())));
  const diag_probe::DelayPercentiles dq = diag_probe::delay_percentiles(sorted);

  std::uint64_t ap_n = 0;
  // The histogram keeps no total of its own, so it is summed here; an empty one shows zeros and
  // skips the percentile lookup.
  for (std::uint32_t c : d.ap_hist) ap_n += c;
  const std::uint64_t ap_p50 = ap_n == 0 ? 0 : diag_probe::percentile_bound(d.ap_hist, ap_n, 50);
  const std::uint64_t ap_p99 = ap_n == 0 ? 0 : diag_probe::percentile_bound(d.ap_hist, ap_n, 99);
  const std::string ap = fmt::format("ap_n={} ap_sum_us={} ap_p50_us={} ap_p99_us={} ap_max_us={}", ap_n, d.ap_sum_us,
                                     ap_p50, ap_p99, d.ap_max_us);
  const std::string rtt = fmt::format("rtt_n={} rtt_last={} rtt_max={} rtt_dq_max_us={} cum_n={}", d.rtt_n, d.rtt_last,
                                      d.rtt_max, d.rtt_dq_max_us, d.cum_n);
  const auto rack_rtt_ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.rack_rtt).count();
  // The packet count in flight is passed twice, for `inflight` and for `cwnd_cmp`. The two bare
  // placeholders after `proc_n` take the `ap` and `rtt` texts built above.
  return fmt::format(
      "ZP t={} us={} remote_acked={} seq={} map_len={} map_min={} sacked={} lost={} inflight={} cwnd_cmp={} "
      "cwnd_lim={} rack_rtt={} reo_wnd={} min_rtt={} marks_ack={} marks_timer={} marks_enter={} marks_rto={} "
      "dq_n={} dq_p50_us={} dq_p90_us={} dq_max_us={} q_last={} q_max={} sack_lookups={} rack_visits={} recv_n={} "
      "proc_n={} {} {} lid={} rid={} srtt_us={} rwnd={} rwl={}",
      t, t_wall_us, s.remote_acked, s.next_seq, map_len, map_min, s.sacked_count, s.lost_count, inflight, inflight,
      cwnd_lim, rack_rtt_ms, sent_map_rack::reo_wnd_us(s) / 1000, min_rtt, d.marks_ack, d.marks_timer, d.marks_enter,
      d.marks_rto, d.dq_n, dq.p50, dq.p90, dq.max, d.q_last, d.q_max, d.sack_lookups, d.rack_visits, recv_n, d.proc_n,
      ap, rtt, s.local_id, s.remote_id, s.srtt_us, rwnd, d.rwl);
}

std::string format_zr(const StreamState& s, Instant now) {
  const StreamDiag& d = s.diag;
  const std::uint64_t t = d.zr_first ? millis_between(*d.zr_first, now) : 0;
  const std::uint32_t adv = recv_window::window(s);
  const std::int64_t rw_last = d.rw_last_us ? static_cast<std::int64_t>(*d.rw_last_us) : -1;
  const std::int64_t rw_min = d.rw_min_us ? static_cast<std::int64_t>(*d.rw_min_us) : -1;
  std::int64_t rtt_us = -1;
  std::uint64_t ep = 0, grow = 0, tkmax = 0, pg = 0, pgd = 0, shrto = 0;
  // Without `recv_auto` the tuning fields print as 0 and `rtt_us` as -1. `shrto` is non-zero only
  // in Shrink mode.
  if (const std::optional<RecvAuto>& ra = s.recv_auto) {
    if (ra->min_rtt) rtt_us = static_cast<std::int64_t>(micros(*ra->min_rtt));
    ep = ra->ep;
    grow = ra->grow;
    tkmax = ra->tkmax;
    pg = ra->pg;
    pgd = ra->pgd;
    if (ra->mode == RecvAuto::Mode::Shrink) shrto = ra->shrink_floor;
  }
  std::string budget;
  if (s.recv_budget) budget = fmt::format(" nb={} nh={}", s.recv_budget->used(), s.recv_budget->holders());
  // Shows 0 if the total is below the base, where the unsigned difference would wrap.
  const std::uint64_t rd = s.delivered_bytes >= d.rd_base ? s.delivered_bytes - d.rd_base : 0;
  // `max` is the stream's `recv_window`, while `adv` is what recv_window::window computes now.
  // Current values stand in where no sample was noted yet: `adv_min` falls back to `adv`, and
  // `ooo_max` includes the present reorder bytes. The budget part is empty for a stream without a
  // budget.
  return fmt::format(
      "ZR t={} lid={} rid={} max={} adv={} adv_min={} unread={} ooo={} ooo_max={} rx={} rxp={} rd={} rw_n={} "
      "rw_last_us={} rw_min_us={} first_ms={} cap={} rtt_us={} ep={} grow={} tkmax={} shrto={} pg={} pgd={}{}",
      t, s.local_id, s.remote_id, s.recv_window, adv, d.adv_min.value_or(adv), s.unread_bytes, s.reorder_bytes,
      std::max(d.ooo_max, s.reorder_bytes), d.rx_bytes, d.rx_packets, rd, d.rw_n, rw_last, rw_min,
      d.first_delivery_wall_ms, s.recv_window_cap, rtt_us, ep, grow, tkmax, shrto, pg, pgd, budget);
}

// ---- windows

std::optional<std::string> ZsWindow::begin_step(Instant now, std::int64_t t_wall_us) {
  // The closing step itself is not in the returned line, because send_step adds its figures
  // afterwards. `dt` is the real length: steps at 0, 4 and 37 ms give one line at 37 ms with
  // dt=37000, holding the first two steps. Counts made before the first step stay in the first
  // window.
  std::optional<std::string> line;
  if (!start_) {
    start_ = now;
  } else if (now - *start_ >= kZsWindow) {
    line = format_zs(t_wall_us, static_cast<std::int64_t>(micros_between(*start_, now)), c_);
    c_ = ZsCounters{};
    start_ = now;
  }
  return line;
}

bool ZcGate::admit(std::string_view key, Instant now) {
  // A dropped line does not move `at_`, so a steady stream of one key still gets through: at 0,
  // 1.5 and 2.1 ms the first and third are written. Alternating keys are all admitted. A `now`
  // before `at_` is admitted too, since its negative difference would otherwise count as recent.
  if (at_ && key == key_ && now >= *at_ && now - *at_ < kZcQuiet) return false;
  key_.assign(key);
  at_ = now;
  return true;
}

// ---- send side

void send_step(StreamState& s, Instant now, const StepFacts& facts) {
  // Besides its statistics, this hook updates the stream's own `app_limited` below, and does so
  // only while "z" is on.
  if (!z_on()) return;
  const std::uint32_t window = std::min(s.remote_window, s.send_window_cap);
  const std::uint32_t wp = window_packets(s, window);
  const std::uint32_t in_flight = s.in_flight();
  // The application-limited rule of the new-data phase once more, also with an empty queue.
  if (s.inflight_bytes + s.queued_bytes < s.max_payload && in_flight < s.cwnd) {
    // Zero is never stored: with nothing delivered and nothing in flight, or a sum that wraps to
    // 0, the mark becomes 1.
    const std::uint32_t mark = s.delivered + in_flight;
    s.app_limited = mark != 0 ? mark : 1;
  }
  enum class Why { Pace, Window, Queue };
  // One cause is charged per step, in this order: a pacing delay, then full windows, then an
  // empty-handed queue as the default. With `wp` 10, `cwnd` 8 and 8 in flight the cause is Window.
  Why why = Why::Queue;
  if (facts.pacing_delay) {
    why = Why::Pace;
  } else if (window == 0 || in_flight >= std::min(wp, s.cwnd)) {
    why = Why::Window;
  }
  // Counts steps with data queued that the byte window held back while the congestion window had
  // room. With `wp` 5, `cwnd` 8 and 5 in flight it counts; with `wp` 8 and `cwnd` 5 it does not.
  if (!facts.pacing_delay && !s.send_queue.empty() && ((window == 0 && s.cwnd > 0) || (in_flight >= wp && wp < s.cwnd)))
    s.diag.rwl += 1;

  {
    Zs& zs = lines().zs;
    std::lock_guard lk(zs.mu);
    // Must come before the counters are touched: it may reset them, and this step belongs to the
    // window that begins here.
    if (std::optional<std::string> line = zs.window.begin_step(now, wall_us())) write_line(*line);
    ZsCounters& c = zs.window.counters();
    c.steps += 1;
    c.sent_new += facts.sent_new;
    c.sent_rtx += facts.sent_rtx;
    if (facts.sent_new + facts.sent_rtx == 0) c.empty += 1;
    switch (why) {
      case Why::Pace: c.why_pace += 1; break;
      case Why::Window: c.why_win += 1; break;
      case Why::Queue: c.why_queue += 1; break;
    }
    if (facts.pacing_delay) c.pace_delay_max_us = std::max(c.pace_delay_max_us, micros(*facts.pacing_delay));
    // These six are overwritten, not summed, so the ZS line shows whichever stream stepped last,
    // while the sums and extremes around them cover all streams.
    c.cwnd = s.cwnd;
    c.inflight = in_flight;
    c.lost = s.lost_count;
    c.sacked = s.sacked_count;
    c.ca_state = s.ca_state;
    c.rate = s.pacing_bytes_per_ms;
    c.unsacked_max = std::max<std::uint64_t>(c.unsacked_max, s.unsacked.size());
    c.q_len_max = std::max<std::uint64_t>(c.q_len_max, s.send_queue.size());
    // A negative value means no step has been seen in this window, so the first step sets the
    // minimum.
    c.cwnd_min = c.cwnd_min < 0 ? std::int64_t{s.cwnd} : std::min<std::int64_t>(c.cwnd_min, s.cwnd);
    c.lost_max = std::max<std::uint64_t>(c.lost_max, s.lost_count);
  }

  StreamDiag& d = s.diag;
  // The first step only starts the clock. Later lines are checked only here, so a stream that does
  // not send writes no ZP line, and its next one covers the whole gap.
  if (!d.zp_start) {
    d.zp_start = now;
    d.zp_last = now;
    return;
  }
  if (now - *d.zp_last < kLineEvery) return;
  write_line(format_zp(s, now, wall_us(), socket_recv::g_received.load(std::memory_order_relaxed)));
  d.zp_last = now;
  // The count and the ring are cleared together because the overwrite position is derived from
  // `dq_n`. Fields not cleared here, such as `proc_n` and the `marks_` counts, run on as totals
  // from line to line.
  d.dq_n = 0;
  d.dq_samples.clear();
  d.ap_hist.fill(0);
  d.ap_sum_us = 0;
  d.ap_max_us = 0;
  d.rtt_n = 0;
  d.rtt_last = 0;
  d.rtt_max = 0;
  d.rtt_dq_max_us = 0;
  d.cum_n = 0;
  d.sack_lookups = 0;
  d.rack_visits = 0;
  d.rwl = 0;
  // Restarts from the latest backlog instead of 0, so a queue that is still standing is not lost
  // from the next line.
  d.q_max = d.q_last;
}

void step_started(StepCause cause, std::optional<Instant> first_deferred_kick, Instant now) {
  if (!z_on()) return;
  with_zs([&](ZsCounters& c) {
    switch (cause) {
      case StepCause::Kick: c.step_kick += 1; break;
      case StepCause::Timer: c.step_self += 1; break;
      case StepCause::Inline: c.step_inline += 1; break;
    }
    // Independent of the cause counters: `kick_to_step_n` counts only steps that come with a
    // deferred kick, so the average delay is the sum divided by it.
    if (first_deferred_kick) {
      const std::uint64_t us = micros_between(*first_deferred_kick, now);
      c.kick_to_step_n += 1;
      c.kick_to_step_us_sum += us;
      c.kick_to_step_us_max = std::max(c.kick_to_step_us_max, us);
    }
  });
}

void far_armed() {
  if (!z_on()) return;
  with_zs([](ZsCounters& c) { c.far_armed += 1; });
}

PacketClock::PacketClock(const SharedState& state, const std::optional<Instant>& received, std::uint64_t backlog,
                         Instant now) {
  if (!z_on()) return;
  // Also the destructor's sign that timing is on. The pointer owns nothing, so the cell must
  // outlive this clock.
  cell_ = state.get();
  // Read before the stream lock is requested, so time spent waiting for that lock counts as
  // processing time.
  start_ = Instant::clock::now();
  auto g = cell_->lock();
  StreamDiag& d = g->diag;
  d.proc_n += 1;
  // Without a receive time the packet still counts in `proc_n`, but its queue delay and backlog go
  // unrecorded.
  if (!received) return;
  // Capped to fit the 32-bit samples; the cap is reached after about 71 minutes.
  const std::uint64_t us = std::min<std::uint64_t>(micros_between(*received, now), std::numeric_limits<std::uint32_t>::max());
  const auto sample = static_cast<std::uint32_t>(us);
  if (d.dq_samples.size() < kDelaySamples) {
    d.dq_samples.push_back(sample);
  } else {
    // Once the ring is full the oldest sample is replaced: with `dq_n` at 8192 slot 0 is written,
    // at 8193 slot 1.
    d.dq_samples[d.dq_n % kDelaySamples] = sample;
  }
  d.dq_n += 1;
  d.q_last = backlog;
  d.q_max = std::max(d.q_max, backlog);
  d.rtt_dq_max_us = std::max<std::uint64_t>(d.rtt_dq_max_us, sample);
}

PacketClock::~PacketClock() {
  if (cell_ == nullptr) return;
  // Taken before locking, so the wait for the lock here is left out of the figure. The inner block
  // then releases the stream lock before the ZS lock is taken.
  const std::uint64_t us = micros_between(start_, Instant::clock::now());
  {
    auto g = cell_->lock();
    StreamDiag& d = g->diag;
    d.ap_hist[diag_probe::hist_bucket(us)] += 1;
    d.ap_sum_us += us;
    d.ap_max_us = std::max(d.ap_max_us, us);
  }
  with_zs([us](ZsCounters& c) { c.ack_proc_us_max = std::max(c.ack_proc_us_max, us); });
}

void acked(const StreamState& s, bool more_to_send) {
  if (!z_on()) return;
  const std::uint32_t window = std::min(s.remote_window, s.send_window_cap);
  // The same test as send_step's Window cause, turned round; the zero check is needed because
  // window_packets never returns 0.
  const bool open = window != 0 && s.in_flight() < std::min(window_packets(s, window), s.cwnd);
  const bool parked = s.writer_waker.has_value();
  with_zs([&](ZsCounters& c) {
    // The categories overlap: open windows with nothing to send and a parked writer add to both
    // `a_open_nokick` and `a_open_room0`. Full windows with data to send add only to `a_kick`,
    // unless a writer is parked.
    c.a_n += 1;
    if (more_to_send) c.a_kick += 1;
    if (open && !more_to_send) c.a_open_nokick += 1;
    if (open && parked) c.a_open_room0 += 1;
    if (!open && parked) c.a_parked_room0 += 1;
  });
}

void write_room(bool woke, std::uint64_t free_room) {
  if (!z_on()) return;
  with_zs([&](ZsCounters& c) {
    if (woke) {
      c.w_wake += 1;
    } else {
      c.w_blocked += 1;
    }
    // Capped so that a huge room cannot turn negative, which would read as "no check seen yet".
    const auto room = static_cast<std::int64_t>(std::min<std::uint64_t>(free_room, INT64_MAX));
    c.w_room_min = c.w_room_min < 0 ? room : std::min(c.w_room_min, room);
  });
}

void rack_pass(std::uint32_t examined) {
  if (!z_on()) return;
  with_zs([examined](ZsCounters& c) {
    c.rack_calls += 1;
    c.rack_visited_sum += examined;
    c.rack_visited_max = std::max<std::uint64_t>(c.rack_visited_max, examined);
  });
}

void recovery_entry(const StreamState& s, std::uint32_t newly_lost) {
  if (!z_on()) return;
  ZeRecord r;
  r.high_seq = s.recovery_point;
  r.cwnd = s.cwnd;
  r.inflight = s.in_flight();
  r.newly_lost = newly_lost;
  r.cum = s.remote_acked;
  write_line(format_ze(wall_us(), r));
}

void recovery_exit(const ZxRecord& r) {
  if (!z_on()) return;
  write_line(format_zx(wall_us(), r));
}

void print_zc(const ZcRecord& r) {
  if (!z_on()) return;
  // Read before the lock, so another thread may already have stored a later time; the gate admits
  // that case.
  const Instant now = Instant::clock::now();
  Zc& zc = lines().zc;
  std::lock_guard lk(zc.mu);
  // Only `branch` is the key, so a repeat within the quiet time is dropped even if its window
  // figures differ. The lock stays held through the write, which keeps lines in the order they
  // were admitted.
  if (!zc.gate.admit(r.branch, now)) return;
  write_line(format_zc(wall_us(), r));
}

// ---- receive side

void after_data(StreamState& s, std::uint64_t taken, Instant now) {
  if (!r_on()) return;
  StreamDiag& d = s.diag;
  if (taken > 0) {
    d.rx_bytes += taken;
    d.rx_packets += 1;
    note_window(s);
    // How long the stream takes to receive a whole window's worth, counted from the window in
    // force when the count began.
    if (!d.rw_start) {
      d.rw_start = now;
      d.rw_window = s.recv_window;
      d.rw_bytes = 0;
    }
    d.rw_bytes += taken;
    // Bytes beyond the window are not carried over: with a window of 65536, packets of 60000 and
    // 10000 complete a round at 70000 and the next starts at 0. The zero test keeps an empty
    // window from completing a round on every packet.
    if (d.rw_window != 0 && d.rw_bytes >= d.rw_window) {
      const std::uint64_t us = micros_between(*d.rw_start, now);
      d.rw_n += 1;
      d.rw_last_us = us;
      d.rw_min_us = d.rw_min_us ? std::min(*d.rw_min_us, us) : us;
      d.rw_start = now;
      d.rw_window = s.recv_window;
      d.rw_bytes = 0;
    }
  }
  // Zero means nothing was delivered yet, so a clock that reads 0 is stored as 1; final_zr relies
  // on this to tell whether data ever arrived.
  if (d.first_delivery_wall_ms == 0 && s.delivered_bytes > 0) d.first_delivery_wall_ms = std::max<std::uint64_t>(wall_ms(), 1);
  zr_tick(s, now);
}

void read_tick(StreamState& s, Instant now) {
  if (!r_on()) return;
  note_window(s);
  zr_tick(s, now);
}

void zr_tick(StreamState& s, Instant now) {
  if (!r_on()) return;
  StreamDiag& d = s.diag;
  // The first call starts both clocks, so no line can come before a second has passed.
  if (!d.zr_first) d.zr_first = now;
  if (!d.zr_last) d.zr_last = now;
  if (d.zr_final_printed || now - *d.zr_last < kLineEvery) return;
  // Moved before the check for data, so a silent second uses up its interval like a written line
  // does.
  d.zr_last = now;
  if (s.unread_bytes == 0 && d.rx_packets == 0) {
    zr_silent_reset(s);
    return;
  }
  write_line(format_zr(s, now));
  zr_next_period(s);
}

void final_zr(StreamState& s) {
  if (!r_on()) return;
  StreamDiag& d = s.diag;
  if (d.zr_final_printed) return;
  // Set even if no line follows, which also stops zr_tick from writing any later line for this
  // stream.
  d.zr_final_printed = true;
  if (s.unread_bytes > 0 || d.first_delivery_wall_ms != 0) write_line(format_zr(s, s.clock.now()));
}

}  // namespace driftsock::native::stream::diag
