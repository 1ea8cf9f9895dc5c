/*
 * Checks how configure applies a StreamOptions to an existing stream state: the bounds it puts on
 * the requested values, what it does to the current receive window, and its return value, which
 * tells whether the larger window is to be announced. Each case builds its own state with fresh,
 * so nothing carries over between cases. The last test covers the starting values of streams built
 * by handle::build.
 */
#include "driftsock/native/stream/configure.hpp"

#include <gtest/gtest.h>

#include "driftsock/native/stream/handle.hpp"

namespace {

using namespace driftsock::native::stream;

// Window and cap start equal, so a later difference between them comes from configure. The state
// is reached without its lock, which is fine while a single thread holds the cell.
SharedState fresh(std::uint32_t recv_window, bool tuned = false) {
  auto cell = std::make_shared<StreamCell>();
  StreamState& s = cell->unlocked();
  s.recv_window = recv_window;
  s.recv_window_cap = recv_window;
  if (tuned) s.recv_auto = RecvAuto{};
  return cell;
}

TEST(Configure, ReceiveCapHasAFloorAndMovesTheWindow) {
  struct Case {
    std::uint32_t start;
    bool tuned;
    std::uint32_t cap;
    std::uint32_t cap_after, window_after;
  };
  // A cap of 1000 is raised to the 65536 floor. Without tuning the window follows the cap; with
  // tuning a higher cap leaves the window at 65536, but a cap below the window (100000 under
  // 200000) still pulls it down.
  const Case cases[] = {
      {4194304, false, 1000, 65536, 65536},    {4194304, false, 65537, 65537, 65537},
      {4194304, false, 65536, 65536, 65536},   {65536, true, 1 << 20, 1 << 20, 65536},
      {200000, true, 100000, 100000, 100000},
  };
  for (const Case& c : cases) {
    SharedState st = fresh(c.start, c.tuned);
    StreamOptions o;
    o.recv_window = c.cap;
    configure(st, o);
    EXPECT_EQ(st->unlocked().recv_window_cap, c.cap_after) << c.cap;
    EXPECT_EQ(st->unlocked().recv_window, c.window_after) << c.cap;
  }
}

TEST(Configure, RaisingTheCapAnnouncesOnlyAnOpenedQuarter) {
  struct Case {
    std::uint32_t start;
    std::uint64_t unread;
    bool announced;
  };
  // The new window is 262144, a quarter of which is 65536. Going from 200000 opens only 62144
  // bytes, so nothing is announced; going from 65536 opens 196608.
  const Case cases[] = {{65536, 65536, true}, {200000, 0, false}, {65536, 0, true}};
  for (const Case& c : cases) {
    SharedState st = fresh(c.start);
    st->unlocked().unread_bytes = c.unread;
    StreamOptions o;
    o.recv_window = 262144;
    EXPECT_EQ(configure(st, o), c.announced) << c.start << " " << c.unread;
  }
}

TEST(Configure, SendSettingsAndAutoTuning) {
  SharedState st = fresh(4194304);
  StreamOptions o;
  o.send_window = 100;
  o.send_buffer = 1;
  o.auto_window_request = 7;
  configure(st, o);
  StreamState& s = st->unlocked();
  EXPECT_EQ(s.send_window_cap, 4096u);
  EXPECT_EQ(s.send_buffer, 1u);
  ASSERT_TRUE(s.recv_auto);
  EXPECT_EQ(s.recv_auto->k, 4u);
  EXPECT_TRUE(s.recv_auto->pressure);
  EXPECT_EQ(s.recv_window, 65536u);

  // Asking again changes nothing.
  s.recv_window = 90000;
  // 90000 stands for a window that has already moved; starting the tuning afresh would put it back
  // to 65536.
  StreamOptions again;
  again.auto_window = true;
  configure(st, again);
  EXPECT_EQ(s.recv_window, 90000u);
}

TEST(Configure, BudgetTakesTheBufferedBytes) {
  SharedState st = fresh(4194304);
  st->unlocked().unread_bytes = 1234;
  StreamOptions o;
  o.recv_budget = std::make_shared<ReceiveBudget>(1 << 20);
  configure(st, o);
  EXPECT_EQ(o.recv_budget->used(), 1234u);
  EXPECT_EQ(o.recv_budget->holders(), 1u);
}

TEST(Create, StreamsHaveIndependentStatesStartingAtZero) {
  DriftStream a = handle::build(1);
  DriftStream b = handle::build(2);
  EXPECT_NE(a.state().get(), b.state().get());
  auto ga = a.state()->lock();
  // Moved before b is read, so a shared state would show 10 there instead of 0.
  ga->next_seq = 10;
  auto gb = b.state()->lock();
  EXPECT_EQ(gb->next_seq, 0u);
  EXPECT_EQ(gb->local_id, 2u);
  EXPECT_TRUE(gb->data_sender);
  EXPECT_TRUE(gb->end_signal);
  EXPECT_TRUE(gb->control_watch);
  EXPECT_FALSE(gb->connected);
  EXPECT_EQ(gb->cwnd, 10u);
  EXPECT_EQ(gb->rto_ms, 1000u);
  EXPECT_EQ(gb->mtu, 1200u);
}

}  // namespace
