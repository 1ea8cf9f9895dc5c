#include <gtest/gtest.h>

#include "driftsock/native/stream/rtt.hpp"

namespace {

using driftsock::native::stream::rtt::Estimate;
namespace rtt = driftsock::native::stream::rtt;

struct RttCase {
  Estimate before;
  std::uint32_t sample;
  Estimate after;
};

TEST(Rtt, Samples) {
  const RttCase cases[] = {
      // First sample: srtt = s, rttvar = s / 2, the time-out raised to its floor.
      {{0, 0, 1000}, 100, {100, 50, 1000}},
      // An outlier beyond 5 s and beyond srtt + 5 rttvar is cut to that limit.
      {{100, 10, 1000}, 6000, {(7 * 100 + 150) / 8, (3 * 10 + 50) / 4, 1000}},
      // Up to 5 s a sample is used as it is.
      {{100, 10, 1000}, 4000, {(7 * 100 + 4000) / 8, (3 * 10 + 3900) / 4, 587 + 4 * 982}},
      // The first sample is capped at 30 s, and so is the time-out.
      {{0, 0, 1000}, 40000, {30000, 15000, 30000}},
      // A zero sample counts as 1 ms.
      {{0, 0, 1000}, 0, {1, 0, 1000}},
      // Smoothing rounds down.
      {{1000, 400, 2600}, 1400, {1050, 400, 2650}},
  };
  for (const auto& c : cases) {
    Estimate e = c.before;
    rtt::add_sample(e, c.sample);
    EXPECT_EQ(e.srtt_ms, c.after.srtt_ms) << c.sample;
    EXPECT_EQ(e.rttvar_ms, c.after.rttvar_ms) << c.sample;
    EXPECT_EQ(e.rto_ms, c.after.rto_ms) << c.sample;
  }
}

TEST(Rtt, ClampedSample) {
  EXPECT_EQ(rtt::clamp_sample({100, 10, 1000}, 6000), 150u);
  EXPECT_EQ(rtt::clamp_sample({100, 10, 1000}, 4000), 4000u);
  EXPECT_EQ(rtt::clamp_sample({0, 0, 1000}, 40000), 30000u);
  // A large estimate lets a long sample through, but never beyond 30 s.
  EXPECT_EQ(rtt::clamp_sample({20000, 8000, 30000}, 45000), 30000u);
  EXPECT_EQ(rtt::clamp_sample({4000000000u, 100000000u, 30000}, 4294967295u), 30000u);
}

}  // namespace
