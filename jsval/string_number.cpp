/*
 * Trims script whitespace, converts text to numbers and checks socket ports. Conversion trims
 * first, then tries the Infinity words, then the base prefixes, and hands the rest to the decimal
 * parser only after a check of its form. The port check sends both numbers and numeric texts
 * through one range test, and its errors describe the value as the caller passed it, not the
 * converted number.
 */
#include "jsval/string_number.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "jsval/number.hpp"
#include "jsval/utf8.hpp"

namespace jsval::string_number {

namespace {

bool is_js_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every base used here, so the caller's test against the base also rejects
  // characters that are no digit.
  return 99;
}

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
bool is_decimal(std::string_view s) noexcept {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the dot share one count, so "5." and ".5" pass while "." alone fails.
  std::size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Anything left over, as in "12px", makes the whole text invalid.
  return i == s.size();
}

}  // namespace

std::string_view trim(std::string_view text) noexcept {
  auto begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = begin + text.size();
  while (begin < end) {
    auto p = begin;
    // Decoding moves a copy of the pointer, so the first character that is not whitespace stays in
    // the result.
    if (!is_js_space(utf8::decode(p, end))) break;
    begin = p;
  }
  // From the back: step to the start of the last character, decode it, check.
  auto stop = end;
  while (stop > begin) {
    // Steps back over at most three continuation bytes, the most a UTF-8 character can have: from
    // the last byte of E3 80 80 it reaches E3.
    auto start = stop - 1;
    while (start > begin && (*start & 0xC0) == 0x80 && stop - start < 4) --start;
    auto p = start;
    const char32_t c = utf8::decode(p, stop);
    // When decoding stops short of the end, the tail is malformed and must stay. For a space
    // followed by a stray 0x80, the decoded space would otherwise take the stray byte with it.
    if (p != stop || !is_js_space(c)) break;
    stop = start;
  }
  // The result points into the caller's text and is valid only as long as that is.
  return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(stop - begin)};
}

double to_number(std::string_view text) noexcept {
  const std::string_view s = trim(text);
  if (s.empty()) return 0;
  if (s == "Infinity" || s == "+Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  // The prefix has to come first, so a signed text such as "-0x10" goes on to the decimal check
  // and ends as NaN.
  if (s.size() >= 2 && s[0] == '0') {
    int base = 0;
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'o':
      case 'O':
        base = 8;
        break;
      case 'b':
      case 'B':
        base = 2;
        break;
    }
    if (base != 0) {
      // A bare prefix has no digits; without this line the loop below would give 0.
      if (s.size() == 2) return std::numeric_limits<double>::quiet_NaN();
      double v = 0;
      for (char c : s.substr(2)) {
        const int d = digit_value(c);
        if (d >= base) return std::numeric_limits<double>::quiet_NaN();
        // For "0x1F" v becomes 1, then 1 * 16 + 15 = 31.
        v = v * base + d;
      }
      return v;
    }
  }
  // from_decimal relies on its caller for the form, so nothing unchecked may reach it.
  if (!is_decimal(s)) return std::numeric_limits<double>::quiet_NaN();
  return number::from_decimal(s);
}

namespace {

std::string type_text(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return v.as_bool() ? "type boolean (true)" : "type boolean (false)";
    case Kind::Number:
      return "type number (" + number::to_js_string(v.as_number()) + ")";
    case Kind::String:
      return "type string ('" + v.as_string() + "')";
    case Kind::Array:
      return "an instance of Array";
    case Kind::Object:
      return "an instance of Object";
  }
  return {};
}

std::expected<std::uint16_t, JsError> port_from(double x, const Value& v) {
  // NaN fails the first comparison, since it never equals itself. Infinity passes that one and is
  // stopped by the upper bound; 80.5 fails because truncation changes it. The cast comes after the
  // range test, so it cannot overflow.
  if (std::trunc(x) == x && x >= 0 && x <= 65535) return static_cast<std::uint16_t>(x);
  return std::unexpected(JsError::range_error(
      "ERR_SOCKET_BAD_PORT", "Port should be >= 0 and < 65536. Received " + type_text(v) + "."));
}

}  // namespace

std::expected<std::uint16_t, JsError> validate_port(const Value& v) {
  if (const auto x = v.if_number()) return port_from(*x, v);
  if (const std::string* s = v.if_string()) {
    // A blank text converts to 0 but is no port.
    const double x =
        trim(*s).empty() ? std::numeric_limits<double>::quiet_NaN() : to_number(*s);
    return port_from(x, v);
  }
  return std::unexpected(JsError::type_error(
      "The \"options.port\" property must be one of type number or string. Received " +
      type_text(v)));
}

}  // namespace jsval::string_number
