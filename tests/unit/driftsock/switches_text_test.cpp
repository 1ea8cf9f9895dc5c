// DRIFT_FIX and DRIFT_DIAG holding bytes that are not UTF-8 text, as a process reads them: each
// value counts as empty, so every switch keeps its default. The values are set before anything
// reads them (they are read once per process), so this file runs in a process of its own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "driftsock/native/stream/fix.hpp"
#include "driftsock/native/stream/handle.hpp"
#include "driftsock/settings.hpp"

namespace {

using namespace driftsock::native::stream;

TEST(SwitchesOfTheProcess, ValuesThatAreNotTextCountAsEmpty) {
  // Valid tokens, but each value ends in a byte that no UTF-8 text holds.
  ASSERT_EQ(::setenv("DRIFT_FIX", "rwa,nodebt,\xff", 1), 0);
  ASSERT_EQ(::setenv("DRIFT_DIAG", "z,r,\xff", 1), 0);

  const driftsock::Settings& settings = driftsock::Settings::from_environment();
  EXPECT_FALSE(settings.switches.send_diag) << "DRIFT_DIAG \"z,r,\\xFF\" turned the send lines on";
  EXPECT_FALSE(settings.switches.recv_diag) << "DRIFT_DIAG \"z,r,\\xFF\" turned the receive lines on";
  EXPECT_FALSE(settings.switches.auto_window) << "DRIFT_FIX \"rwa,nodebt,\\xFF\" switched auto-tuning on";
  EXPECT_TRUE(settings.switches.pacer_debt) << "DRIFT_FIX \"rwa,nodebt,\\xFF\" turned pacer debt off";

  // The readers a stream uses on its own say the same.
  EXPECT_FALSE(diag_probe::z_on());
  EXPECT_FALSE(diag_probe::r_on());
  DriftStream s = handle::build(1);
  auto g = s.state()->lock();
  EXPECT_FALSE(g->recv_auto);
  EXPECT_EQ(g->recv_window, 4194304u);
  EXPECT_TRUE(g->pacer.debt_mode);
}

}  // namespace
