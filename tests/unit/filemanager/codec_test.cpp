// Decoding of targets and forms, the number and path helpers of the download code, and the
// '/'-only path join, as tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "filemanager/codec.hpp"
#include "filemanager/codec/jspath.hpp"
#include "filemanager/codec/text.hpp"

namespace {

using namespace filemanager;

TEST(DecodeUriComponent, MalformedInputsAreRefused) {
  // The rows cover escapes cut short or without hex digits, continuation bytes with no lead byte,
  // lead bytes with no continuation, an overlong slash (C0 AF), a surrogate (ED A0 80) and a value
  // above U+10FFFF (F4 90 80 80). One bad escape refuses the whole input.
  for (const char* bad : {"%", "a%4", "%4g", "%zz", "%80", "%BF", "%F8%80%80%80", "%FF", "%C3a", "%C3", "%C3%41",
                          "%C0%AF", "%ED%A0%80", "%F4%90%80%80", "/%E0%A4%A"}) {
    EXPECT_FALSE(codec::decode_uri_component(bad).has_value()) << bad;
  }
}

// Unlike in forms, a plus sign stays a plus sign here.
TEST(DecodeUriComponent, ValidEscapesDecode) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain+text", "plain+text"},     {"%41%62", "Ab"},         {"%c3%a9", "\xC3\xA9"},
      {"%C3%A9", "\xC3\xA9"},           {"%E2%82%AC", "\xE2\x82\xAC"}, {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"/a%20b/%2e%2e/", "/a b/../"},
  };
  // The fallback text turns a refused input into an ordinary mismatch instead of an exception.
  for (const auto& c : cases) EXPECT_EQ(codec::decode_uri_component(c.in).value_or("<malformed>"), c.out) << c.in;
  // Kept out of the table because a C string would end at the NUL and compare as empty.
  EXPECT_EQ(codec::decode_uri_component("%00").value(), std::string(1, '\0'));
}

TEST(DecodeFormComponent, LenientWhereStrictFails) {
  // Bad escapes stay as written while good ones around them decode: "%41%zz" gives "A%zz". Escapes
  // that decode to bytes that are not UTF-8 give U+FFFD: C3 wants a continuation byte, 41 is none,
  // so the result is the replacement character and then "A".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a+b", "a b"},
      {"%2B", "+"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%C3%41", "\xEF\xBF\xBD" "A"},
      {"%41%", "A%"},
      {"%41%zz", "A%zz"},
      {"caf%C3%A9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(codec::decode_form_component(c.in), c.out) << c.in;
}

TEST(ParseForm, EntriesKeepFirstOccurrenceOrderAndCollectRepeats) {
  // Empty pieces between ampersands add nothing and the second "a" joins the first, which leaves
  // five entries: a, b, the empty key, c and name. A piece is split at its first equals sign only,
  // so c holds "d=e".
  const FormFields f = codec::parse_form("a=1&b&=x&c=d=e&&&a=2&name=a%2Fb");
  ASSERT_EQ(f.entries.size(), 5u);
  EXPECT_EQ(f.entries[0].key, "a");
  EXPECT_EQ(f.entries[0].values, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(f.find("b")->values, std::vector<std::string>{""});
  EXPECT_EQ(f.find("")->values, std::vector<std::string>{"x"});
  EXPECT_EQ(f.find("c")->values, std::vector<std::string>{"d=e"});
  EXPECT_EQ(f.find("name")->values, std::vector<std::string>{"a/b"});
  EXPECT_TRUE(codec::parse_form("").entries.empty());
  // Keys are case-sensitive, and a missing one gives a null pointer.
  EXPECT_EQ(f.find("A"), nullptr);
}

TEST(ParseForm, OnlyTheFirst1000PiecesAreRead) {
  // The keys run from k0 to k1000, so k1000 is the piece that is dropped. In the second input 1000
  // ampersands put 1000 empty pieces ahead of "late=1".
  std::string body;
  for (int i = 0; i < 1001; ++i) body += (i ? "&k" : "k") + std::to_string(i) + "=v";
  EXPECT_EQ(codec::parse_form(body).entries.size(), 1000u);
  // Empty pieces count too.
  EXPECT_EQ(codec::parse_form(std::string(999, '&') + "&late=1").entries.size(), 0u);
}

TEST(ParseInt, ScriptIntegerParsing) {
  EXPECT_EQ(codec::parse_int("42"), 42);
  EXPECT_EQ(codec::parse_int("  42abc"), 42);
  EXPECT_EQ(codec::parse_int("+7"), 7);
  // Parsing stops at the first character that is not a decimal digit, so only the 0 before the x
  // counts.
  EXPECT_EQ(codec::parse_int("0x10"), 0);
  EXPECT_EQ(codec::parse_int("12.9"), 12);
  EXPECT_EQ(codec::parse_int("1e3"), 1);
  EXPECT_EQ(codec::parse_int("\xC2\xA0" "12"), 12);
  // The result is a double: 2^53 + 1 has no exact value there and rounds to 2^53.
  EXPECT_EQ(codec::parse_int("9007199254740993"), 9007199254740992.0);
  EXPECT_TRUE(std::signbit(codec::parse_int("-0")));
  EXPECT_EQ(codec::parse_int(std::string(400, '9')), std::numeric_limits<double>::infinity());
  // A no-break space in front is skipped, as above, but a zero-width space is not, and a sign must
  // touch its digits.
  for (const char* nan : {"", "+", "-", "abc", "\xE2\x80\x8B" "12", " - 1"}) EXPECT_TRUE(std::isnan(codec::parse_int(nan))) << nan;
}

// Exponents begin at 1e21 and below 0.000001. Between those, the shortest digits that identify the
// value are padded with zeros, so 2^63 ends in 6000 and not in 5808.
TEST(NumberToString, ShortestDigitsInTheScriptForm) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{123, "123"},         {-1.5, "-1.5"},          {1e21, "1e+21"},
               {1e-7, "1e-7"},       {0.000001, "0.000001"}, {9223372036854775808.0, "9223372036854776000"},
               {0.5, "0.5"},         {-0.0, "0"},            {1.5e-7, "1.5e-7"},
               {-2e30, "-2e+30"},    {123456789012345680000.0, "123456789012345680000"},
               {std::numeric_limits<double>::quiet_NaN(), "NaN"},
               {std::numeric_limits<double>::infinity(), "Infinity"},
               {-std::numeric_limits<double>::infinity(), "-Infinity"}};
  for (const auto& c : cases) EXPECT_EQ(codec::number_to_string(c.in), c.out) << c.out;
  EXPECT_EQ(codec::out_of_range_error("x"), "RangeError [ERR_OUT_OF_RANGE]: The value of x");
  // The length includes the space after "of", since the name is appended directly.
  EXPECT_EQ(codec::kOutOfRangePrefix.size(), 44u);
}

TEST(PathPieces, BasenameAndExtname) {
  EXPECT_EQ(codec::basename("root/docs/a.txt"), "a.txt");
  EXPECT_EQ(codec::basename("root/docs/"), "docs");
  EXPECT_EQ(codec::basename("a.txt"), "a.txt");
  EXPECT_EQ(codec::basename("/"), "");
  EXPECT_EQ(codec::basename(""), "");
  // A backslash is an ordinary character, so the whole string is one name.
  EXPECT_EQ(codec::basename("C:\\dir\\a.txt"), "C:\\dir\\a.txt");
  // A dot that starts the name does not start an extension, so ".bashrc" has none.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a.txt", ".txt"}, {"archive.tar.gz", ".gz"}, {".bashrc", ""}, {"file.", "."},
               {"...", "."},      {"..", ""},                {"Makefile", ""}};
  for (const auto& c : cases) EXPECT_EQ(codec::extname(c.in), c.out) << c.in;
}

// A trailing slash survives normalizing. Surplus ".." steps vanish at the root but pile up in a
// relative path.
TEST(JsPath, NormalizeAndJoin) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},           {"/", "/"},         {"a/..", "."},         {"a/../", "./"},
               {"/..", "/"},        {"../a/../..", "../.."}, {"a//b/./c/", "a/b/c/"}, {"/a/../../b", "/b"}};
  for (const auto& c : cases) EXPECT_EQ(codec::jspath::normalize(c.in), c.out) << c.in;
  EXPECT_EQ(codec::jspath::join("C:\\files", "/docs/../x.txt"), "C:\\files/x.txt");
  EXPECT_EQ(codec::jspath::join("C:\\files", "/"), "C:\\files/");
  EXPECT_EQ(codec::jspath::join("C:\\data", "/a/../b/"), "C:\\data/b/");
  // "C:\data" counts as a single relative segment, so the ".." removes it and only "x" remains.
  EXPECT_EQ(codec::jspath::join("C:\\data", "/../x"), "x");
  EXPECT_EQ(codec::jspath::join("", ""), ".");
  EXPECT_EQ(codec::jspath::join("/srv", "", "a"), "/srv/a");
}

}  // namespace
