/*
 * Pins how the dynamic value type behaves: truth tests, text forms, equality, property reads,
 * errors, copying and teardown. Most tests run a table of values through one function, with the
 * JSON text used to label failures or to show a value's whole content. The last two tests deal
 * with ownership: a write to one copy must not show in another, and trees a million levels deep
 * must be copied, compared and freed without exhausting the stack.
 */
#include "jsval/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace jsval {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Value, TruthinessFollowsTheScriptingRules) {
  struct Case {
    Value v;
    bool truthy;
  };
  // Only null, false, both zeros, NaN and the empty string are false. The strings "0" and "false"
  // are true because their content is not looked at, and empty arrays and objects are true as
  // well.
  const Case cases[] = {
      {Value(), false},           {false, false},          {true, true},
      {0, false},                 {-0.0, false},           {kNaN, false},
      {1, true},                  {-kInf, true},           {kInf, true},
      {"", false},                {"0", true},             {"false", true},
      {Value::array(), true},     {Value::object(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value::is_truthy(c.v), c.truthy) << value::to_json_string(c.v);
    EXPECT_EQ(value::is_truthy(&c.v), c.truthy);
  }
  // A missing value counts as false, whether it is a null pointer or an empty optional, so callers
  // need no check of their own first.
  EXPECT_FALSE(value::is_truthy(static_cast<const Value*>(nullptr)));
  EXPECT_FALSE(value::is_truthy(std::optional<Value>()));
  EXPECT_TRUE(value::is_truthy(std::optional<Value>(Value(7))));
}

TEST(Value, ToStringOfEveryKind) {
  struct Case {
    Value v;
    const char* text;
  };
  // Array elements are joined with commas, and a null inside an array is blank although a null by
  // itself prints "null". Nested arrays are joined the same way: [null,1,"a",[2,null],{}] gives an
  // empty text, 1, a, then "2," for the inner array, then [object Object].
  const Case cases[] = {
      {Value(), "null"},
      {true, "true"},
      {false, "false"},
      {-0.0, "0"},
      {kNaN, "NaN"},
      {-kInf, "-Infinity"},
      {8080, "8080"},
      {0.5, "0.5"},
      {"", ""},
      {"x y", "x y"},
      {Value::array(), ""},
      {Value::object(), "[object Object]"},
      {Object{{"a", 1}}, "[object Object]"},
      {Array{Value(), 1, "a", Array{2, Value()}, Value::object()}, ",1,a,2,,[object Object]"},
      {Array{Value(Array{Value::array()})}, ""},
      {Array{Value(), Value()}, ","},
  };
  for (const auto& c : cases) EXPECT_EQ(value::to_js_string(c.v), c.text);
}

TEST(Value, StructuralEquality) {
  struct Case {
    Value a, b;
    bool equal;
  };
  // Object entries are compared in order and duplicates count, so the same pairs in another order
  // are not equal. NaN makes any array holding it unequal to its twin. Strings are compared over
  // their full length, past an embedded zero byte.
  const Case cases[] = {
      {Value(), Value(), true},
      {Value(), false, false},
      {true, true, true},
      {true, false, false},
      {kNaN, kNaN, false},
      {0.0, -0.0, true},
      {1, "1", false},
      {"ab", "ab", true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {Array{1, 2}, Array{1, 2}, true},
      {Array{1, 2}, Array{2, 1}, false},
      {Array{1}, Array{1, 1}, false},
      {Array{kNaN}, Array{kNaN}, false},
      {Object{{"a", 1}, {"b", 2}}, Object{{"a", 1}, {"b", 2}}, true},
      {Object{{"a", 1}, {"b", 2}}, Object{{"b", 2}, {"a", 1}}, false},
      {Object{{"a", 1}}, Object{{"a", 1}, {"a", 1}}, false},
      {Object{{"a", Array{}}}, Object{{"a", Object{}}}, false},
      {Value::array(), Value::object(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_eq(c.a, c.b), c.equal) << value::to_json_string(c.a) << " vs "
                                           << value::to_json_string(c.b);
    // Swapping the sides must not change the answer, which matters for rows where one side is
    // shorter.
    EXPECT_EQ(value_eq(c.b, c.a), c.equal);
  }
}

// A read has three outcomes: a pointer to the value, a null pointer when there is no such
// property, and an error when the value read from is null. Names must match in full and in case,
// so "Port" and "hos" find nothing.
TEST(Value, PropertyReads) {
  const Value dup = Object{{"port", 1}, {"host", "h"}, {"port", 2}};
  const Value* p = value::get_property(dup, "port").value();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->as_number(), 1);  // first entry wins
  EXPECT_EQ(value::get_property(dup, "Port").value(), nullptr);
  EXPECT_EQ(value::get_property(dup, "hos").value(), nullptr);

  // Values that are not objects have no properties but are no error either; even the length of a
  // string is not offered.
  for (const Value& v : {Value(Array{1}), Value(5), Value("port"), Value(true), Value::object()})
    EXPECT_EQ(value::get_property(v, "port").value(), nullptr);
  EXPECT_EQ(value::get_property(Value("abc"), "length").value(), nullptr);

  const auto err = value::get_property(Value(), "port");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), JsError::Kind::TypeError);
  EXPECT_EQ(err.error().to_string(),
            "TypeError: Cannot read properties of null (reading 'port')");
  // The name goes in as it is: no quoting or escaping.
  EXPECT_EQ(value::get_property(Value(), "it's \"x\"").error().message(),
            "Cannot read properties of null (reading 'it's \"x\"')");
}

TEST(Value, ErrorPrintedForms) {
  const JsError type = JsError::type_error("m1");
  const JsError syntax = JsError::syntax_error("m2");
  // Of the three makers used here, only this one takes a code, which then appears in brackets
  // after the kind name.
  const JsError range = JsError::range_error("ERR_SOCKET_BAD_PORT", "m3");
  EXPECT_EQ(type.to_string(), "TypeError: m1");
  EXPECT_EQ(syntax.to_string(), "SyntaxError: m2");
  EXPECT_EQ(range.to_string(), "RangeError [ERR_SOCKET_BAD_PORT]: m3");
  EXPECT_EQ(fmt::format("<{}>", range), "<RangeError [ERR_SOCKET_BAD_PORT]: m3>");
  EXPECT_EQ(type.kind_name(), "TypeError");
  EXPECT_EQ(syntax.kind_name(), "SyntaxError");
  EXPECT_EQ(range.kind_name(), "RangeError");
  EXPECT_FALSE(type.code().has_value());
  EXPECT_FALSE(syntax.code().has_value());
  EXPECT_EQ(range.code(), "ERR_SOCKET_BAD_PORT");
  EXPECT_EQ(range.message(), "m3");
}

TEST(Value, CopiesAreIndependent) {
  Value a = Object{{"list", Array{1, 2}}, {"name", "x"}};
  Value b = clone_value(a);
  // Copied before b changes, so c must keep the old name and list.
  Value c = b;
  b.set("name", "y");
  // Entry 0 is the list. This write goes one level down and must still leave the lists seen by a
  // and c at two elements.
  b.object_mut()[0].value.push_back(3);
  // No entry has this key, so set adds one at the end.
  c.set("extra", true);
  EXPECT_EQ(value::to_json_string(a), R"({"list":[1,2],"name":"x"})");
  EXPECT_EQ(value::to_json_string(b), R"({"list":[1,2,3],"name":"y"})");
  EXPECT_EQ(value::to_json_string(c), R"({"list":[1,2],"name":"x","extra":true})");

  // set replaces the first matching entry in place.
  Value d = Object{{"k", 1}, {"j", 2}, {"k", 3}};
  // The later duplicate keeps its 3. As property reads also take the first entry, a read of k now
  // gives 9.
  d.set("k", 9);
  EXPECT_EQ(value::to_json_string(d), R"({"k":9,"j":2,"k":3})");

  // A moved-from value is null.
  Value e = std::move(d);
  EXPECT_TRUE(d.is_null());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(e.is_object());
  // Leaves its argument null, just as a move does.
  drop_value(std::move(e));
  EXPECT_TRUE(e.is_null());  // NOLINT(bugprone-use-after-move)
}

// Far deeper than a stack could take one frame per level: copies, comparisons, text forms and
// teardown all walk without recursion.
TEST(Value, DeepTreesNeedNoStack) {
  constexpr int kDepth = 1'000'000;
  Value v = 7;
  Value arrays = 7;
  for (int i = 0; i < kDepth; ++i) {
    // Even steps wrap in an object and odd steps in an array. The last step, 999999, is odd, so
    // the outermost level is an array.
    v = i % 2 ? Value(Array{std::move(v)}) : Value(Object{{"k", std::move(v)}});
    arrays = Value(Array{std::move(arrays)});
  }
  Value shared = v;
  EXPECT_TRUE(value_eq(v, shared));
  const std::string json = value::to_json_string(v);
  // Each array and object pair adds 8 characters, 2 for the brackets and 6 for {"k":}. Half a
  // million pairs and the digit 7 make 4000001.
  EXPECT_EQ(json.size(), static_cast<std::size_t>(kDepth / 2 * 8 + 1));
  EXPECT_EQ(json.substr(0, 12), "[{\"k\":[{\"k\":");
  // An array with one element prints as just that element, so a million levels add nothing.
  EXPECT_EQ(value::to_js_string(arrays), "7");

  Value changed = shared;
  // Walks 10 levels down through the writing accessors and replaces all that lies below with a
  // string. Each level on the way must become private to changed, or the write would show in v and
  // shared.
  Value* inner = &changed;
  for (int i = 0; i < 10; ++i)
    inner = inner->is_array() ? &inner->array_mut()[0] : &inner->object_mut()[0].value;
  *inner = Value("x");
  EXPECT_FALSE(value_eq(changed, shared));
  EXPECT_TRUE(value_eq(v, shared));  // the copies did not change

  v = Value();  // a second owner must not be torn down underneath
  EXPECT_EQ(value::to_json_string(shared).size(), json.size());
  // Now the last holder of the full chain lets go, since changed kept only its top 10 levels.
  // Freeing the million levels happens here and must not recurse.
  shared = Value();
  changed = Value();
  arrays = Value();
}

}  // namespace
}  // namespace jsval
