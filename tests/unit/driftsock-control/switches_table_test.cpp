// DRIFT_FIX and DRIFT_DIAG, token by token: every value with its confirmation, the tokens that
// are skipped, and texts that hold nothing the transport knows.
#include <gtest/gtest.h>

#include "driftsock/native/stream/switches.hpp"

namespace driftsock::native::stream::fix {

// Readable values in failure messages.
void PrintTo(const TransportSwitches& v, std::ostream* os) {
  *os << "{debt " << v.pacer_debt << ", rwa " << ::testing::PrintToString(v.auto_window) << ", rwp "
      << v.pressure_growth << ", rwc " << v.rwc_kib << ", rwt " << v.rwt_kib << ", rwg " << v.rwg_s << ", z "
      << v.send_diag << ", r " << v.recv_diag << "}";
}
// gtest finds PrintTo through argument-dependent lookup, so these overloads have to stand in the
// namespace of the types they print. The flag comes out as a word and the text in quotes, which
// makes a wrong level or a stray space visible in a failed comparison.
void PrintTo(const SwitchNotice& n, std::ostream* os) { *os << (n.debug ? "debug " : "info ") << '"' << n.text << '"'; }

}  // namespace driftsock::native::stream::fix

namespace {

using namespace driftsock::native::stream::fix;

// Leads the expected notices of each row whose debt stays on; only the row where nodebt takes
// effect replaces it.
const SwitchNotice kDebtDefault{true, "Drift pacer debt on (default)"};

SwitchNotice info(std::string text) { return SwitchNotice{false, std::move(text)}; }

// Each row is one DRIFT_FIX text with the full result it must give. For a repeated switch the
// first valid token wins: "rwa,rwa5" gives 2, while "rwa9,rwa+3,rwa5" gives 5 because the first
// two are skipped. Numbers are plain decimal without sign or leading zero, up to 8 for rwa and rwg
// and 65536 for rwc.
TEST(TransportSwitches, DriftFixTokens) {
  struct Case {
    const char* fix;
    // Compared as a whole, so a token that also changes another switch fails its row.
    TransportSwitches expect;
    // Order counts. The notices follow a fixed sequence, not the order of the tokens:
    // "rwg0,rwa,rwp" is confirmed as rwa, rwp, rwg0. The rwt0 row expects default values and still
    // a notice, so a valid token is confirmed even when it changes nothing.
    std::vector<SwitchNotice> notices;
  };
  // Starts from the default switches and applies the row's edits, so a row names only what differs
  // from them.
  auto with = [](auto f) {
    TransportSwitches v;
    f(v);
    return v;
  };
  const Case cases[] = {
      {"", {}, {kDebtDefault}},
      {"nodebt", with([](auto& v) { v.pacer_debt = false; }),
       {info("DRIFT_FIX nodebt: pacer debt off, C floor of one packet per ms")}},
      {"rwa", with([](auto& v) { v.auto_window = 2; }), {kDebtDefault, info("DRIFT_FIX rwa: receive window auto, k=2")}},
      {"rwa8", with([](auto& v) { v.auto_window = 8; }), {kDebtDefault, info("DRIFT_FIX rwa: receive window auto, k=8")}},
      {"rwa,rwa5", with([](auto& v) { v.auto_window = 2; }),
       {kDebtDefault, info("DRIFT_FIX rwa: receive window auto, k=2")}},
      {"rwa9,rwa+3,rwa5", with([](auto& v) { v.auto_window = 5; }),
       {kDebtDefault, info("DRIFT_FIX rwa: receive window auto, k=5")}},
      {"rwp", with([](auto& v) { v.pressure_growth = true; }),
       {kDebtDefault, info("DRIFT_FIX rwp: receive window grows by pressure")}},
      {"rwc65536", with([](auto& v) { v.rwc_kib = 65536; }),
       {kDebtDefault, info("DRIFT_FIX rwc65536: the gate limit is at least 65536 KiB divided by the budget holders")}},
      {"rwc65537,rwc08", {}, {kDebtDefault}},
      {"rwc0", with([](auto& v) { v.rwc_kib = 0; }), {kDebtDefault, info("DRIFT_FIX rwc0: the gate has no crowd rule")}},
      {"rwt1", with([](auto& v) { v.rwt_kib = 1; }),
       {kDebtDefault, info("DRIFT_FIX rwt1: the gate is free for a reader that takes 1 KiB in 4 s")}},
      {"rwt+5,rwt4097", {}, {kDebtDefault}},
      {"rwt0", {}, {kDebtDefault, info("DRIFT_FIX rwt0: the gate has no fast-reader threshold")}},
      {"rwg8", with([](auto& v) { v.rwg_s = 8; }),
       {kDebtDefault, info("DRIFT_FIX rwg8: growth by pressure is limited to 8 s of reader rate")}},
      {"rwg9,rwg12", {}, {kDebtDefault}},
      {"rwg0,rwa,rwp", with([](auto& v) { v.rwg_s = 0, v.auto_window = 2, v.pressure_growth = true; }),
       {kDebtDefault, info("DRIFT_FIX rwa: receive window auto, k=2"),
        info("DRIFT_FIX rwp: receive window grows by pressure"), info("DRIFT_FIX rwg0: growth by pressure has no gate")}},
      {" rwc0 , rwa4 ", with([](auto& v) { v.rwc_kib = 0, v.auto_window = 4; }),
       {kDebtDefault, info("DRIFT_FIX rwa: receive window auto, k=4"), info("DRIFT_FIX rwc0: the gate has no crowd rule")}},
      // Nothing the transport knows: every value keeps its default without a word.
      {"foo,NODEBT,nodebt2,rwa 3,rw,RWA,,rwc-1,rwt 5,rwg", {}, {kDebtDefault}},
      // A value that is not UTF-8 text counts as empty as a whole, its valid pieces too.
      {"rwa,\xff", {}, {kDebtDefault}},
      {"nodebt,rwc0,\xc0\xaf", {}, {kDebtDefault}},  // an overlong form
      {"\xed\xa0\x80,rwp", {}, {kDebtDefault}},      // a surrogate
      {"rwa4,\xe2\x82", {}, {kDebtDefault}},          // cut short
      {"rwa4,caf\xc3\xa9", with([](auto& v) { v.auto_window = 4; }),
       {kDebtDefault, info("DRIFT_FIX rwa: receive window auto, k=4")}},
  };
  for (const Case& c : cases) {
    SwitchReading r = read_switches(c.fix, "");
    // Wrapped in std::string so that gtest prints the text with unprintable bytes escaped, and no
    // pointer value. EXPECT rather than ASSERT lets the remaining rows run after a failure.
    EXPECT_EQ(r.values, c.expect) << ::testing::PrintToString(std::string(c.fix));
    EXPECT_EQ(r.notices, c.notices) << ::testing::PrintToString(std::string(c.fix));
  }
}

// Tokens are split at commas only, trimmed, and then matched whole and case-sensitively. So "rz, z
// r" yields "rz" and "z r", and neither turns anything on.
TEST(TransportSwitches, DriftDiagTokens) {
  struct Case {
    const char* diag;
    bool send, recv;
  };
  // The bytes f4 90 80 80 would encode a code point above U+10FFFF, which UTF-8 does not allow, so
  // the valid r and z before them are dropped too.
  const Case cases[] = {
      {" z , r ", true, true}, {"zr", false, false}, {"z,x", true, false}, {"r", false, true},
      {"Z,R", false, false},   {"", false, false},   {",z,", true, false}, {"rz, z r", false, false},
      // Not UTF-8 text: empty as a whole. Other text is still read.
      {"z,\xff", false, false}, {"r,z,\xf4\x90\x80\x80", false, false}, {"z,\xc3\xa9", true, false},
  };
  for (const Case& c : cases) {
    SwitchReading r = read_switches("", c.diag);
    EXPECT_EQ(r.values.send_diag, c.send) << ::testing::PrintToString(std::string(c.diag));
    EXPECT_EQ(r.values.recv_diag, c.recv) << ::testing::PrintToString(std::string(c.diag));
    EXPECT_EQ(r.notices, std::vector<SwitchNotice>{kDebtDefault});  // DRIFT_DIAG confirms nothing
  }
}

}  // namespace
