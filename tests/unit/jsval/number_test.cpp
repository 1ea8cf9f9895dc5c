/*
 * Checks conversion between doubles and text in both directions, and the port check built on top
 * of it. Fixed tables pin the layout and the accepted spellings, while a random run compares the
 * printed digits with those found through printf and also reads each text back. NaN and negative
 * zero get checks of their own because == cannot verify them.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "jsval/number.hpp"
#include "jsval/string_number.hpp"

namespace jsval {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Number, ToTextLayout) {
  struct Case {
    double x;
    const char* text;
  };
  // Plain digits are used from 0.000001 up to but not including 1e21, and an exponent outside that
  // range. Rows on both sides of each edge pin this: 1e20 is written out in full, 1e21 is not, and
  // 1e-7 already has an exponent.
  const Case cases[] = {
      {123.456, "123.456"},
      {0.1, "0.1"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789012345680000.0, "123456789012345680000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.00000123, "0.00000123"},
      {123e-20, "1.23e-18"},
      {9007199254740992.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-0.0, "0"},
      {0.0, "0"},
      {-1.5, "-1.5"},
      {kNaN, "NaN"},
      {kInf, "Infinity"},
      {-kInf, "-Infinity"},
      {1.5e300, "1.5e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-7, "5e-7"},
      {12.5, "12.5"},
      {-1e21, "-1e+21"},
  };
  for (const auto& c : cases) EXPECT_EQ(number::to_js_string(c.x), c.text) << c.x;
}

// The digits must be the shortest that read back, and the nearest among those: the correctly
// rounded printf with the least precision that round-trips gives exactly those digits.
TEST(Number, ToTextIsShortestRoundTrip) {
  // The fixed seed makes a failure repeatable. Random bits, unlike random values from a range,
  // reach all sizes of double, including very small and very large ones.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    double x = std::bit_cast<double>(rng());
    if (!std::isfinite(x) || x == 0) continue;
    // Dropping the sign leaves only digits, a point and an exponent to compare.
    x = std::fabs(x);
    const std::string text = number::to_js_string(x);
    EXPECT_EQ(string_number::to_number(text), x) << text;
    char buf[64];
    std::string want;
    // Precision counts the digits after the point, so the last try, 16, gives 17 significant
    // digits. That is enough for any double to read back exactly, so buf holds a matching text
    // when the loop ends.
    for (int prec = 0; prec < 17; ++prec) {
      std::snprintf(buf, sizeof buf, "%.*e", prec, x);
      if (std::strtod(buf, nullptr) == x) break;
    }
    for (const char* p = buf; *p && *p != 'e'; ++p)
      if (*p != '.') want += *p;
    while (want.size() > 1 && want.back() == '0') want.pop_back();
    // Reduces the tested text to bare digits as well, since the two layouts differ. For 0.00123,
    // printf gives 1.23e-03 and want is 123; the tested text gives 000123 until its leading zeros
    // are removed. Trailing zeros go too, because 1200 and 1.2e+03 must both become 12.
    std::string got;
    for (char c : text.substr(0, text.find('e')))
      if (c != '.') got += c;
    got.erase(0, got.find_first_not_of('0'));
    while (got.size() > 1 && got.back() == '0') got.pop_back();
    EXPECT_EQ(got, want) << text;
  }
}

TEST(Number, TextToNumber) {
  struct Case {
    const char* text;
    double x;  // NaN expected when NaN
  };
  // Blank text is 0, and surrounding Unicode spaces and the byte order mark are ignored, but
  // U+0085 does not count as a space. Prefixes such as 0x take no sign. Digits and exponent must
  // be weighed together: 1e23 written out with e-330 is 1e-307, although 1e-330 alone would be
  // zero.
  const Case cases[] = {
      {"", 0},
      {"   \t\n", 0},
      {"\xEF\xBB\xBF" "42\xC2\xA0", 42},
      {"\xC2\x85" "42", kNaN},
      {"\xE2\x80\xA8" "7\xE3\x80\x80", 7},
      {"0x1F90", 8080},
      {"0X", kNaN},
      {"0xg", kNaN},
      {"0b101", 5},
      {"0B2", kNaN},
      {"0o17", 15},
      {"0o8", kNaN},
      {"+0x10", kNaN},
      {"-0x10", kNaN},
      {".5", 0.5},
      {"+.5", 0.5},
      {"5.", 5},
      {".", kNaN},
      {"+", kNaN},
      {"1e", kNaN},
      {"1e+", kNaN},
      {"e5", kNaN},
      {"1E+2", 100},
      {"007", 7},
      {"1.2.3", kNaN},
      {"1 2", kNaN},
      {"12px", kNaN},
      {"Infinity", kInf},
      {"+Infinity", kInf},
      {"-Infinity", -kInf},
      {"infinity", kNaN},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0},
      {"0.0000000000000000000000000001e-300", 0},
      {"100000000000000000000000e-330", 1e-307},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},
      {"0x20000000000001", 9007199254740992.0},
  };
  for (const auto& c : cases) {
    const double got = string_number::to_number(c.text);
    // NaN is unequal even to itself, so EXPECT_EQ would fail on a correct result.
    if (std::isnan(c.x))
      EXPECT_TRUE(std::isnan(got)) << c.text << " -> " << got;
    else
      EXPECT_EQ(got, c.x) << c.text;
  }
  // The table would accept either zero here, so the sign is checked separately.
  EXPECT_TRUE(std::signbit(string_number::to_number("-0")));
  EXPECT_TRUE(std::signbit(string_number::to_number("-1e-400")));
  EXPECT_EQ(string_number::trim("\xEF\xBB\xBF a b \xE2\x80\x8A"), "a b");
  EXPECT_EQ(string_number::trim("\xC2\x85x\xC2\x85"), "\xC2\x85x\xC2\x85");
  // A lone A0 byte is not a no-break space, which is C2 A0 in UTF-8, so nothing is trimmed.
  EXPECT_EQ(string_number::trim("\xFF \xA0"), "\xFF \xA0");
}

TEST(Number, PortCheck) {
  struct Case {
    Value v;
    int port;  // -1: error
    const char* printed;
  };
  // Both error kinds start with fixed text, so the rows hold only the part that depends on the
  // value.
  const std::string range = "RangeError [ERR_SOCKET_BAD_PORT]: Port should be >= 0 and < 65536. ";
  const std::string type =
      "TypeError: The \"options.port\" property must be one of type number or string. ";
  // Strings follow the number rules above, so "0x50" is port 80 and "1e3" is 1000. Blank strings
  // are the exception: they convert to 0 but are refused.
  const Case cases[] = {
      {0, 0, ""},
      {-0.0, 0, ""},
      {65535, 65535, ""},
      {" 8080 ", 8080, ""},
      {"0x50", 80, ""},
      {"80.0", 80, ""},
      {"1e3", 1000, ""},
      {"-0", 0, ""},
      {65536, -1, "Received type number (65536)."},
      {-1, -1, "Received type number (-1)."},
      {80.5, -1, "Received type number (80.5)."},
      {kNaN, -1, "Received type number (NaN)."},
      {kInf, -1, "Received type number (Infinity)."},
      {1e21, -1, "Received type number (1e+21)."},
      {"", -1, "Received type string ('')."},
      {"   ", -1, "Received type string ('   ')."},
      {"80a", -1, "Received type string ('80a')."},
      {" 65536", -1, "Received type string (' 65536')."},
      {Value(), -1, "Received null"},
      {true, -1, "Received type boolean (true)"},
      {false, -1, "Received type boolean (false)"},
      {Value::array(), -1, "Received an instance of Array"},
      {Value::object(), -1, "Received an instance of Object"},
  };
  for (const auto& c : cases) {
    const auto r = string_number::validate_port(c.v);
    if (c.port >= 0) {
      ASSERT_TRUE(r.has_value()) << value::to_json_string(c.v);
      EXPECT_EQ(*r, c.port);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << value::to_json_string(c.v);
    // A number or string that is no valid port is a RangeError; any other kind of value is a
    // TypeError.
    const bool is_type = c.v.is_null() || c.v.is_bool() || c.v.is_array() || c.v.is_object();
    EXPECT_EQ(r.error().to_string(), (is_type ? type : range) + c.printed);
    EXPECT_EQ(r.error().kind(), is_type ? JsError::Kind::TypeError : JsError::Kind::RangeError);
  }
}

}  // namespace
}  // namespace jsval
