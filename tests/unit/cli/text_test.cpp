#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/text.hpp"

namespace {

TEST(Text, Utf8Validity) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain", true},
      {"\u00e9\u20ac\U0001F600", true},
      {"\xEF\xBF\xBD", true},          // a genuine U+FFFD
      {"\xff", false},
      {"\xC0\xAF", false},             // overlong '/'
      {"\xE0\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},         // a surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xE2\x82", false},             // cut short
      {"ok\x80", false},               // stray continuation byte
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cli::text::is_valid_utf8(in), want) << in;
}

TEST(Text, TrimUnicodeWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a b  ", "a b"},
      {"\u0085\u00a0\u2000x\u200a\u3000", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"\ufeffx", "\ufeffx"},  // nor is the byte-order mark
      {" \t\r\n", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cli::text::trim_unicode(in), want) << in;
}

}  // namespace
