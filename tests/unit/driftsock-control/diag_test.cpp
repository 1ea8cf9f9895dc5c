// The diagnostic lines byte for byte, and the rules behind their numbers: percentiles, the ZS
// window and the ZC suppression, each driven by a clock the test moves.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "driftsock/native/stream/diag.hpp"
#include "driftsock/native/stream/handle.hpp"

namespace {

namespace ds = driftsock::native;
using namespace driftsock::native::stream;
namespace zd = driftsock::native::stream::diag;
namespace probe = driftsock::native::stream::diag_probe;
using std::chrono::milliseconds;

// The text is produced by a callable, so each case builds its own stream state when it runs and
// cannot disturb the next one. `name` appears only in the failure message.
struct LineCase {
  const char* name;
  std::function<std::string()> make;
  const char* expect;
};

// EXPECT rather than ASSERT, so one wrong line does not hide the results of the cases after it.
void check_lines(const std::vector<LineCase>& cases) {
  for (const LineCase& c : cases) EXPECT_EQ(c.make(), c.expect) << c.name;
}

// The "name=value" tokens of a line for the given names, in the given order.
std::string fields(const std::string& line, std::initializer_list<const char*> names) {
  std::string out;
  for (const char* name : names) {
    // The leading space and the "=" pin the whole name: "t" matches " t=" but not the tail of
    // "min_rtt=", and "adv" does not match "adv_min=".
    const std::size_t at = line.find(std::string(" ") + name + "=");
    // A name that is not in the line becomes part of the result, so the comparison fails and shows
    // which one it was.
    if (at == std::string::npos) return "missing " + std::string(name);
    // The search starts after the token's own leading space; from `at` it would stop at once and
    // yield an empty token. The last token may have no space or line end behind it, hence the npos
    // case below.
    const std::size_t end = line.find_first_of(" \n", at + 1);
    if (!out.empty()) out += ' ';
    out += line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  }
  return out;
}

// Apart from `ca_state`, the values run from 1 to 36 without a repeat, so two fields swapped in
// the formatter change the expected text.
zd::ZsCounters numbered_counters() {
  zd::ZsCounters c;
  c.steps = 1, c.sent_new = 2, c.sent_rtx = 3, c.empty = 4, c.why_pace = 5, c.why_win = 6, c.why_queue = 7;
  c.cwnd = 8, c.inflight = 9, c.lost = 10, c.sacked = 11, c.ca_state = 2, c.rate = 12, c.pace_delay_max_us = 13;
  c.rack_calls = 14, c.rack_visited_sum = 15, c.rack_visited_max = 16, c.w_wake = 17, c.w_blocked = 18;
  c.w_room_min = 19, c.a_n = 20, c.a_kick = 21, c.a_open_nokick = 22, c.a_open_room0 = 23, c.a_parked_room0 = 24;
  c.unsacked_max = 25, c.q_len_max = 26, c.cwnd_min = 27, c.lost_max = 28, c.ack_proc_us_max = 29, c.far_armed = 30;
  c.step_kick = 31, c.step_self = 32, c.kick_to_step_n = 33, c.kick_to_step_us_sum = 34, c.kick_to_step_us_max = 35;
  c.step_inline = 36;
  return c;
}

TEST(DiagLines, SendSideFormats) {
  // The ZS and ZC texts come back without a line end, while ZX and ZE already carry theirs. A
  // number that does not apply or was never sampled prints as -1.
  check_lines({
      {"ZS", [] { return zd::format_zs(1700000000123456, 10250, numbered_counters()); },
       "ZS t=1700000000123456 dt=10250 steps=1 sent_new=2 sent_rtx=3 empty=4 why_pace=5 why_win=6 why_queue=7 "
       "cwnd=8 inflight=9 lost=10 sacked=11 ca_state=2 rate=12 pace_delay_max_us=13 rack_calls=14 "
       "rack_visited_sum=15 rack_visited_max=16 w_wake=17 w_blocked=18 w_room_min=19 a_n=20 a_kick=21 "
       "a_open_nokick=22 a_open_room0=23 a_parked_room0=24 unsacked_max=25 q_len_max=26 cwnd_min=27 lost_max=28 "
       "ack_proc_us_max=29 far_armed=30 step_kick=31 step_self=32 kick_to_step_n=33 kick_to_step_us_sum=34 "
       "kick_to_step_us_max=35 step_inline=36"},
      {"ZS absent minimums", [] { return fields(zd::format_zs(5, 0, zd::ZsCounters{}), {"w_room_min", "cwnd_min"}); },
       "w_room_min=-1 cwnd_min=-1"},
      {"ZC", [] { return zd::format_zc(1700000000123456, {"grow", 10, 14, 9, 4, 0, 20, 1}); },
       "ZC t=1700000000123456 cwnd_before=10 cwnd_after=14 branch=grow inflight_arg=9 acked=4 losses=0 target=20 "
       "ca_state=1"},
      {"ZC rto_cut", [] { return zd::format_zc(5, {"rto_cut", 30, 6, 5, -1, -1, -1, 3}); },
       "ZC t=5 cwnd_before=30 cwnd_after=6 branch=rto_cut inflight_arg=5 acked=-1 losses=-1 target=-1 ca_state=3"},
      {"ZX", [] { return zd::format_zx(7, {2, 100, 99u, 90, true, 8, 12, 3, 0, 1}); },
       "ZX t=7 state_before=2 cum=100 max_acked=99 high_seq=90 cum_gt_high=true cwnd_before=8 cwnd_after=12 "
       "inflight=3 lost=0 sacked=1\n"},
      {"ZX without samples", [] { return zd::format_zx(7, {3, 100, std::nullopt, 90, true, 8, 12, 3, 0, 1}); },
       "ZX t=7 state_before=3 cum=100 max_acked=-1 high_seq=90 cum_gt_high=true cwnd_before=8 cwnd_after=12 "
       "inflight=3 lost=0 sacked=1\n"},
      {"ZE", [] { return zd::format_ze(8, {51, 20, 17, 3, 30}); },
       "ZE t=8 high_seq=51 cwnd=20 inflight=17 newly_lost=3 cum=30\n"},
  });
}

// A stream state with every number the ZP and ZR lines show set to something recognisable.
struct DiagState {
  // `s` refers into the state reached through `h`, so `h` has to stay declared first: members are
  // initialised in declaration order.
  DriftStream h = handle::build(5);
  StreamState& s = h.state()->unlocked();
  // An hour past the clock's epoch leaves room to subtract the start times set below.
  Instant now = Instant{} + std::chrono::hours(1);

  DiagState() {
    s.remote_id = 6;
    s.remote_acked = 100;
    s.next_seq = 110;
    // Sequences 100 to 109 give map_len=10 and map_min=100. With 2 sacked and 1 lost, the expected
    // inflight is 10 - 2 - 1 = 7.
    for (std::uint32_t seq = 100; seq < 110; ++seq) s.sent_map.try_emplace(seq, SentPacket{});
    s.sacked_count = 2;
    s.lost_count = 1;
    s.remote_window = 11520;
    s.cwnd = 8;
    s.rack_rtt = milliseconds(25);
    // Kept in microseconds but printed as min_rtt=20, in milliseconds; `srtt_us` is printed
    // unconverted.
    s.min_rtt_us = 20'000;
    s.srtt_us = 30'000;
    StreamDiag& d = s.diag;
    d.marks_ack = 1, d.marks_timer = 2, d.marks_enter = 3, d.marks_rto = 4;
    // Unsorted on purpose to exercise the ordering: sorted, index 4*50/100 = 2 gives p50=300 and
    // index 4*90/100 = 3 gives p90=400.
    d.dq_samples = {300, 100, 200, 400};
    d.dq_n = 4;
    d.q_last = 2, d.q_max = 5, d.sack_lookups = 6, d.rack_visits = 7, d.proc_n = 12;
    // ap_n=4 is the sum of these buckets, not `proc_n`. Both percentiles fall in bucket 3 and
    // print its bound, 15, which may exceed the true maximum of 12.
    d.ap_hist[0] = 1;
    d.ap_hist[3] = 3;
    d.ap_sum_us = 40, d.ap_max_us = 12;
    d.rtt_n = 3, d.rtt_last = 31, d.rtt_max = 40, d.rtt_dq_max_us = 450, d.cum_n = 9, d.rwl = 2;
    d.zp_start = now - milliseconds(2500);

    // Unread and reordered bytes together hold 3000, so the advertised window is 4194304 - 3000 =
    // 4191304.
    s.unread_bytes = 1000;
    s.reorder_bytes = 2000;
    s.delivered_bytes = 5000;
    d.zr_first = now - milliseconds(1500);
    // Printed as stored: the budget case below advertises only 1045576, yet its line still says
    // adv_min=4000000.
    d.adv_min = 4000000;
    d.ooo_max = 2500;
    // rd counts from `rd_base`: 5000 delivered - 1000 = 4000.
    d.rx_bytes = 3000, d.rx_packets = 3, d.rd_base = 1000, d.rw_n = 1, d.rw_last_us = 800, d.rw_min_us = 700;
    d.first_delivery_wall_ms = 1700000000000;
  }
};

TEST(DiagLines, StreamFormats) {
  check_lines({
      {"ZP", [] {
         DiagState t;
         return zd::format_zp(t.s, t.now, 1234, 99);
       },
       "ZP t=2500 us=1234 remote_acked=100 seq=110 map_len=10 map_min=100 sacked=2 lost=1 inflight=7 cwnd_cmp=7 "
       "cwnd_lim=8 rack_rtt=25 reo_wnd=5 min_rtt=20 marks_ack=1 marks_timer=2 marks_enter=3 marks_rto=4 dq_n=4 "
       "dq_p50_us=300 dq_p90_us=400 dq_max_us=400 q_last=2 q_max=5 sack_lookups=6 rack_visits=7 recv_n=99 proc_n=12 "
       "ap_n=4 ap_sum_us=40 ap_p50_us=15 ap_p99_us=15 ap_max_us=12 rtt_n=3 rtt_last=31 rtt_max=40 rtt_dq_max_us=450 "
       "cum_n=9 lid=5 rid=6 srtt_us=30000 rwnd=11520 rwl=2"},
      {"ZP of a fresh stream with a shut window", [] {
         DriftStream h = handle::build(1);
         StreamState& s = h.state()->unlocked();
         // A shut window brings cwnd_lim to 0. Nothing has been sent or sampled either, so the
         // percentiles must cope with empty data and give 0.
         s.remote_window = 0;
         return fields(zd::format_zp(s, Instant{}, 0, 0),
                       {"map_min", "cwnd_lim", "min_rtt", "dq_n", "dq_p50_us", "dq_max_us", "ap_n", "ap_p50_us",
                        "ap_p99_us", "rwnd"});
       },
       "map_min=0 cwnd_lim=0 min_rtt=-1 dq_n=0 dq_p50_us=0 dq_max_us=0 ap_n=0 ap_p50_us=0 ap_p99_us=0 rwnd=0"},
      {"ZR", [] {
         DiagState t;
         return zd::format_zr(t.s, t.now);
       },
       "ZR t=1500 lid=5 rid=6 max=4194304 adv=4191304 adv_min=4000000 unread=1000 ooo=2000 ooo_max=2500 rx=3000 "
       "rxp=3 rd=4000 rw_n=1 rw_last_us=800 rw_min_us=700 first_ms=1700000000000 cap=4194304 rtt_us=-1 ep=0 grow=0 "
       "tkmax=0 shrto=0 pg=0 pgd=0"},
      {"ZR with auto-tuning and a budget", [] {
         DiagState t;
         // The budget is tighter than the stream's own cap, so adv becomes 1048576 - 3000 =
         // 1045576. Having a budget also adds nb and nh to the end of the line.
         t.s.recv_budget = std::make_shared<ReceiveBudget>(1048576);
         t.s.recv_budget->add_used(3000);
         t.s.recv_budget->add_holder();
         t.s.budget_charge = 3000;
         // Without this optional the line shows rtt_us=-1 and zeros for the tuning counters, as in
         // the plain ZR case.
         RecvAuto& ra = t.s.recv_auto.emplace();
         ra.min_rtt = milliseconds(12);
         ra.ep = 3, ra.grow = 1, ra.tkmax = 5000, ra.pg = 2, ra.pgd = 1;
         ra.mode = RecvAuto::Mode::Shrink;
         ra.shrink_floor = 70000;
         return zd::format_zr(t.s, t.now);
       },
       "ZR t=1500 lid=5 rid=6 max=4194304 adv=1045576 adv_min=4000000 unread=1000 ooo=2000 ooo_max=2500 rx=3000 "
       "rxp=3 rd=4000 rw_n=1 rw_last_us=800 rw_min_us=700 first_ms=1700000000000 cap=4194304 rtt_us=12000 ep=3 "
       "grow=1 tkmax=5000 shrto=70000 pg=2 pgd=1 nb=3000 nh=1"},
      {"ZR before any tick or sample", [] {
         DriftStream h = handle::build(3);
         return fields(zd::format_zr(h.state()->unlocked(), Instant{}), {"t", "lid", "adv_min", "rw_last_us", "first_ms"});
       },
       "t=0 lid=3 adv_min=4194304 rw_last_us=-1 first_ms=0"},
  });
}

TEST(DiagProbe, PercentileBound) {
  struct Case {
    std::vector<std::pair<std::size_t, std::uint32_t>> buckets;  // (bucket, count)
    std::uint64_t n;
    std::uint32_t p;
    std::uint64_t expect;
  };
  // Bucket b answers with the bound 2^(b+1) - 1, so bucket 3 gives 15. The first bucket whose
  // running count reaches p percent of n wins, equality included. In the last case 1 is short of
  // 1.98; rounding that down to 1 would wrongly accept it.
  const Case cases[] = {
      {{{0, 1}}, 1, 50, 1},
      {{{0, 1}, {3, 3}}, 4, 50, 15},
      {{{0, 2}, {3, 2}}, 4, 50, 1},          // exactly half in the first bucket
      {{{0, 98}, {10, 2}}, 100, 99, 2047},
      {{{0, 99}, {10, 1}}, 100, 99, 1},
      {{{24, 5}}, 5, 99, 33554431},          // the last bucket holds everything larger
      {{{2, 1}}, 2, 99, 0},                  // the counts do not add up to n: no bucket reaches it
  };
  for (const Case& c : cases) {
    probe::Histogram h{};
    for (auto [b, k] : c.buckets) h[b] = k;
    EXPECT_EQ(probe::percentile_bound(h, c.n, c.p), c.expect) << c.n << " p" << c.p;
  }
  struct Bucket {
    std::uint64_t v;
    std::size_t b;
  };
  // Bucket b takes values from 2^b - 1 to 2^(b+1) - 2, so 3 to 6 share bucket 2. Larger values are
  // clamped to 24, including UINT64_MAX, where v + 1 would wrap to 0.
  for (Bucket b : {Bucket{0, 0}, Bucket{1, 1}, Bucket{2, 1}, Bucket{3, 2}, Bucket{6, 2}, Bucket{7, 3},
                   Bucket{16777214, 23}, Bucket{16777215, 24}, Bucket{UINT64_MAX, 24}})
    EXPECT_EQ(probe::hist_bucket(b.v), b.b) << b.v;

  std::vector<std::uint32_t> none;
  EXPECT_EQ(probe::delay_percentiles(none).max, 0u);
  std::vector<std::uint32_t> one{42};
  auto p1 = probe::delay_percentiles(one);
  EXPECT_EQ(p1.p50, 42u);
  EXPECT_EQ(p1.p90, 42u);
  // Descending input shows that the samples need not arrive sorted.
  std::vector<std::uint32_t> ten{10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  auto p10 = probe::delay_percentiles(ten);
  EXPECT_EQ(p10.p50, 6u);  // index 5
  EXPECT_EQ(p10.p90, 10u);  // index 9
  EXPECT_EQ(p10.max, 10u);
}

TEST(DiagWindows, ZcSuppressesOnlyTheSameKeyWithinTwoMilliseconds) {
  zd::ZcGate gate;
  const Instant t0 = Instant{} + std::chrono::hours(1);
  EXPECT_TRUE(gate.admit("grow", t0));
  EXPECT_FALSE(gate.admit("grow", t0 + milliseconds(1)));
  EXPECT_TRUE(gate.admit("enter", t0 + milliseconds(1)));   // another key
  EXPECT_TRUE(gate.admit("grow", t0 + milliseconds(1)));    // the last key is "enter" now
  // One nanosecond short of 2 ms since the line written at 1 ms.
  EXPECT_FALSE(gate.admit("grow", t0 + std::chrono::nanoseconds(2999999)));
  // Admitted just after a refusal, so refused attempts do not restart the interval.
  EXPECT_TRUE(gate.admit("grow", t0 + milliseconds(3)));    // 2 ms after the last written
}

TEST(DiagWindows, ZsLineCoversTenMillisecondsOfSteps) {
  zd::ZsWindow w;
  const Instant t0 = Instant{} + std::chrono::hours(1);
  // The first step only opens the window. The second argument is the time stamp that a finished
  // line prints as t.
  EXPECT_FALSE(w.begin_step(t0, 1));
  w.counters().steps += 1;
  EXPECT_FALSE(w.begin_step(t0 + milliseconds(9), 2));
  w.counters().steps += 1;
  // The step that closes a window is not part of it: the line reports the two steps counted so
  // far, and this one is counted afterwards in the new window.
  std::optional<std::string> line = w.begin_step(t0 + milliseconds(12), 3);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->substr(0, 28), "ZS t=3 dt=12000 steps=2 sent");
  EXPECT_EQ(w.counters().steps, 0u);
  w.counters().steps += 1;
  // Windows run from the step that opened them, here at 12 ms, so 21 ms is only 9 ms in; 22 ms is
  // exactly 10 and closes it.
  EXPECT_FALSE(w.begin_step(t0 + milliseconds(21), 4));
  line = w.begin_step(t0 + milliseconds(22), 5);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->substr(0, 24), "ZS t=5 dt=10000 steps=1 ");
}

}  // namespace
