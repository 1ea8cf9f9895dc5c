/*
 * Gives option texts their type and places them in a tree of objects. value_from_text tells
 * numbers from text by syntax alone. set_key refuses a key that is as a whole a prototype name,
 * splits other keys at the dots and hands the parts to set_path, which creates missing levels and
 * merges repeated values. Some blocked paths are errors and others are dropped silently, so
 * success does not prove that a value was written.
 */
#include "cli/argv/store.hpp"

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/text.hpp"
#include "jsval/number.hpp"

namespace cli::argv::store {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// [+-]? (digits [. digits*] | . digits) [e [+-]? digits]
bool is_decimal_literal(std::string_view s) {
  // The text passes only if i ends at its full length: "12px" stops at 2 of 4. "1." and ".5" pass;
  // "." and "1e" do not, nor does "1E5", since the exponent mark must be lower case.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && s[i] == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

const char* kind_word(const jsval::Value& v) {
  if (v.is_bool()) return "boolean";
  if (v.is_number()) return "number";
  return "string";
}

}  // namespace

jsval::Value value_from_text(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // The sum is kept in a double, so long inputs lose precision instead of wrapping. "0x1F" runs
    // 1, then 1 * 16 + 15 = 31. One bad digit makes the whole text a string.
    double v = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
      const int d = hex_digit(text[i]);
      if (d < 0) return jsval::Value(text);
      v = v * 16 + d;
    }
    return jsval::Value(v);
  }
  if (is_decimal_literal(text)) {
    return jsval::Value(jsval::number::from_decimal(text));
  }
  return jsval::Value(text);
}

bool is_prototype_key(std::string_view key) {
  static constexpr std::array<std::string_view, 12> names{
      "__proto__",      "constructor",      "toString",         "valueOf",
      "toLocaleString", "hasOwnProperty",   "isPrototypeOf",    "propertyIsEnumerable",
      "__defineGetter__", "__defineSetter__", "__lookupGetter__", "__lookupSetter__",
  };
  for (std::string_view n : names) {
    if (n == key) return true;
  }
  return false;
}

std::expected<void, jsval::JsError> set_path(jsval::Value& object, std::span<const std::string_view> parts,
                                             jsval::Value value) {
  // Walks down one level per part; a loop rather than recursion, since a key may hold
  // thousands of dots.
  jsval::Value* current = &object;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string_view part = parts[k];
    // A prototype name inside a path ends the write without an error, but levels made before it
    // stay: "a.toString" can leave a behind as an empty object.
    if (is_prototype_key(part)) return {};
    jsval::Object& entries = current->object_mut();
    jsval::Value* entry = nullptr;
    for (auto& m : entries) {
      if (m.key == part) {
        entry = &m.value;
        break;
      }
    }
    if (k + 1 == parts.size()) {
      if (entry == nullptr) {
        entries.push_back(jsval::Member{std::string(part), std::move(value)});
      } else if (entry->is_bool()) {
        *entry = std::move(value);
      } else if (entry->is_array()) {
        entry->push_back(std::move(value));
      } else {
        // "--a 1 --a 2" turns 1 into [1, 2], and a third value joins through the array branch
        // above. An object is wrapped in the same way.
        jsval::Value pair = jsval::Value::array();
        pair.push_back(std::move(*entry));
        pair.push_back(std::move(value));
        *entry = std::move(pair);
      }
      return {};
    }
    if (entry == nullptr) {
      entries.push_back(jsval::Member{std::string(part), jsval::Value::object()});
      entry = &entries.back().value;
    }
    if (entry->is_object()) {
      current = entry;
      continue;
    }
    if (entry->is_bool() || entry->is_number() || entry->is_string()) {
      // "--a 5 --a.b 1" fails with "Cannot create property 'b' on number '5'". parts[k + 1] exists
      // because the last part has already returned above.
      return std::unexpected(jsval::JsError::type_error(fmt::format(
          "Cannot create property '{}' on {} '{}'", parts[k + 1], kind_word(*entry),
          jsval::value::to_js_string(*entry))));
    }
    return {};  // an array (or null) in the way: nothing is written
  }
  return {};
}

std::expected<void, jsval::JsError> set_key(jsval::Value& store, std::string_view key, jsval::Value value) {
  if (is_prototype_key(key)) {
    return std::unexpected(jsval::JsError::type_error("(aliases[key] || []).forEach is not a function"));
  }
  return set_path(store, text::split(key, '.'), std::move(value));
}

}  // namespace cli::argv::store
