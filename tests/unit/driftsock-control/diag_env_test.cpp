// Runs with DRIFT_FIX="rwp,rwg0,nodebt7,bogus" and DRIFT_DIAG=" z , r ": the switches as a process
// reads them (each value once, when first needed, with its confirmation), and the diagnostic
// hooks writing their lines. Tests run in file order; the first one must see the switches unread.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "diag/diag.hpp"
#include "driftsock/native/stream/configure.hpp"
#include "driftsock/native/stream/diag.hpp"
#include "driftsock/native/stream/handle.hpp"
#include "driftsock/native/stream/switches.hpp"

namespace {

namespace ds = driftsock::native;
using namespace driftsock::native::stream;
namespace zd = driftsock::native::stream::diag;
using std::chrono::milliseconds;

// Collects whatever is written through a writer hook.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;

  std::function<void(std::string_view)> writer() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
  static int count(const std::vector<std::string>& ls, std::string_view needle) {
    int n = 0;
    for (const std::string& l : ls) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST(SwitchesOfTheProcess, EachValueIsReadAndConfirmedWhenFirstNeeded) {
  Captured events;
  ::diag::install(::diag::Filter::parse("trace"), ::diag::Options{false, events.writer()});

  // Creation reads "nodebt" (the piece "nodebt7" is no token) and "rwa" (absent): auto-tuning
  // stays off, so "rwp", "rwg", "rwt" and "rwc" are not read yet.
  DriftStream first = handle::build(1);
  std::vector<std::string> ls = events.take();
  EXPECT_EQ(Captured::count(ls, "Drift pacer debt on (default)"), 1);
  EXPECT_EQ(Captured::count(ls, "DRIFT_FIX"), 0);
  EXPECT_TRUE(first.state()->lock()->pacer.debt_mode);
  EXPECT_FALSE(first.state()->lock()->recv_auto);

  // Auto-tuning through stream options reads the gate values; "rwp" stays unread.
  StreamOptions o;
  o.auto_window = true;
  configure(first.state(), o);
  DriftStream second = handle::build(2);
  configure(second.state(), o);
  ls = events.take();
  EXPECT_EQ(Captured::count(ls, "DRIFT_FIX rwg0: growth by pressure has no gate"), 1);
  EXPECT_EQ(Captured::count(ls, "receive window auto, k=4: grows by pressure (node field)"), 1);
  EXPECT_EQ(Captured::count(ls, "DRIFT_FIX rw"), 1);  // rwt and rwc keep their defaults silently
  EXPECT_EQ(Captured::count(ls, "pacer debt"), 0);
  {
    auto g = second.state()->lock();
    ASSERT_TRUE(g->recv_auto);
    EXPECT_EQ(g->recv_auto->k, 4u);
    EXPECT_EQ(g->recv_auto->rwg, 0u);
    EXPECT_EQ(g->recv_auto->rwc, 8192u);
  }

  // The settings a program hands its DriftRuntime hold every value, "rwp" too, yet reading them
  // confirms nothing, and a stream made with them confirms only what it uses: everything but
  // "rwp", which without "rwa" is never used.
  const driftsock::Settings& settings = driftsock::Settings::from_environment();
  const fix::TransportSwitches& v = settings.switches;
  EXPECT_TRUE(v.pacer_debt);
  EXPECT_FALSE(v.auto_window);
  EXPECT_TRUE(v.pressure_growth);
  EXPECT_EQ(v.rwg_s, 0u);
  EXPECT_TRUE(v.send_diag);
  EXPECT_TRUE(v.recv_diag);
  DriftStream third = handle::build(3, {}, &settings);
  EXPECT_FALSE(third.state()->lock()->recv_auto);
  configure(third.state(), o);
  {
    auto g = third.state()->lock();
    ASSERT_TRUE(g->recv_auto);
    EXPECT_EQ(g->recv_auto->rwg, 0u);
  }
  ls = events.take();
  EXPECT_EQ(Captured::count(ls, "DRIFT_FIX rwp"), 0);
  EXPECT_TRUE(ls.empty()) << ls.front();
  ::diag::reset();
}

class DiagHooks : public ::testing::Test {
 protected:
  void SetUp() override { zd::set_line_sink(lines_.writer()); }
  void TearDown() override { zd::set_line_sink(nullptr); }
  Captured lines_;
};

TEST_F(DiagHooks, ReceiveLinesOnlyForStreamsThatReceived) {
  const Instant t0 = Instant{} + std::chrono::hours(1);
  DriftStream quiet = handle::build(3);
  {
    StreamState& s = quiet.state()->unlocked();
    for (int i = 0; i < 5; ++i) zd::zr_tick(s, t0 + milliseconds(1100) * i);
    zd::final_zr(s);
  }
  EXPECT_TRUE(lines_.take().empty());

  DriftStream busy = handle::build(4);
  StreamState& s = busy.state()->unlocked();
  s.remote_id = 9;
  zd::zr_tick(s, t0);                                  // starts the clock
  s.unread_bytes = 1000;
  s.delivered_bytes = 1000;
  zd::after_data(s, 1000, t0 + milliseconds(400));     // less than a second since the start
  EXPECT_TRUE(lines_.take().empty());
  zd::after_data(s, 500, t0 + milliseconds(1000));     // a whole second
  std::vector<std::string> ls = lines_.take();
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0].rfind("ZR t=1000 lid=4 rid=9 ", 0), 0u) << ls[0];
  EXPECT_NE(ls[0].find(" rx=1500 rxp=2 rd=1000 "), std::string::npos) << ls[0];
  EXPECT_EQ(ls[0].back(), '\n');
  zd::read_tick(s, t0 + milliseconds(1500));           // half a second after the line
  EXPECT_TRUE(lines_.take().empty());
  s.delivered_bytes = 1600;
  zd::read_tick(s, t0 + milliseconds(2000));
  ls = lines_.take();
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_NE(ls[0].find(" rd=600 "), std::string::npos) << ls[0];  // since the last line

  zd::final_zr(s);
  zd::final_zr(s);
  zd::zr_tick(s, t0 + milliseconds(9000));
  ls = lines_.take();
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0].rfind("ZR ", 0), 0u);
}

TEST_F(DiagHooks, SendStepsFeedTheWindowLineAndTheStreamLine) {
  const Instant t0 = Instant{} + std::chrono::hours(2);
  DriftStream h = handle::build(6);
  StreamState& s = h.state()->unlocked();
  s.remote_id = 7;
  s.app_limited = 0;
  zd::send_step(s, t0, {});  // closes whatever window an earlier test left and starts ours
  lines_.take();
  // An empty queue with room in the window: the step marks the stream application-limited.
  EXPECT_EQ(s.app_limited, 1u);

  zd::send_step(s, t0 + milliseconds(1), {3, 1, milliseconds(2)});
  zd::acked(s, true);
  zd::write_room(false, 0);
  zd::write_room(true, 5000);
  zd::rack_pass(4);
  zd::rack_pass(9);
  zd::step_started(zd::StepCause::Timer, t0, t0 + milliseconds(1));
  zd::step_started(zd::StepCause::Kick, std::nullopt, t0);
  zd::far_armed();
  {
    const auto now = Instant::clock::now();
    std::optional<Instant> received = now - milliseconds(3);
    zd::PacketClock clock(h.state(), received, 6, now);
  }
  EXPECT_EQ(s.diag.proc_n, 1u);
  EXPECT_EQ(s.diag.dq_n, 1u);
  EXPECT_GE(s.diag.dq_samples.at(0), 3000u);
  EXPECT_EQ(s.diag.q_max, 6u);
  EXPECT_TRUE(lines_.take().empty());

  zd::send_step(s, t0 + milliseconds(11), {});  // 10 ms after the window began
  std::vector<std::string> ls = lines_.take();
  ASSERT_EQ(ls.size(), 1u);
  const std::string& zs = ls[0];
  for (const char* part : {"ZS t=", " dt=11000 steps=2 sent_new=3 sent_rtx=1 empty=1 why_pace=1 why_win=0 why_queue=1 ",
                           " pace_delay_max_us=2000 rack_calls=2 rack_visited_sum=13 rack_visited_max=9 w_wake=1 "
                           "w_blocked=1 w_room_min=0 a_n=1 a_kick=1 a_open_nokick=0 a_open_room0=0 a_parked_room0=0 ",
                           " far_armed=1 step_kick=1 step_self=1 kick_to_step_n=1 kick_to_step_us_sum=1000 "
                           "kick_to_step_us_max=1000 step_inline=0\n"})
    EXPECT_NE(zs.find(part), std::string::npos) << part << "\n" << zs;

  // The stream's own line once a second after its first step, then its counters start again.
  s.remote_window = 0;
  s.send_queue.push_back(QueuedPacket{ds::PacketBuf::copy_of(std::vector<std::uint8_t>(20, 0)), {}, 0});
  zd::send_step(s, t0 + milliseconds(500), {});  // window shut with data queued: window-limited
  zd::send_step(s, t0 + milliseconds(1000), {});
  ls = lines_.take();
  ASSERT_EQ(ls.size(), 3u);  // each step closes a ZS window; the second also writes ZP
  EXPECT_EQ(ls[0].rfind("ZS ", 0), 0u);
  EXPECT_EQ(ls[1].rfind("ZS ", 0), 0u);
  const std::string& zp = ls[2];
  EXPECT_EQ(zp.rfind("ZP t=1000 us=", 0), 0u) << zp;
  EXPECT_NE(zp.find(" proc_n=1 ap_n=1 "), std::string::npos) << zp;
  EXPECT_NE(zp.find(" dq_n=1 "), std::string::npos) << zp;
  EXPECT_NE(zp.find(" lid=6 rid=7 srtt_us=0 rwnd=0 rwl=2\n"), std::string::npos) << zp;
  EXPECT_EQ(s.diag.dq_n, 0u);
  EXPECT_EQ(s.diag.rwl, 0u);
}

TEST_F(DiagHooks, WindowAndEpisodeLines) {
  DriftStream h = handle::build(8);
  StreamState& s = h.state()->unlocked();
  s.recovery_point = 51;
  s.cwnd = 20;
  s.remote_acked = 30;
  zd::recovery_entry(s, 3);
  zd::recovery_exit({2, 60, 59u, 51, true, 20, 24, 5, 0, 0});
  // Two different keys are both written whatever the time between them.
  zd::print_zc({"enter", 20, 8, 7, 1, 3, 0, 2});
  zd::print_zc({"restore", 8, 20, 7, 1, 0, 0, 1});
  std::vector<std::string> ls = lines_.take();
  ASSERT_EQ(ls.size(), 4u);
  EXPECT_NE(ls[0].find(" high_seq=51 cwnd=20 inflight=0 newly_lost=3 cum=30\n"), std::string::npos) << ls[0];
  EXPECT_EQ(ls[1].rfind("ZX t=", 0), 0u);
  EXPECT_NE(ls[1].find(" state_before=2 cum=60 max_acked=59 high_seq=51 cum_gt_high=true "), std::string::npos);
  EXPECT_NE(ls[2].find(" cwnd_before=20 cwnd_after=8 branch=enter "), std::string::npos) << ls[2];
  EXPECT_NE(ls[3].find(" branch=restore "), std::string::npos) << ls[3];
  for (const std::string& l : ls) EXPECT_EQ(l.find('\n'), l.size() - 1) << l;  // one line end each
}

}  // namespace
