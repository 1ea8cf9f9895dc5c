/*
 * Feeds JSON texts to the parser and checks both the values it builds and the exact wording of its
 * errors. The two broad tables go through outcome, which turns either result into one string, so a
 * row needs only an input and an expected text. Tests for details that string would hide or bury
 * (the sign of zero, infinities, the quoted context, key order) call the parser directly. The
 * tests share no state and can run in any order.
 */
#include "jsval/json_parse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace jsval {
namespace {

// Folds both results of a parse into one comparable string. The kind check sits here so that each
// refused row also proves its error is a SyntaxError. Values pass through the JSON writer, which
// loses some detail: 1e400 comes back as "= null" and -0 as 0, so NumbersAndSpecialValues looks at
// those numbers themselves.
std::string outcome(std::string_view text) {
  const auto r = json_parse::parse(text);
  if (!r) {
    EXPECT_EQ(r.error().kind(), JsError::Kind::SyntaxError);
    return r.error().message();
  }
  // The "= " prefix keeps a value from being mistaken for an error message.
  return "= " + value::to_json_string(*r);
}

TEST(JsonParse, AcceptedAndRefusedTexts) {
  struct Case {
    std::string input;
    std::string result;  // "= <json>" for a value, otherwise the SyntaxError message
  };
  const Case cases[] = {
      // Values.
      {"null", "= null"},
      {" \t\r\n[true , false,null ]\n", "= [true,false,null]"},
      {R"({"a":1,"a":2,"b":3})", R"(= {"a":2,"b":3})"},
      {R"({"x":{"y":[{}]},"z":[]})", R"(= {"x":{"y":[{}]},"z":[]})"},
      {R"("\ud83d\ude00")", "= \"\xF0\x9F\x98\x80\""},
      {R"("\ud83d")", "= \"\xEF\xBF\xBD\""},
      {R"("\ude00\ud83d")", "= \"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {R"("\ud83dx\ude00")", "= \"\xEF\xBF\xBDx\xEF\xBF\xBD\""},
      {"\"\\ud83d\xF0\x9F\x98\x80\"", "= \"\xEF\xBF\xBD\xF0\x9F\x98\x80\""},
      {R"("\u00e9\u00C9")", "= \"\xC3\xA9\xC3\x89\""},
      {R"("\"\/\\\b\f\n\r\t\u0000")", R"(= "\"/\\\b\f\n\r\t\u0000")"},
      {"\"\x7F\xC3\xA9\xE2\x80\xA8\"", "= \"\x7F\xC3\xA9\xE2\x80\xA8\""},
      {"1e400", "= null"},
      {"[-0, 0.5, -12.5e-1, 1E2, 123456789012345678901234567890]",
       "= [0,0.5,-1.25,100,1.2345678901234568e+29]"},
      // Unexpected end.
      {"", "Unexpected end of JSON input"},
      {" \n\t", "Unexpected end of JSON input"},
      {"[", "Unexpected end of JSON input"},
      {"[1,", "Unexpected end of JSON input"},
      {"{\"a\":", "Unexpected end of JSON input"},
      {"tru", "Unexpected end of JSON input"},
      // Numbers.
      {"01", "Unexpected number in JSON at position 1 (line 1 column 2)"},
      {"-", "No number after minus sign in JSON at position 1 (line 1 column 2)"},
      {"-Infinity", "No number after minus sign in JSON at position 1 (line 1 column 2)"},
      {"1.", "Unterminated fractional number in JSON at position 2 (line 1 column 3)"},
      {"1.e5", "Unterminated fractional number in JSON at position 2 (line 1 column 3)"},
      {"1e+", "Exponent part is missing a number in JSON at position 3 (line 1 column 4)"},
      {"1ex", "Exponent part is missing a number in JSON at position 2 (line 1 column 3)"},
      {"1 2", "Unexpected non-whitespace character after JSON at position 2 (line 1 column 3)"},
      {"nul1", "Unexpected number in JSON at position 3 (line 1 column 4)"},
      {"nul\"", "Unexpected string in JSON at position 3 (line 1 column 4)"},
      {"nullx", "Unexpected non-whitespace character after JSON at position 4 (line 1 column 5)"},
      // Unexpected tokens.
      {"[1,]", "Unexpected token ']', \"[1,]\" is not valid JSON"},
      {"NaN", "\"NaN\" is not valid JSON"},
      {"Infinity", "\"Infinity\" is not valid JSON"},
      {"undefined", "\"undefined\" is not valid JSON"},
      {" NaN", "Unexpected token 'N', \" NaN\" is not valid JSON"},
      {"trux", "Unexpected token 'x', \"trux\" is not valid JSON"},
      {"\xEF\xBB\xBF{}", "Unexpected token '\xEF\xBB\xBF', \"\xEF\xBB\xBF{}\" is not valid JSON"},
      {"\xF0\x9F\x98\x80", "Unexpected token '\xEF\xBF\xBD', \"\xF0\x9F\x98\x80\" is not valid JSON"},
      {"'a'", "Unexpected token ''', \"'a'\" is not valid JSON"},
      // Lines and columns.
      {"[1,\n2 x]", "Expected ',' or ']' after array element in JSON at position 6 (line 2 column 3)"},
      {"[1,\r\n2 x]",
       "Expected ',' or ']' after array element in JSON at position 7 (line 2 column 3)"},
      {"[1,\r2 x]", "Expected ',' or ']' after array element in JSON at position 6 (line 2 column 3)"},
      {"\n\r\n\r[x", "Unexpected token 'x', \"\n\r\n\r[x\" is not valid JSON"},
      {"\n\r\n\r[1 x", "Expected ',' or ']' after array element in JSON at position 7 (line 4 column 4)"},
      {"[1\r", "Expected ',' or ']' after array element in JSON at position 3 (line 2 column 1)"},
      // Strings.
      {"\"\\x\"", "Bad escaped character in JSON at position 2 (line 1 column 3)"},
      {"\"ab", "Unterminated string in JSON at position 3 (line 1 column 4)"},
      {"\"ab\\", "Unterminated string in JSON at position 4 (line 1 column 5)"},
      {"\"a\nb\"", "Bad control character in string literal in JSON at position 2 (line 1 column 3)"},
      {"\"\\u12x4\"", "Bad Unicode escape in JSON at position 5 (line 1 column 6)"},
      {"\"\\u12", "Bad Unicode escape in JSON at position 5 (line 1 column 6)"},
      {"\"\\\xC3\xA9\"", "Bad escaped character in JSON at position 2 (line 1 column 3)"},
      // Objects.
      {"{1:2}", "Expected property name or '}' in JSON at position 1 (line 1 column 2)"},
      {"{", "Expected property name or '}' in JSON at position 1 (line 1 column 2)"},
      {"{\"a\":1,}", "Expected double-quoted property name in JSON at position 7 (line 1 column 8)"},
      {"{\"a\":1, ", "Expected double-quoted property name in JSON at position 8 (line 1 column 9)"},
      {"{\"a\" 1}", "Expected ':' after property name in JSON at position 5 (line 1 column 6)"},
      {"{\"a\"", "Expected ':' after property name in JSON at position 4 (line 1 column 5)"},
      {"{\"a\":1 \"b\":2}",
       "Expected ',' or '}' after property value in JSON at position 7 (line 1 column 8)"},
      {"{\"a\":1", "Expected ',' or '}' after property value in JSON at position 6 (line 1 column 7)"},
      // Positions count UTF-16 units: the emoji before the error counts 2, each é 1.
      {"[\"\xF0\x9F\x98\x80\xC3\xA9\" x]",
       "Expected ',' or ']' after array element in JSON at position 7 (line 1 column 8)"},
  };
  // Many rows expect nearly the same message, so the input is printed to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.result) << "input: " << c.input;
}

// Long texts are quoted only around the bad token: up to 10 UTF-16 units before it, then the token
// and up to 9 units after it, with dots on each side that was cut. A text of 20 units is still
// quoted whole, even with the token at its very end, as the row with 19 spaces shows. One more
// space makes 21 units, and the window then starts 10 units before the token.
TEST(JsonParse, ContextWindowOfLongTexts) {
  struct Case {
    std::string input;
    std::string context;
  };
  const Case cases[] = {
      // 30 units, bad token at 15: units 5 to 24 with dots on both sides.
      {"[\"abcdefghijk\",xABCDEFGHIJKLMN", "...\"defghijk\",xABCDEFGHI\"..."},
      {std::string(20, ' ') + "x", "...\"          x\""},
      {"x" + std::string(20, ' '), "\"x         \"..."},
      {std::string(10, ' ') + "x" + std::string(10, ' '), "\"          x         \"..."},
      {std::string(10, ' ') + "x" + std::string(9, ' '), "\"          x         \""},
      {std::string(11, ' ') + "x" + std::string(10, ' '), "...\"          x         \"..."},
      {std::string(19, ' ') + "x", "\"" + std::string(19, ' ') + "x\""},
      // The window cuts a surrogate pair: the half left over shows as U+FFFD.
      {std::string(12, ' ') + "x" + std::string(8, ' ') + "\xF0\x9F\x98\x80zz",
       "...\"" + std::string(10, ' ') + "x" + std::string(8, ' ') + "\xEF\xBF\xBD\"..."},
      {"[\"\xF0\x9F\x98\x80\"," + std::string(7, ' ') + "x" + std::string(12, ' '),
       "...\"\xEF\xBF\xBD\"," + std::string(7, ' ') + "x" + std::string(9, ' ') + "\"..."},
  };
  for (const auto& c : cases) {
    const auto r = json_parse::parse(c.input);
    // This has to stop the test, because error() may not be read from a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.input;
    const std::string& msg = r.error().message();
    // The message reads: Unexpected token 'x', then the context. The first match of quote, comma
    // and space therefore closes the token, and skipping those 3 characters leaves the context
    // with its dots and quotes. The bad token is x in each row, so it cannot cause an earlier
    // match.
    const auto comma = msg.find("', ");
    ASSERT_NE(comma, std::string::npos) << msg;
    EXPECT_EQ(msg.substr(comma + 3), c.context + " is not valid JSON") << "input: " << c.input;
  }
}

TEST(JsonParse, NumbersAndSpecialValues) {
  const auto neg_zero = json_parse::parse("-0");
  ASSERT_TRUE(neg_zero);
  // -0 == 0 holds for doubles, so only the sign bit can tell them apart.
  EXPECT_TRUE(std::signbit(neg_zero->as_number()));
  EXPECT_EQ(json_parse::parse("1e400")->as_number(), HUGE_VAL);
  EXPECT_EQ(json_parse::parse("-1e400")->as_number(), -HUGE_VAL);
  EXPECT_TRUE(std::signbit(json_parse::parse("-1e-400")->as_number()));
  EXPECT_EQ(json_parse::parse("0.1")->as_number(), 0.1);
  EXPECT_EQ(json_parse::parse("999999999999999")->as_number(), 999999999999999.0);
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and the tie goes to the even one,
  // 2^53.
  EXPECT_EQ(json_parse::parse("9007199254740993")->as_number(), 9007199254740992.0);
  // The smallest double above zero is about 4.94e-324 and half of it about 2.47e-324, so 2.4e-324
  // rounds down to zero while 2.5e-324 rounds up to that smallest value.
  EXPECT_EQ(json_parse::parse("2.4e-324")->as_number(), 0.0);
  EXPECT_EQ(json_parse::parse("2.5e-324")->as_number(), 5e-324);
}

// Each invalid UTF-8 sequence reads as one U+FFFD, in strings and in error texts alike.
TEST(JsonParse, InvalidUtf8ReadsAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    std::string result;
  };
  // A cut-off but well-started sequence such as E2 82 gives one U+FFFD, while bytes that can never
  // form a character give one each: ED A0 80 gives three. The first literal is split after \xFF
  // because the b would otherwise be read as another hex digit. In the last row the two bad bytes
  // count as one unit, which puts the x at position 7 and not 8.
  const Case cases[] = {
      {"\"a\xFF" "b\"", "= \"a" + fffd + "b\""},
      {"\"\xC3\"", "= \"" + fffd + "\""},
      {"\"\xE2\x82\"", "= \"" + fffd + "\""},                         // truncated: one U+FFFD
      {"\"\xED\xA0\x80\"", "= \"" + fffd + fffd + fffd + "\""},     // encoded surrogate
      {"\"\xC0\xAF\"", "= \"" + fffd + fffd + "\""},                // overlong
      {"\"\xF4\x90\x80\x80\"", "= \"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
      {"\xFF", "Unexpected token '" + fffd + "', \"" + fffd + "\" is not valid JSON"},
      {"[\"\xE2\x82\",1 x]", "Expected ',' or ']' after array element in JSON at position 7 (line 1 column 8)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.result) << "input: " << c.input;
}

TEST(JsonParse, NestingIsBounded) {
  // Taken from the parser's own constant, so the test still checks the exact edge if the limit
  // changes.
  const std::size_t limit = json_parse::max_depth;
  const auto nested = [](std::size_t n, char open, const std::string& inner, char close) {
    return std::string(n, open) + inner + std::string(n, close);
  };
  // Exactly the limit is accepted, for arrays here and for objects below, so both kinds of
  // container are held to the same count.
  EXPECT_TRUE(json_parse::parse(nested(limit, '[', "", ']')));
  std::string objects;
  for (std::size_t i = 0; i < limit; ++i) objects += "{\"k\":";
  EXPECT_TRUE(json_parse::parse(objects + "1" + std::string(limit, '}')));

  // The bracket that goes one level too deep has index limit, counted from 0, and so stands in
  // column limit + 1.
  EXPECT_EQ(outcome(nested(limit + 1, '[', "", ']')),
            "Maximum nesting depth exceeded in JSON at position " + std::to_string(limit) +
                " (line 1 column " + std::to_string(limit + 1) + ")");
  // Hostile depth fails fast and cleanly.
  EXPECT_EQ(outcome(std::string(1'000'000, '[')).substr(0, 30), "Maximum nesting depth exceeded");
  // Twice the limit in opening braces and no value at all: the depth error has to come before the
  // parser reaches the end of the text. The first 30 characters are just the fixed phrase, without
  // the position.
  EXPECT_EQ(outcome(objects + objects).substr(0, 30), "Maximum nesting depth exceeded");
}

// Writes 2000 keys twice and then k5 a third time. The object must keep 2000 entries in the order
// of first appearance, each with its last value: k0 is 0 in the first round and 10000 in the
// second, and k1999 ends as 11999. Merging is the parser's doing, since an Object built from a
// list in code keeps its duplicates.
TEST(JsonParse, ManyKeysKeepOrderAndLastValue) {
  std::string text = "{";
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 2000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(round * 10000 + i) + ",";
  // The loop leaves a trailing comma, so this last pair also makes the text valid.
  text += "\"k5\":-1}";
  const auto v = json_parse::parse(text);
  ASSERT_TRUE(v);
  const Object& o = v->as_object();
  // Stops the test on a wrong size, before the fixed indexes below could run past the end.
  ASSERT_EQ(o.size(), 2000u);
  EXPECT_EQ(o[0].key, "k0");
  EXPECT_EQ(o[0].value.as_number(), 10000);
  EXPECT_EQ(o[5].value.as_number(), -1);
  EXPECT_EQ(o[1999].key, "k1999");
  EXPECT_EQ(o[1999].value.as_number(), 11999);
}

}  // namespace
}  // namespace jsval
