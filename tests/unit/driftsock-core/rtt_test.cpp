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
  // Round trips in microseconds, the time-out in milliseconds.
  const RttCase cases[] = {
      // First sample: srtt = s, rttvar = s / 2, the time-out raised to its floor.
      {{0, 0, 1000}, 100'000, {100'000, 50'000, 1000}},
      // A loopback round trip keeps its microseconds.
      {{0, 0, 1000}, 37, {37, 18, 1000}},
      {{40, 10, 1000}, 24, {(7 * 40 + 24) / 8, (3 * 10 + 16) / 4, 1000}},
      // An outlier beyond 5 s and beyond srtt + 5 rttvar is cut to that limit.
      {{100'000, 10'000, 1000}, 6'000'000, {(7 * 100'000 + 150'000) / 8, (3 * 10'000 + 50'000) / 4, 1000}},
      // Up to 5 s a sample is used as it is; the time-out is rounded up to whole milliseconds
      // (587500 + 4 x 982500 us).
      {{100'000, 10'000, 1000}, 4'000'000, {587'500, 982'500, 4518}},
      // The first sample is capped at 30 s, and so is the time-out.
      {{0, 0, 1000}, 40'000'000, {30'000'000, 15'000'000, 30000}},
      // A zero sample counts as 1 us.
      {{0, 0, 1000}, 0, {1, 0, 1000}},
      // Smoothing rounds down.
      {{1'000'000, 400'000, 2600}, 1'400'000, {1'050'000, 400'000, 2650}},
      {{1000, 3, 1000}, 1001, {1000, 2, 1000}},
  };
  for (const auto& c : cases) {
    Estimate e = c.before;
    rtt::add_sample(e, c.sample);
    EXPECT_EQ(e.srtt_us, c.after.srtt_us) << c.sample;
    EXPECT_EQ(e.rttvar_us, c.after.rttvar_us) << c.sample;
    EXPECT_EQ(e.rto_ms, c.after.rto_ms) << c.sample;
  }
}

TEST(Rtt, ClampedSample) {
  EXPECT_EQ(rtt::clamp_sample({100'000, 10'000, 1000}, 6'000'000), 150'000u);
  EXPECT_EQ(rtt::clamp_sample({100'000, 10'000, 1000}, 4'000'000), 4'000'000u);
  EXPECT_EQ(rtt::clamp_sample({0, 0, 1000}, 40'000'000), 30'000'000u);
  // Only a sample above 5 s can be an outlier, however small the estimate.
  EXPECT_EQ(rtt::clamp_sample({30, 5, 1000}, 5'000'000), 5'000'000u);
  // A large estimate lets a long sample through, but never beyond 30 s.
  EXPECT_EQ(rtt::clamp_sample({20'000'000, 8'000'000, 30000}, 45'000'000), 30'000'000u);
  EXPECT_EQ(rtt::clamp_sample({4000000000u, 100000000u, 30000}, 4294967295u), 30'000'000u);
}

}  // namespace
