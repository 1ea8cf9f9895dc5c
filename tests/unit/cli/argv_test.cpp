/*
 * Runs the command-line parser over a table of argument lists and compares the resulting store,
 * printed as compact JSON, or the error it gives back. Further tests call the pieces beneath it
 * directly: cutting a text at its first line end, turning a text into a value, and writing a
 * dotted key into a store. JSON hides some differences, such as the sign of zero, so those are
 * checked on the value itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli/argv.hpp"
#include "cli/argv/store.hpp"

namespace {

using cli::argv::parse;
using jsval::value::to_json_string;

struct ParseCase {
  std::vector<std::string> args;
  std::string json;  // the store as compact JSON, or the error message
  bool fails = false;
};

// Brackets each argument so that empty ones and stray blanks show in a failure message: {"", "x"}
// prints as [][x].
std::string show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

TEST(ArgvParse, Table) {
  // Neighbouring rows pin down close calls. After --live, "-5" is read as an option of its own,
  // while "-" and "---x" are taken as values; a negative number gets through with "=", as in
  // --log=-3. An empty argument is the value of --key but a positional after -k. A repeated option
  // grows into an array, except that a boolean already stored is replaced: --no-x --x 5 leaves 5.
  // In the rows that expect "Cannot create property", the first option stores a plain value and
  // the dotted one then tries to go inside it.
  const std::vector<ParseCase> cases = {
      {{}, R"({"_":[]})"},
      {{"8080"}, R"({"_":[8080]})"},
      {{"0x1F"}, R"({"_":[31]})"},
      {{"--port", "8989"}, R"({"_":[],"port":8989})"},
      {{"--port=08"}, R"({"_":[],"port":8})"},
      {{"--host="}, R"({"_":[],"host":""})"},
      {{"--udp", "KEY"}, R"({"_":[],"udp":"KEY"})"},
      {{"--public", "true"}, R"({"_":[],"public":"true"})"},
      {{"--live", "-5"}, R"({"_":[],"live":true,"5":true})"},
      {{"--live", "-5", "x"}, R"({"_":[],"live":true,"5":"x"})"},
      {{"--key", "---x"}, R"({"_":[],"key":"---x"})"},
      {{"--key", "-"}, R"({"_":[],"key":"-"})"},
      {{"--key", ""}, R"({"_":[],"key":""})"},
      {{"--key"}, R"({"_":[],"key":true})"},
      {{"--key", "--live", "80"}, R"({"_":[],"key":true,"live":80})"},
      {{"-k", ""}, R"({"_":[""],"k":true})"},
      {{"-"}, R"({"_":["-"]})"},
      {{"", "x"}, R"({"_":["","x"]})"},
      {{"--a\nb=c", "v"}, R"({"_":[],"a":"v"})"},
      {{"--a=x\ny"}, R"({"_":[],"a":"x\ny"})"},
      {{"--\nx"}, R"({"_":["--\nx"]})"},
      {{"--no-"}, R"({"_":[],"no-":true})"},
      {{"--no-x"}, R"({"_":[],"x":false})"},
      {{"-abc"}, R"({"_":[],"a":true,"b":true,"c":true})"},
      {{"-abc", "v"}, R"({"_":[],"a":true,"b":true,"c":"v"})"},
      {{"-abc", "-v"}, R"({"_":[],"a":true,"b":true,"c":true,"v":true})"},
      {{"-p5"}, R"({"_":[],"p":5})"},
      {{"-p1.5."}, R"({"_":[],"p":"1.5."})"},
      {{"-a=x"}, R"({"_":[],"a":"x"})"},
      {{"-x.y"}, R"({"_":[],"x":".y"})"},
      {{"-a-"}, R"({"_":[],"a":"-"})"},
      {{"-5", "8"}, R"({"_":[],"5":8})"},
      {{"-é", "v"}, R"({"_":[],"é":"v"})"},
      {{"a", "--", "--b", "c", "8", "--"}, R"({"_":["a","--b","c","8","--"]})"},
      {{"--port", "--", "5"}, R"({"_":["5"],"port":true})"},
      {{"--x", "1", "--x", "2", "--x", "3"}, R"({"_":[],"x":[1,2,3]})"},
      {{"--x", "--x"}, R"({"_":[],"x":true})"},
      {{"--no-x", "--x", "5"}, R"({"_":[],"x":5})"},
      {{"--_", "7"}, R"({"_":[7]})"},
      {{"--x.y", "1", "--x.z", "2"}, R"({"_":[],"x":{"y":1,"z":2}})"},
      {{"--x.y", "1", "--x", "2"}, R"({"_":[],"x":[{"y":1},2]})"},
      {{"--a..b", "1"}, R"({"_":[],"a":{"":{"b":1}}})"},
      {{"--a.constructor", "1"}, R"({"_":[],"a":{}})"},
      {{"--x", "1", "--x", "2", "--x.y", "3"}, R"({"_":[],"x":[1,2]})"},
      {{"--help", "live"}, R"({"_":[],"help":"live"})"},
      {{"-v"}, R"({"_":[],"v":true})"},
      {{"--log=-3"}, R"({"_":[],"log":-3})"},
      {{"--=a"}, R"({"_":[],"=a":true})"},
      // Login values keep the text typed; other options still read numbers.
      {{"--username", "01234", "--password", "1e3", "--port", "01234"},
       R"({"_":[],"username":"01234","password":"1e3","port":1234})"},
      {{"--password=0x10", "--username=007"}, R"({"_":[],"password":"0x10","username":"007"})"},
      {{"--password"}, R"({"_":[],"password":true})"},
      {{"--x", "1", "--x.y", "2"}, "Cannot create property 'y' on number '1'", true},
      {{"--x", "a", "--x.y.z", "2"}, "Cannot create property 'y' on string 'a'", true},
      {{"--x", "--x.y", "2"}, "Cannot create property 'y' on boolean 'true'", true},
      {{"--=a=b"}, "Cannot read properties of null (reading '1')", true},
      {{"--constructor"}, "(aliases[key] || []).forEach is not a function", true},
      {{"--__proto__", "x"}, "(aliases[key] || []).forEach is not a function", true},
      {{"--no-valueOf"}, "(aliases[key] || []).forEach is not a function", true},
      {{"--toString=1"}, "(aliases[key] || []).forEach is not a function", true},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.args);
    if (c.fails) {
      // This has to be an ASSERT: the next lines call error(), which needs a failed result. It
      // also ends the whole table at the first row that parses when it should not.
      ASSERT_FALSE(r.has_value()) << show(c.args);
      EXPECT_EQ(r.error().kind(), jsval::JsError::Kind::TypeError) << show(c.args);
      EXPECT_EQ(r.error().message(), c.json) << show(c.args);
    } else {
      // The message after << is evaluated only when the assertion fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(r.has_value()) << show(c.args) << ": " << r.error().message();
      EXPECT_EQ(to_json_string(*r), c.json) << show(c.args);
    }
  }
}

TEST(ArgvParse, LongKeysWithManyDotsDoNotExhaustTheStack) {
  // With the leading "a" this makes 200001 name parts, the first "a" and the rest empty, nested
  // one inside the other as in the --a..b row. Code that recursed once per part could run out of
  // stack, and that includes destroying the result when the test ends.
  std::string key(200000, '.');
  const auto r = parse({"--a" + key, "1"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->find("a")->is_object());
}

TEST(ArgvFirstLine, StopsAtEveryLineTerminator) {
  // The cut falls before LF, CR, U+2028 or U+2029, the line terminators of JavaScript, and the
  // terminator is dropped. U+2027 and U+0085 are there as near misses that must stay in the text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "abc"},        {"a\nb", "a"},           {"a\rb", "a"},
      {"a\u2028b", "a"},     {"a\u2029b", "a"},       {"\nb", ""},
      {"a\u2027b", "a\u2027b"}, {"a\u0085b", "a\u0085b"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cli::argv::first_line(in), want) << in;
}

TEST(ArgvStoreValueFromText, NumbersAndTexts) {
  using cli::argv::store::value_from_text;
  // The expected side is JSON, so quotes tell the outcome: 8 means "08" was read as a number,
  // while "\"1E5\"" means the text was kept, since an upper-case exponent is not accepted although
  // 0X is. An overflow such as 1e400 becomes infinity, which JSON prints as null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "0"},          {"-0", "0"},        {"+5", "5"},         {"08", "8"},
      {"1.", "1"},         {".5", "0.5"},      {"-.5", "-0.5"},     {"1e3", "1000"},
      {"1e+2", "100"},     {"2e-1", "0.2"},    {"0x1F", "31"},      {"0XfF", "255"},
      {"1e400", "null"},   {"-1e400", "null"}, {"1e-400", "0"},
      {"0x", "\"0x\""},    {"-0x10", "\"-0x10\""}, {"", "\"\""},   {"+", "\"+\""},
      {".", "\".\""},      {"5e", "\"5e\""},   {"1E5", "\"1E5\""}, {" 1", "\" 1\""},
      {"1 ", "\"1 \""},    {"1.2.3", "\"1.2.3\""}, {"Infinity", "\"Infinity\""}, {"NaN", "\"NaN\""},
      {"1_000", "\"1_000\""}, {"true", "\"true\""}, {"false", "\"false\""}, {"0x1g", "\"0x1g\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(to_json_string(value_from_text(in)), want) << in;
  EXPECT_TRUE(value_from_text("-0").is_number());
  // The table shows "-0" as plain 0, so the sign bit is the evidence that negative zero survives.
  EXPECT_TRUE(std::signbit(value_from_text("-0").as_number()));
  EXPECT_EQ(value_from_text("1e400").as_number(), HUGE_VAL);
  // The text is 2^64 + 1, which a double cannot hold; the nearest one is 2^64. It also shows that
  // hex input wider than 64 bits neither wraps nor fails.
  EXPECT_EQ(value_from_text("0x10000000000000001").as_number(), 18446744073709551616.0);
}

TEST(ArgvStoreSetKey, PrototypeNamesAndWriting) {
  using cli::argv::store::is_prototype_key;
  for (const char* name : {"__proto__", "constructor", "toString", "valueOf", "toLocaleString", "hasOwnProperty",
                           "isPrototypeOf", "propertyIsEnumerable", "__defineGetter__", "__defineSetter__",
                           "__lookupGetter__", "__lookupSetter__"}) {
    EXPECT_TRUE(is_prototype_key(name)) << name;
  }
  // The match is exact: case, a missing underscore pair or a trailing space each make an ordinary
  // key.
  for (const char* name : {"Constructor", "proto", "__proto", "", "toString "}) EXPECT_FALSE(is_prototype_key(name));

  jsval::Value store = jsval::Value::object();
  ASSERT_TRUE(cli::argv::store::set_key(store, "a.b", 1).has_value());
  // A prototype name inside the path makes the write do nothing yet still report success, so "a"
  // keeps just its b.
  ASSERT_TRUE(cli::argv::store::set_key(store, "a.__proto__.c", 2).has_value());
  ASSERT_TRUE(cli::argv::store::set_key(store, "f", false).has_value());
  // Writing over false replaces it; had "f" held a number or text, the parse table shows the
  // second value would have joined it in an array.
  ASSERT_TRUE(cli::argv::store::set_key(store, "f", "x").has_value());
  EXPECT_EQ(to_json_string(store), R"({"a":{"b":1},"f":"x"})");
}

}  // namespace
