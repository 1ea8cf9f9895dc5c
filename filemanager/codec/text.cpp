/*
 * Converts between text and numbers in JavaScript's manner and takes names out of paths; the
 * public functions keep no state and do not call one another.
 */
#include "filemanager/codec/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "jsval/utf8.hpp"

namespace filemanager::codec {
namespace {

// The white space and line ends that JavaScript's parseInt skips, including the no-break space and
// the byte order mark.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

}  // namespace

// Reads decimal digits after optional white space and one sign, and ignores what follows: " 12px"
// gives 12, "-7.9" gives -7, "0x10" gives 0 and "x1" gives NaN.
double parse_int(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const auto* at = p;
    if (!is_space(jsval::utf8::decode(p, end))) {
      // decode has already moved past this character, so step back to its first byte.
      p = at;
      break;
    }
  }
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const auto* digits = p;
  while (p < end && *p >= '0' && *p <= '9') ++p;
  if (p == digits) return nan;
  double value = 0;
  const auto* first = reinterpret_cast<const char*>(digits);
  const auto r = std::from_chars(first, reinterpret_cast<const char*>(p), value);
  // from_chars leaves value unchanged in this case. Plain digits can only be too large, never too
  // small, so infinity is the right result.
  if (r.ec == std::errc::result_out_of_range) value = std::numeric_limits<double>::infinity();
  return negative ? -value : value;
}

std::string number_to_string(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  // Also catches negative zero, which is printed without a sign.
  if (x == 0) return "0";
  // The shortest round-trip digits and their exponent, from the scientific form "d.ddde±x".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // The decimal point belongs after exp + 1 digits: 1234.5 has the digits "12345" and exp 3, so it
  // falls after the fourth.
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  std::string out = x < 0 ? "-" : "";
  // Exponent form at the outer ends: 1e21 prints as "1e+21" and 1.5e-7 as "1.5e-7".
  if (exp >= 21 || exp < -6) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp >= 0 ? '+' : '-';
    out += std::to_string(std::abs(exp));
  } else if (exp >= n - 1) {
    out += digits;
    // 1200 has the digits "12" and exp 3, so 3 - 1 = 2 zeros follow.
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exp + 1));
  } else {
    out += "0.";
    // 0.00012 has exp -4, so three zeros stand before "12".
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

std::string out_of_range_error(std::string_view message) {
  std::string out(kOutOfRangePrefix);
  out += message;
  return out;
}

std::string basename(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "/a/b/" gives "b"; a path of slashes alone is empty by now and gives an empty string.
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string extname(std::string_view name) {
  if (name == "..") return {};
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a name, not an extension: ".profile" has none, while "a.tar.gz" gives
  // ".gz" and "a." gives ".".
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot));
}

}  // namespace filemanager::codec
