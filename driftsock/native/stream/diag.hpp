#pragma once
// The transport's own diagnostic lines, written straight to standard error (one write per line,
// outside the event facility and its filter) when DRIFT_DIAG asks for them:
//   "z", the send side: ZS, one line per 10 ms window for the whole process (send steps,
//        acknowledgements, loss detection, parked writers, processor wake-ups); ZP, one line per
//        stream and second (sent map, loss marks, queue delays, packet processing times, round
//        trips); ZC when the congestion window changes; ZE and ZX when a loss episode starts and
//        ends.
//   "r", the receive side: ZR, one line per stream and second about its receive window.
// The hooks below are called by the modules that own the events; each costs a flag check while
// its family is off. Stream hooks run under the stream lock unless they say otherwise.
//
// Include this header from .cpp files only. Its namespace ends in the same name as the event
// facility's `::diag`; the facility's field helper is re-exported here, so `diag::f(...)` keeps
// meaning the same thing in the transport's modules that include it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "diag/diag.hpp"
#include "driftsock/native/stream/diag_probe.hpp"
#include "driftsock/native/stream/state.hpp"

namespace driftsock::native::stream::diag {

using ::diag::f;

// ---- output

// Replaces where the lines go (tests capture them); an empty sink restores standard error.
void set_line_sink(std::function<void(std::string_view)> sink);
// Writes one line with its line end in one write; a line that already ends in "\n" gets no
// second one. Failures to write are ignored.
void write_line(std::string_view line);
// The system clock in microseconds since the Unix epoch; 0 for a clock before 1970.
std::int64_t wall_us() noexcept;

// ---- the line formats

// The process-wide counters of one ZS window. Fields shown as -1 when absent are signed.
struct ZsCounters {
  std::uint64_t steps = 0, sent_new = 0, sent_rtx = 0, empty = 0;
  std::uint64_t why_pace = 0, why_win = 0, why_queue = 0;
  // the latest step's stream
  std::uint32_t cwnd = 0, inflight = 0, lost = 0, sacked = 0;
  std::uint8_t ca_state = 0;
  std::uint32_t rate = 0;
  std::uint64_t pace_delay_max_us = 0;
  std::uint64_t rack_calls = 0, rack_visited_sum = 0, rack_visited_max = 0;
  // write-room checks of a parked writer: woken, left parked, smallest free room seen
  std::uint64_t w_wake = 0, w_blocked = 0;
  std::int64_t w_room_min = -1;
  // acknowledgements: all; those after which the send step runs; with room in the windows but
  // nothing to send; with room but a writer still parked; with full windows and a writer parked
  std::uint64_t a_n = 0, a_kick = 0, a_open_nokick = 0, a_open_room0 = 0, a_parked_room0 = 0;
  std::uint64_t unsacked_max = 0, q_len_max = 0;
  std::int64_t cwnd_min = -1;
  std::uint64_t lost_max = 0;
  std::uint64_t ack_proc_us_max = 0;
  // steps that left the pacing timer off; steps started by a kick at once, by the pacing timer,
  // and right after a packet; the delay from a deferred kick to its step
  std::uint64_t far_armed = 0, step_kick = 0, step_self = 0;
  std::uint64_t kick_to_step_n = 0, kick_to_step_us_sum = 0, kick_to_step_us_max = 0;
  std::uint64_t step_inline = 0;
};
std::string format_zs(std::int64_t t_us, std::int64_t dt_us, const ZsCounters& c);

// A congestion-window change. The four signed values are the caller's; -1 where it has none.
struct ZcRecord {
  std::string_view branch;
  std::uint32_t cwnd_before = 0;
  std::uint32_t cwnd_after = 0;
  std::int64_t inflight = -1;
  std::int64_t acked = -1;
  std::int64_t losses = -1;
  std::int64_t target = -1;
  std::uint8_t ca_state = 1;
};
std::string format_zc(std::int64_t t_us, const ZcRecord& r);

// The end of a loss episode.
struct ZxRecord {
  std::uint8_t state_before = 0;
  std::uint32_t cum = 0;                       // the acknowledgement that ended it
  std::optional<std::uint32_t> max_acked;      // highest number sampled by this acknowledgement
  std::uint32_t high_seq = 0;                  // `recovery_point`
  bool cum_gt_high = false;
  std::uint32_t cwnd_before = 0, cwnd_after = 0;
  std::uint32_t inflight = 0, lost = 0, sacked = 0;
};
std::string format_zx(std::int64_t t_us, const ZxRecord& r);  // ends in "\n"

// The start of a loss episode.
struct ZeRecord {
  std::uint32_t high_seq = 0;  // `recovery_point`
  std::uint32_t cwnd = 0;
  std::uint32_t inflight = 0;
  std::uint32_t newly_lost = 0;
  std::uint32_t cum = 0;       // `remote_acked`
};
std::string format_ze(std::int64_t t_us, const ZeRecord& r);  // ends in "\n"

// A stream's ZP line at `now` (its ZP clock running), with the process's received-datagram count.
std::string format_zp(const StreamState& s, Instant now, std::int64_t t_wall_us, std::uint64_t recv_n);
// A stream's ZR line at `now`.
std::string format_zr(const StreamState& s, Instant now);

// ---- the process-wide windows, as plain classes (the process keeps one of each under its lock)

// The ZS accumulation window: it begins at the first send step; a step that comes 10 ms or more
// after the window began closes it (its line is returned, its counters reset) and begins the next.
class ZsWindow {
 public:
  std::optional<std::string> begin_step(Instant now, std::int64_t t_wall_us);
  ZsCounters& counters() noexcept { return c_; }

 private:
  std::optional<Instant> start_;
  ZsCounters c_;
};

// ZC suppression: a line with the same key as the last line written, less than 2 ms after it, is
// dropped; any other line is written and becomes the last.
class ZcGate {
 public:
  bool admit(std::string_view key, Instant now);

 private:
  std::string key_;
  std::optional<Instant> at_;
};

// ---- send-side hooks ("z")

// What one send step did.
struct StepFacts {
  std::uint32_t sent_new = 0;
  std::uint32_t sent_rtx = 0;
  std::optional<Duration> pacing_delay;
};
// End of a send step, under the stream lock: the ZS window (its line when it is due) and the
// stream's ZP line once a second.
void send_step(StreamState& s, Instant now, const StepFacts& facts);

// How the processor came to run a send step. `first_deferred_kick` is when the oldest kick that
// waited for the pacing timer arrived (Timer only).
enum class StepCause : std::uint8_t { Kick, Timer, Inline };
void step_started(StepCause cause, std::optional<Instant> first_deferred_kick, Instant now);
// The send step left the pacing timer off.
void far_armed();

// Times one packet through the packet intake: built before the intake looks at the packet
// (records its queue delay and the backlog behind it), destroyed after it (records the time
// spent). Takes the stream lock itself; must not be destroyed while the caller holds it.
class PacketClock {
 public:
  PacketClock(const SharedState& state, const std::optional<Instant>& received, std::uint64_t backlog,
              Instant now);
  PacketClock(const PacketClock&) = delete;
  PacketClock& operator=(const PacketClock&) = delete;
  ~PacketClock();

 private:
  StreamCell* cell_ = nullptr;  // null while "z" is off
  Instant start_{};
};

// After a packet's acknowledgements (under the stream lock): `more_to_send` as the intake decided.
void acked(const StreamState& s, bool more_to_send);
// The write-room check for a parked writer: whether it was woken and the free room it saw.
void write_room(bool woke, std::uint64_t free_room);
// One loss-detection pass that examined `examined` send-order entries.
void rack_pass(std::uint32_t examined);
// ZE: newly lost packets started a loss episode (under the stream lock, `recovery_point` set).
void recovery_entry(const StreamState& s, std::uint32_t newly_lost);
// ZX.
void recovery_exit(const ZxRecord& r);
// ZC, subject to the suppression rule.
void print_zc(const ZcRecord& r);

// ---- receive-side hooks ("r"), under the stream lock

// After the intake handled a DATA or END packet: `taken` payload bytes were stored or delivered
// (0 when none), then the ZR tick.
void after_data(StreamState& s, std::uint64_t taken, Instant now);
// After a read by the application: the window statistics, then the ZR tick.
void read_tick(StreamState& s, Instant now);
// The ZR tick: at most one line a second, and only while the stream has data to show.
void zr_tick(StreamState& s, Instant now);
// At the stream's teardown: the last ZR line, once, when the stream ever delivered data or still
// holds unread bytes.
void final_zr(StreamState& s);

}  // namespace driftsock::native::stream::diag
