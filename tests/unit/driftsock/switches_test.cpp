// Runs with DRIFT_FIX="rwc0 , rwa4,rwp", DRIFT_RECV_BUDGET_KIB="+512" and DRIFT_DIAG=" z , r ".
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diag/diag.hpp"
#include "driftsock/native/stream/configure.hpp"
#include "driftsock/native/stream/fix.hpp"
#include "driftsock/native/stream/handle.hpp"
#include "driftsock/settings.hpp"

namespace {

using namespace driftsock::native::stream;

// The process's settings are read at start-up; each value's confirmation waits for the first
// stream that uses it. Runs first: nothing has been read yet.
TEST(Switches, SettingsAreConfirmedByTheFirstStreamThatUsesThem) {
  std::vector<std::string> lines;
  ::diag::install(::diag::Filter::parse("trace"),
                  ::diag::Options{false, [&lines](std::string_view l) { lines.emplace_back(l); }});
  const driftsock::Settings& settings = driftsock::Settings::from_environment();
  EXPECT_EQ(settings.switches.auto_window, 4u);
  EXPECT_TRUE(lines.empty()) << lines.front();
  DriftStream first = handle::build(1, {}, &settings);
  ASSERT_TRUE(first.state()->lock()->recv_auto);
  const char* confirmed[] = {"Drift pacer debt on (default)", "DRIFT_FIX rwa: receive window auto, k=4",
                             "DRIFT_FIX rwp: receive window grows by pressure",
                             "DRIFT_FIX rwc0: the gate has no crowd rule",
                             "DRIFT_RECV_BUDGET_KIB: receive budget of the process, 524288 bytes"};
  for (const char* text : confirmed) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [text](const std::string& l) { return l.find(text) != std::string::npos; }), 1)
        << text;
  }
  EXPECT_EQ(lines.size(), std::size(confirmed));  // rwt and rwg keep their defaults silently
  lines.clear();
  DriftStream second = handle::build(2, {}, &settings);
  EXPECT_TRUE(lines.empty()) << lines.front();
  ::diag::reset();
}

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
