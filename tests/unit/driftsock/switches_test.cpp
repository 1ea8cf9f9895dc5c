// Runs with DRIFT_FIX="rwc0 , rwa4,rwp", DRIFT_RECV_BUDGET_KIB="+512" and DRIFT_DIAG=" z , r ".
#include <gtest/gtest.h>

#include "driftsock/native/stream/configure.hpp"
#include "driftsock/native/stream/fix.hpp"
#include "driftsock/native/stream/handle.hpp"

namespace {

using namespace driftsock::native::stream;

TEST(Switches, NewStreamsFollowTheEnvironment) {
  DriftStream h = handle::build(9);
  {
    auto g = h.state()->lock();
    EXPECT_EQ(g->recv_window, 65536u);
    ASSERT_TRUE(g->recv_auto);
    EXPECT_EQ(g->recv_auto->k, 4u);
    EXPECT_TRUE(g->recv_auto->pressure);
    EXPECT_EQ(g->recv_auto->rwc, 0u);
    EXPECT_EQ(g->recv_auto->rwg, 4u);
    ASSERT_TRUE(g->recv_budget);
    EXPECT_EQ(g->recv_budget->limit(), 524288u);
    EXPECT_TRUE(g->pacer.debt_mode);
  }
  EXPECT_EQ(fix::recv_budget().get(), h.state()->lock()->recv_budget.get());
  EXPECT_TRUE(diag_probe::z_on());
  EXPECT_TRUE(diag_probe::r_on());

  // Auto-tuning exists from creation: asking for it changes nothing.
  h.state()->lock()->recv_window = 70000;
  StreamOptions o;
  o.auto_window = true;
  configure(h.state(), o);
  EXPECT_EQ(h.state()->lock()->recv_window, 70000u);
}

}  // namespace
