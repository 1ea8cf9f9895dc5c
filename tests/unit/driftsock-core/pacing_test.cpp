#include <gtest/gtest.h>

#include "driftsock/native/congestion/pacing.hpp"

namespace {

using namespace std::chrono_literals;
using driftsock::native::congestion::Pacer;
namespace pacing = driftsock::native::congestion::pacing;
using Clock = std::chrono::steady_clock;

const Clock::time_point T0{std::chrono::seconds(1000)};

TEST(Pacer, RateZeroNeverDelays) {
  Pacer p;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(pacing::release_delay(p, T0), 0ns);
    pacing::on_sent(p, 1500, T0);
  }
  Pacer q;
  q.debt_mode = false;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(pacing::release_delay(q, T0), 0ns);
    pacing::on_sent(q, 1500, T0);
  }
}

TEST(Pacer, WithoutDebtAnyBudgetLetsOnePacketGoThenWaitsForTheNextMillisecond) {
  Pacer p;
  p.debt_mode = false;
  p.rate = 10;
  p.budget = 10;
  p.last_refill = T0;
  EXPECT_EQ(pacing::release_delay(p, T0 + 300us), 0ns);
  pacing::on_sent(p, 1200, T0 + 300us);
  EXPECT_EQ(p.budget, 0u);
  EXPECT_EQ(pacing::release_delay(p, T0 + 300us), 700us);
  // At the next whole millisecond the budget is replaced by one millisecond of rate.
  EXPECT_EQ(pacing::release_delay(p, T0 + 1ms), 0ns);
  EXPECT_EQ(p.budget, 10u);
  EXPECT_EQ(*p.last_refill, T0 + 1ms);
}

TEST(Pacer, DebtIsCarriedAndPaidOffAtTheRate) {
  Pacer p;
  p.rate = 100;
  p.debt_budget = 100;
  p.last_refill = T0;
  pacing::on_sent(p, 1200, T0);
  EXPECT_EQ(p.debt_budget, -1100);
  // ceil(1101 / 100) = 12 ms from the last refill.
  EXPECT_EQ(pacing::release_delay(p, T0), 12ms);
  EXPECT_EQ(pacing::release_delay(p, T0 + 2500us), 9500us);
  // 11 whole ms later the debt is 0: still not a positive budget.
  EXPECT_EQ(pacing::release_delay(p, T0 + 11ms + 100us), 900us);
  EXPECT_EQ(p.debt_budget, 0);
  EXPECT_EQ(pacing::release_delay(p, T0 + 12ms), 0ns);
  EXPECT_EQ(p.debt_budget, 100);
}

TEST(Pacer, APositiveRemainderIsDroppedAndAnOldDebtIsNotAddedTwice) {
  Pacer p;
  p.rate = 100;
  p.debt_budget = -5000;
  p.last_refill = T0;
  pacing::on_sent(p, 1000, T0);
  EXPECT_EQ(p.debt_budget, -1000);

  Pacer q;
  q.rate = 100;
  q.debt_budget = 5000;
  q.last_refill = T0;
  // A refill replaces a surplus by one refill's worth.
  EXPECT_EQ(pacing::release_delay(q, T0 + 3ms), 0ns);
  EXPECT_EQ(q.debt_budget, 300);
}

TEST(Pacer, RefillCountsWholeMillisecondsAndKeepsTheFraction) {
  Pacer p;
  p.rate = 7;
  p.debt_mode = false;
  pacing::refill(p, T0);  // first use only starts the clock
  EXPECT_EQ(*p.last_refill, T0);
  EXPECT_EQ(p.budget, 25000u);
  pacing::refill(p, T0 + 2700us);
  EXPECT_EQ(p.budget, 14u);
  EXPECT_EQ(*p.last_refill, T0 + 2ms);
  pacing::refill(p, T0 + 2900us);  // less than a millisecond since: nothing moves
  EXPECT_EQ(*p.last_refill, T0 + 2ms);
  // A clock reading before the last refill changes nothing.
  pacing::refill(p, T0);
  EXPECT_EQ(p.budget, 14u);
}

TEST(Pacer, RestartRefillsBothBudgets) {
  Pacer p;
  p.rate = 50;
  p.debt_budget = -700;
  p.budget = 3;
  pacing::restart(p, T0 + 5ms);
  EXPECT_EQ(p.debt_budget, 25000);
  EXPECT_EQ(p.budget, 25000u);
  EXPECT_EQ(*p.last_refill, T0 + 5ms);
}

}  // namespace
