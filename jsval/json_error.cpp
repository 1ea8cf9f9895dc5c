/*
 * Builds the SyntaxError texts for a failed JSON read from the input and a stop position.
 * positioned works out line and column by scanning the input up to that position; unexpected_token
 * picks a wording from the unit found there and uses positioned for stray strings and numbers.
 */
#include "jsval/json_error.hpp"

#include <algorithm>
#include <string>

#include "jsval/utf8.hpp"

namespace jsval::json_error {

JsError positioned(std::u16string_view units, std::size_t pos, std::string_view message) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  // A position past the end is still printed as given; only the scan is clamped.
  const std::size_t stop = std::min(pos, units.size());
  for (std::size_t i = 0; i < stop; ++i) {
    const char16_t u = units[i];
    // CR LF is one break, counted at the LF.
    if (u == u'\n' || (u == u'\r' && (i + 1 >= units.size() || units[i + 1] != u'\n'))) {
      ++line;
      line_start = i + 1;
    }
  }
  std::string msg(message);
  if (!message.ends_with("after JSON")) msg += " in JSON";
  msg += " at position " + std::to_string(pos) + " (line " + std::to_string(line) + " column " +
         std::to_string(pos - line_start + 1) + ")";
  return JsError::syntax_error(std::move(msg));
}

JsError unexpected_token(std::string_view text, std::u16string_view units, std::size_t pos) {
  if (pos >= units.size()) return JsError::syntax_error("Unexpected end of JSON input");
  const char16_t u = units[pos];
  if (u == u'"') return positioned(units, pos, "Unexpected string");
  if (u == u'-' || (u >= u'0' && u <= u'9')) return positioned(units, pos, "Unexpected number");
  // Compares the whole input, so " NaN" with a leading space gets the general wording below.
  if (text == "undefined" || text == "Infinity" || text == "NaN") {
    std::string msg = "\"";
    msg += text;
    msg += "\" is not valid JSON";
    return JsError::syntax_error(std::move(msg));
  }

  std::string msg = "Unexpected token '";
  msg += utf8::from_utf16(units.substr(pos, 1));
  msg += "', ";
  if (units.size() <= 20) {
    msg += '"';
    msg += utf8::from_utf16(units);
    msg += '"';
  } else {
    // Shows ten units before the position and up to nine after it. With 25 units and position 12
    // the excerpt is units 2 to 21, with dots on both sides; at position 10 it starts at 0 and has
    // no leading dots.
    const std::size_t from = pos >= 10 ? pos - 10 : 0;
    const std::size_t to = std::min(units.size(), pos + 10);
    if (pos >= 11) msg += "...";
    msg += '"';
    msg += utf8::from_utf16(units.substr(from, to - from));
    msg += '"';
    if (pos + 10 < units.size()) msg += "...";
  }
  msg += " is not valid JSON";
  return JsError::syntax_error(std::move(msg));
}

}  // namespace jsval::json_error
