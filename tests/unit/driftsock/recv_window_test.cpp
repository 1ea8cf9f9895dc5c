/*
 * Checks the receive window's arithmetic without a socket, a reader or a real clock. A test fills
 * a StreamState by hand, calls one recv_window function and compares the counters it leaves
 * behind. Streams meet in a shared ReceiveBudget, which tracks used bytes and the number of
 * streams holding some, so other streams are imitated by preset counts. Later tests pass in their
 * own instants and turn on auto-tuning, where data arrival and reads together move the window up
 * or down.
 */
#include "driftsock/native/stream/recv_window.hpp"

#include <gtest/gtest.h>

namespace {

using namespace driftsock::native::stream;
using std::chrono::milliseconds;

// A fixed instant, so epoch lengths come from the offsets added to it and not from how fast the
// test runs.
const Instant t0 = Instant(std::chrono::hours(1000));

// The preset use and holders stand for other streams; the stream under test is not among them
// until it is charged.
std::shared_ptr<ReceiveBudget> budget(std::uint64_t limit, std::uint64_t used, std::uint64_t holders) {
  auto b = std::make_shared<ReceiveBudget>(limit);
  b->add_used(used);
  for (std::uint64_t i = 0; i < holders; ++i) b->add_holder();
  return b;
}

// A stream with no charge counts itself as one more holder: 1008576 free bytes over 4 + 1 gives
// 201715. Once its charge is nonzero it is already among the 4, so adding one again would shrink
// its share; it gets 252144.
TEST(RecvWindow, IdleStreamSharesTheFreeBudgetWithTheHolders) {
  StreamState s;
  s.recv_budget = budget(1 << 20, 40000, 4);
  EXPECT_EQ(recv_window::window(s), (1048576u - 40000u) / 5);
  s.budget_charge = 1;  // now a holder itself: shared by 4
  EXPECT_EQ(recv_window::window(s), (1048576u - 40000u) / 4);
}

// Unread, reordered and new bytes together may equal the window but not pass it: 60000 + 5536 is
// 65536 and fits, one more does not. A full budget still lets a stream hold up to 64 KiB, so 10000
// + 1000 is stored. A null budget sets no limit.
TEST(RecvWindow, OutOfOrderDataMustFitTheWindowAndTheBudget) {
  struct Case {
    std::uint64_t unread, reorder, n;
    std::uint32_t recv_window;
    std::shared_ptr<ReceiveBudget> b;
    bool stored;
  };
  const Case cases[] = {
      {0, 60000, 5536, 65536, nullptr, true},
      {0, 60000, 5537, 65536, nullptr, false},
      {100000, 0, 1000, 4194304, budget(100000, 100000, 1), false},  // budget full, beyond 64 KiB
      {10000, 0, 1000, 4194304, budget(100000, 100000, 1), true},    // budget full, within 64 KiB
      {100000, 0, 1000, 4194304, budget(200000, 100000, 1), true},
  };
  for (const Case& c : cases) {
    StreamState s;
    s.unread_bytes = c.unread;
    s.reorder_bytes = c.reorder;
    s.recv_window = c.recv_window;
    s.recv_budget = c.b;
    EXPECT_EQ(recv_window::accept_out_of_order(s, c.n), c.stored) << c.unread << " " << c.reorder << " " << c.n;
  }
}

// The holder count moves when a stream's charge leaves or reaches zero, not with each call. Here
// 150 - 100 leaves 50, so the release of 500 gives back 50; subtracting it whole would wrap the
// unsigned counters.
TEST(RecvWindow, ChargingCountsHoldersOnce) {
  StreamState s;
  s.recv_budget = budget(1 << 20, 0, 0);
  recv_window::charge(s, 100);
  recv_window::charge(s, 50);
  EXPECT_EQ(s.recv_budget->used(), 150u);
  EXPECT_EQ(s.recv_budget->holders(), 1u);
  recv_window::release(s, 100);
  EXPECT_EQ(s.recv_budget->holders(), 1u);
  recv_window::release(s, 500);  // more than charged: releases the rest, stops holding
  EXPECT_EQ(s.budget_charge, 0u);
  EXPECT_EQ(s.recv_budget->used(), 0u);
  EXPECT_EQ(s.recv_budget->holders(), 0u);
  recv_window::release(s, 10);  // nothing charged: counters stay at 0
  EXPECT_EQ(s.recv_budget->holders(), 0u);
}

// The stream starts with no budget, so its first charge comes from what it buffers, 700 + 300. The
// second move takes that from a and adds it to b: 5 + 1000 bytes, 2 + 1 holders.
TEST(RecvWindow, MovingBudgetsCarriesTheCharge) {
  StreamState s;
  s.unread_bytes = 700;
  s.reorder_bytes = 300;
  auto a = budget(1 << 20, 0, 0);
  recv_window::move_budget(s, a);
  EXPECT_EQ(a->used(), 1000u);
  EXPECT_EQ(a->holders(), 1u);
  auto b = budget(1 << 20, 5, 2);
  recv_window::move_budget(s, b);
  EXPECT_EQ(a->used(), 0u);
  EXPECT_EQ(a->holders(), 0u);
  EXPECT_EQ(b->used(), 1005u);
  EXPECT_EQ(b->holders(), 3u);
  EXPECT_EQ(s.budget_charge, 1000u);
}

// A quarter is 16384 bytes. In the first case the open space grows from 10000 to 20000, crossing
// into quarter one. In the second it grows from 49152 to 59152, still three whole quarters, so no
// update is worth sending.
TEST(RecvWindow, ReadAnnouncesWhenAnotherQuarterOpens) {
  struct Case {
    std::uint64_t unread;
    std::uint32_t advertised;
    std::uint64_t read;
    bool announce;
  };
  const Case cases[] = {
      {55536, 10000, 10000, true},   // 0 quarters seen, 1 open now
      {16384, 49152, 10000, false},  // the peer saw three quarters already
      {55536, 10000, 100, false},    // still inside the same quarter
  };
  for (const Case& c : cases) {
    StreamState s;
    s.recv_window = 65536;
    s.unread_bytes = c.unread;
    s.advertised_window = c.advertised;
    EXPECT_EQ(recv_window::on_read(s, c.read, t0), c.announce) << c.unread << " " << c.advertised;
    EXPECT_EQ(s.unread_bytes, c.unread - c.read);
  }
}

// A stream with auto-tuning on, factor k, and a known minimum round trip of 100 ms.
void tune(StreamState& s, std::uint32_t k) {
  s.recv_window = 65536;
  RecvAuto ra;
  ra.k = k;
  ra.min_rtt = milliseconds(100);
  s.recv_auto = ra;
}

// The first on_data starts the epoch, on_read counts what the reader took, and the last on_data
// may close it. At 150 ms the factor 2 gives 80000, below the doubled window of 131072. At 250 ms
// the epoch is counted but the window stays.
TEST(RecvWindow, EpochGrowthFollowsWhatTheReaderTook) {
  struct Case {
    milliseconds epoch_len;
    std::uint32_t window_after;
  };
  const Case cases[] = {
      {milliseconds(150), 80000},  // min(2 x 65536, 2 x 40000, cap)
      {milliseconds(250), 65536},  // longer than two round trips: no growth
      {milliseconds(50), 65536},   // shorter than one: the epoch goes on
  };
  for (const Case& c : cases) {
    StreamState s;
    tune(s, 2);
    s.unread_bytes = 40000;  // what the intake delivered
    recv_window::on_data(s, 40000, t0);
    recv_window::on_read(s, 40000, t0 + milliseconds(40));
    recv_window::on_data(s, 100, t0 + c.epoch_len);
    EXPECT_EQ(s.recv_window, c.window_after) << c.epoch_len.count();
    EXPECT_EQ(s.recv_auto->ep, c.epoch_len >= milliseconds(100) ? 1u : 0u);
  }
}

// One read larger than the whole window lands exactly on the floor, and a further read leaves it
// there.
TEST(RecvWindow, ShrinkingStopsAtTheFloor) {
  StreamState s;
    tune(s, 2);
  s.recv_window = 300000;
  s.recv_auto->mode = RecvAuto::Mode::Shrink;
  s.recv_auto->shrink_floor = 100000;
  s.unread_bytes = 700000;
  recv_window::on_read(s, 700000, t0);
  EXPECT_EQ(s.recv_window, 100000u);
  s.unread_bytes = 1000;
  recv_window::on_read(s, 1000, t0);
  EXPECT_EQ(s.recv_window, 100000u);
}

// With no round trip known, the epoch rule cannot grow the window, so pressure alone does. Two
// steps double it; the third would reach 524288 but is held at 262144, four times the start. pg
// counts the doublings and pgd the refusal.
TEST(RecvWindow, PressureDoublesUpToTheGateFloor) {
  StreamState s;
    tune(s, 2);
  s.recv_auto->min_rtt.reset();
  s.recv_auto->pressure = true;  // gate on (rwg 4), no fast-reader rule, no budget
  struct Step {
    std::uint64_t reorder, n;
    std::uint32_t window;
  };
  const Step steps[] = {{40000, 20000, 131072}, {70000, 40000, 262144}, {140000, 70000, 262144}};
  for (const Step& st : steps) {
    s.reorder_bytes = st.reorder;
    recv_window::on_data(s, st.n, t0);
    EXPECT_EQ(s.recv_window, st.window);
  }
  EXPECT_EQ(s.recv_auto->pg, 2u);
  EXPECT_EQ(s.recv_auto->pgd, 1u);
}

}  // namespace
