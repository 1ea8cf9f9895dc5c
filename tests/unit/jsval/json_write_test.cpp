/*
 * Compares the compact JSON text of hand-built values with exact strings, covering each kind of
 * value, number layout, string escapes and key order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "jsval/value.hpp"

namespace jsval {
namespace {

TEST(JsonWrite, CompactTextOfEveryKind) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    Value v;
    std::string json;
  };
  const Case cases[] = {
      {Value(), "null"},
      {true, "true"},
      {false, "false"},
      {Object{{"b", 1}, {"a", Array{true, Value()}}, {"c", "x"}}, R"({"b":1,"a":[true,null],"c":"x"})"},
      {Array{kNaN, kInf, -kInf, -0.0, 1e21, 0.000001, 1e-7}, "[null,null,null,0,1e+21,0.000001,1e-7]"},
      {"\t\"\\\x01\xC3\xA9", "\"\\t\\\"\\\\\\u0001\xC3\xA9\""},
      {std::string("\0\x0B\x1F\x08\x0C\n\r\x7F", 8), "\"\\u0000\\u000b\\u001f\\b\\f\\n\\r\x7F\""},
      {"\xE2\x80\xA8\xE2\x80\xA9/", "\"\xE2\x80\xA8\xE2\x80\xA9/\""},
      {"", "\"\""},
      {Value::array(), "[]"},
      {Value::object(), "{}"},
      {Array{Value::array(), Value::object()}, "[[],{}]"},
      {Object{{"a\"b", 1}, {"a\"b", 2}}, R"({"a\"b":1,"a\"b":2})"},
      {Object{{"host", "127.0.0.1"}, {"udp", false}, {"port", 8080}, {"tagged", true}},
       R"({"host":"127.0.0.1","udp":false,"port":8080,"tagged":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(value::to_json_string(c.v), c.json);
}

}  // namespace
}  // namespace jsval
