/*
 * Covers the parsers that turn option strings into settings. A string is split at commas and each
 * piece is trimmed and matched whole; pieces a parser does not accept are skipped, so several
 * parsers can read the same string. A parser returns the value together with an optional notice,
 * and the tables check both, since a missing notice is how a silent default differs from an
 * explicit choice of the same value.
 */
#include "driftsock/native/stream/fix.hpp"

#include <gtest/gtest.h>

namespace {

using namespace driftsock::native::stream::fix;

TEST(Fix, PacerDebt) {
  auto off = parse_nodebt(" nodebt ");
  EXPECT_FALSE(off.value);
  EXPECT_EQ(off.notice, "DRIFT_FIX nodebt: pacer debt off, C floor of one packet per ms");
  auto on = parse_nodebt("");
  EXPECT_TRUE(on.value);
  EXPECT_EQ(on.notice, "Drift pacer debt on (default)");
  EXPECT_TRUE(on.debug);
  EXPECT_TRUE(parse_nodebt("NODEBT").value);  // tokens are case-sensitive
}

TEST(Fix, AutoWindowFactor) {
  struct Case {
    const char* value;
    std::optional<std::uint32_t> k;
  };
  // A bare rwa means 2 and one digit from 2 to 8 is accepted. The first valid piece wins:
  // "rwa,rwa5" gives 2, while "rwa9,rwa5" skips the out-of-range piece and gives 5. Signs, a
  // second digit and inner spaces void a piece.
  const Case cases[] = {
      {"", std::nullopt},      {"rwa", 2},          {"rwa2", 2},        {"rwa8", 8},
      {"rwa9", std::nullopt},  {"rwa1", std::nullopt}, {"rwa+3", std::nullopt}, {"rwa,rwa5", 2},
      {"rwa9,rwa5", 5},        {"rwa55", std::nullopt}, {",,rwa4 ,", 4},   {"rw a", std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = parse_rwa(c.value);
    EXPECT_EQ(p.value, c.k) << c.value;
    if (c.k)
      EXPECT_EQ(p.notice, "DRIFT_FIX rwa: receive window auto, k=" + std::to_string(*c.k));
    else
      EXPECT_FALSE(p.notice) << c.value;
  }
}

TEST(Fix, NumericTokens) {
  struct Case {
    Parsed<std::uint32_t> (*parse)(std::string_view);
    const char* value;
    std::uint32_t expect;
    const char* notice;  // null: silent default
  };
  // Upper limits are inclusive: 65536 for rwc, 4096 for rwt and 8 for rwg. Beyond them the
  // defaults 8192, 0 and 4 apply. A lone 0 is a valid setting, but a leading zero is not, so
  // "rwc08,rwc12" yields 12. For rwt both "rwt0" and the rejected "rwt4097" give 0, and only the
  // notice separates them.
  const Case cases[] = {
      {parse_rwc, "rwc65536", 65536,
       "DRIFT_FIX rwc65536: the gate limit is at least 65536 KiB divided by the budget holders"},
      {parse_rwc, "rwc65537", 8192, nullptr},
      {parse_rwc, "rwc08", 8192, nullptr},
      {parse_rwc, "rwc0", 0, "DRIFT_FIX rwc0: the gate has no crowd rule"},
      {parse_rwc, "rwc99999999999", 8192, nullptr},
      {parse_rwc, "rwc08,rwc12", 12, "DRIFT_FIX rwc12: the gate limit is at least 12 KiB divided by the budget holders"},
      {parse_rwt, "rwt4096", 4096, "DRIFT_FIX rwt4096: the gate is free for a reader that takes 4096 KiB in 4 s"},
      {parse_rwt, "rwt4097", 0, nullptr},
      {parse_rwt, "rwt+5", 0, nullptr},
      {parse_rwt, "rwt0", 0, "DRIFT_FIX rwt0: the gate has no fast-reader threshold"},
      {parse_rwg, "rwg8", 8, "DRIFT_FIX rwg8: growth by pressure is limited to 8 s of reader rate"},
      {parse_rwg, "rwg9", 4, nullptr},
      {parse_rwg, "rwg12", 4, nullptr},
      {parse_rwg, "rwg0", 0, "DRIFT_FIX rwg0: growth by pressure has no gate"},
      {parse_rwg, "", 4, nullptr},
  };
  for (const Case& c : cases) {
    auto p = c.parse(c.value);
    EXPECT_EQ(p.value, c.expect) << c.value;
    if (c.notice)
      EXPECT_EQ(p.notice, std::string(c.notice)) << c.value;
    else
      EXPECT_FALSE(p.notice) << c.value;
  }
  // The unknown piece x does not stop the search, and the space before rwp is trimmed.
  auto rwp = parse_rwp("x, rwp");
  EXPECT_TRUE(rwp.value);
  EXPECT_EQ(rwp.notice, "DRIFT_FIX rwp: receive window grows by pressure");
}

TEST(Fix, MixedPiecesDecideIndependently) {
  // One string feeds three parsers: each picks out its own token, and the absent rwp stays off.
  const char* v = " rwc0 , rwa4 ";
  EXPECT_EQ(parse_rwc(v).value, 0u);
  EXPECT_EQ(parse_rwa(v).value, 4u);
  EXPECT_FALSE(parse_rwp(v).value);
}

TEST(Fix, ReceiveBudget) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::uint64_t> limit;
  };
  // The value is in KiB and the limit in bytes: 512 * 1024 = 524288. One leading plus is allowed
  // here, unlike in the numeric tokens above. Zero gives no limit at all, not a limit of zero. A
  // number that fits 64 bits but overflows when multiplied saturates to UINT64_MAX, whereas one
  // too large to parse is dropped.
  const Case cases[] = {
      {"+512", 524288},
      {" 64 ", 65536},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"1k", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"18014398509481984", UINT64_MAX},    // 2^54 KiB overflows
      {"18014398509481983", 18014398509481983ull * 1024},
      {"99999999999999999999", std::nullopt},  // beyond 64 bits
  };
  for (const Case& c : cases) EXPECT_EQ(parse_budget_kib(c.value), c.limit) << (c.value ? *c.value : "<unset>");
}

TEST(Fix, DiagFlags) {
  struct Case {
    const char* value;
    bool z, r;
  };
  // Flags are whole pieces too, so "zr" sets neither of them.
  const Case cases[] = {{" z , r ", true, true}, {"zr", false, false}, {"Z", false, false}, {"r", false, true},
                        {"", false, false}};
  for (const Case& c : cases) {
    auto f = parse_drift_diag(c.value);
    EXPECT_EQ(f.z, c.z) << c.value;
    EXPECT_EQ(f.r, c.r) << c.value;
  }
}

}  // namespace
