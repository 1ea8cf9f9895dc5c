/*
 * Checks the logging layer at two levels. Filter parsing and timestamp formatting are called as
 * plain functions, while the output tests drive the event macros through process-wide state, set
 * up either from PONDRAKE_LOG and NO_COLOR or by installing a filter with a writer callback. That
 * state outlives a test, so the output tests share a fixture that clears it and both variables
 * afterwards. Their expectations cover the text written and whether the macro arguments were
 * evaluated.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "diag/diag.hpp"

namespace {

using diag::Level;

// A target gets the level of the longest directive that prefixes it. With
// "warn,drift=trace,drift::rx=error", drift::rx matches both directives and the longer one gives
// Error, drift::tx matches just drift and gives Trace, and server falls back to the bare warn.
TEST(DiagFilter, ParsesDirectivesAndPicksTheLongestPrefix) {
  struct Case {
    const char* text;
    const char* target;
    Level want;
  } cases[] = {
      {"info", "anything", Level::Info},
      {"drift::demux=debug", "drift::demux", Level::Debug},
      {"drift::demux=debug", "drift::demuxer", Level::Debug},  // a plain text prefix
      {"drift::demux=debug", "drift::rx", Level::Off},         // no default level: off
      {"warn,drift=trace,drift::rx=error", "drift::rx", Level::Error},
      {"warn,drift=trace,drift::rx=error", "drift::tx", Level::Trace},
      {"warn,drift=trace,drift::rx=error", "server", Level::Warn},
      {"drift::rx=error,drift=trace", "drift::rx::x", Level::Error},  // order does not matter
      {"drift=info,drift=debug", "drift", Level::Debug},              // the later one wins
      {"drift", "drift::tx", Level::Trace},                           // bare target: all of it
      {"drift=", "drift", Level::Trace},
      {"DEBUG", "x", Level::Debug},
      {"3", "x", Level::Info},
      {"info,drift=off", "drift::tx", Level::Off},
      {" info , ,drift=debug ", "drift", Level::Debug},  // blanks around a directive
      {"pondrake_lan::prober=trace", "pondrake_lan::prober", Level::Trace},
      {"[span]=debug", "x", Level::Off},                // spans: valid, never match here
      {"a[span{f=1}]=debug,info", "a", Level::Info},
      {"", "x", Level::Off},
  };
  for (const auto& c : cases) {
    auto f = diag::Filter::parse(c.text);
    ASSERT_TRUE(f.has_value()) << c.text;
    EXPECT_EQ(f->level_for(c.target), c.want) << c.text << " / " << c.target;
  }
  // One malformed directive rejects the whole text: "a=info,,b=verbose" fails on verbose, since an
  // empty piece between commas is accepted above. Blanks may surround a directive but not its
  // equals sign.
  for (const char* bad : {"info,drift=loud", "drift=6", "a b=info", "=info", "a=b=c", "a[x", "a[x]y=info",
                          "drift/x=info", "a=info,,b=verbose", "drift = debug"})
    EXPECT_FALSE(diag::Filter::parse(bad).has_value()) << bad;
}

class DiagOutput : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("PONDRAKE_LOG");
    ::unsetenv("NO_COLOR");
    diag::reset();
  }
  // Sets up from the environment like the program does, emits two events, returns stderr.
  static std::string emit_with(const char* filter, const char* no_color) {
    // Null removes the variable and "" sets it to empty; the two are separate cases for both
    // variables.
    if (filter) ::setenv("PONDRAKE_LOG", filter, 1); else ::unsetenv("PONDRAKE_LOG");
    if (no_color) ::setenv("NO_COLOR", no_color, 1); else ::unsetenv("NO_COLOR");
    // Called repeatedly within one test with no reset between, so a new initialisation must
    // replace the previous filter and colour choice. It runs before the capture starts, which
    // keeps its own output out of the result.
    diag::init_from_env();
    testing::internal::CaptureStderr();
    DIAG_DEBUG("drift::demux", "packet for unknown stream", diag::f("id", 7));
    DIAG_ERROR("server", "server: refused");
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(DiagOutput, EnvironmentDecidesWhatIsWritten) {
  EXPECT_EQ(emit_with(nullptr, nullptr), "");          // unset: nothing, not even errors
  EXPECT_EQ(emit_with("", nullptr), "");               // empty: nothing
  EXPECT_EQ(emit_with("info,drift=yes", nullptr), ""); // one bad directive: nothing at all
  EXPECT_EQ(emit_with("drift=\xff", nullptr), "");     // not UTF-8: nothing

  const std::string coloured = emit_with("drift::demux=debug", nullptr);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("packet for unknown stream"), std::string::npos);
  EXPECT_EQ(coloured.find("server: refused"), std::string::npos);
  EXPECT_NE(emit_with("drift::demux=debug", "").find("\x1b["), std::string::npos);  // empty NO_COLOR

  const std::string plain = emit_with("drift::demux=debug,server=error", "1");
  // regex_match must consume the whole text, so an extra line, a leftover colour sequence or a
  // missing final newline fails. The line breaks inside the raw string are part of the pattern.
  static const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG drift::demux: packet for unknown stream id=7
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR server: server: refused
)");
  EXPECT_TRUE(std::regex_match(plain, line)) << plain;
}

TEST_F(DiagOutput, OutsideTextCannotBreakOrForgeALine) {
  std::string lines;
  diag::install(diag::Filter::parse("info"),
                diag::Options{.colour = false, .writer = [&](std::string_view l) { lines.append(l); }});
  // The newline and escape character are made visible in both places, but the quote and backslash
  // are escaped just in the field value, where a bare quote would end the quoted string early.
  const std::string evil = "a\nb\x1b[31m\"c\\";
  DIAG_INFO("peer", evil, diag::f("name", evil), diag::f("n", 1.5));
  EXPECT_NE(lines.find(R"( INFO peer: a\nb\x1b[31m"c\ name="a\nb\x1b[31m\"c\\" n=1.5)" "\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

TEST_F(DiagOutput, DisabledEventsEvaluateNothing) {
  int evaluated = 0;
  auto costly = [&] { return ++evaluated; };
  diag::install(diag::Filter::parse("server=warn"), diag::Options{.colour = false, .writer = [](std::string_view) {}});
  DIAG_DEBUG("server", "x", diag::f("v", costly()));  // level off for this target
  DIAG_TRACE("other", "x", diag::f("v", costly()));   // above every directive
  // Removes the filter, so the next event meets the uninstalled state, where even an error must
  // not evaluate its arguments.
  diag::reset();
  DIAG_ERROR("server", "x", diag::f("v", costly()));  // nothing installed
  EXPECT_EQ(evaluated, 0);
  diag::install(diag::Filter::parse("server=warn"), diag::Options{.colour = false, .writer = [](std::string_view) {}});
  // The counterpart that proves the counter works: an enabled event evaluates its argument exactly
  // once.
  DIAG_WARN("server", "x", diag::f("v", costly()));
  EXPECT_EQ(evaluated, 1);
}

TEST(DiagTime, UtcTimestamps) {
  EXPECT_EQ(diag::utc_timestamp(0, 6), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(diag::utc_timestamp(-5, 3), "1970-01-01T00:00:00.000Z");
  // Fractions are cut, not rounded: 500999 microseconds at three digits give .500. Negative times,
  // as above, clamp to the epoch.
  EXPECT_EQ(diag::utc_timestamp(1772366400500999, 3), "2026-03-01T12:00:00.500Z");
  // The last microsecond of a leap day: midnight plus one day less 1 µs must not spill into March.
  EXPECT_EQ(diag::utc_timestamp(951782400000000 + 86399999999, 6), "2000-02-29T23:59:59.999999Z");
}

}  // namespace
