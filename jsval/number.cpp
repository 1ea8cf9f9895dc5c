/*
 * Converts doubles to the scripting language's number text and decimal text back to doubles.
 * Writing takes the shortest digits and the exponent from std::to_chars, then lays them out as an
 * integer, a fraction or exponent form, depending on where the decimal point falls. Reading leaves
 * the conversion to std::from_chars and works out by itself only whether an out-of-range text was
 * too large or too small.
 */
#include "jsval/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace jsval::number {

void append_js_string(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  // Also true for -0, which is why zero never gets a sign.
  if (x == 0) {
    out += '0';
    return;
  }
  if (x < 0) {
    out += '-';
    x = -x;
  }
  if (std::isinf(x)) {
    out += "Infinity";
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e(+|-)xx.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  // The shortest form of a double has at most 17 significant digits, so they fit.
  char digits[20];
  int k = 0;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[k++] = *p;
  ++p;  // 'e'
  const bool neg_exp = *p == '-';
  ++p;  // sign
  int e = 0;
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  if (neg_exp) e = -e;
  // For 1.5 the buffer holds 1.5e+00, so the digits are 15, k is 2, e is 0 and n is 1.
  const int n = e + 1;  // x = 0.d1...dk * 10^n

  // 100 has the single digit 1 and n = 3, so two zeros follow. 1e21 has n = 22 and falls through
  // to exponent form.
  if (k <= n && n <= 21) {
    out.append(digits, k);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, n);
    out += '.';
    out.append(digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    // 0.000001 has n = -5 and gets five zeros before its digit; 1e-7 has n = -6 and takes exponent
    // form.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, k);
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits + 1, k - 1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    char ebuf[8];
    const auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, n - 1 >= 0 ? n - 1 : -(n - 1));
    out.append(ebuf, er.ptr);
  }
}

std::string to_js_string(double x) {
  std::string out;
  append_js_string(out, x);
  return out;
}

double from_decimal(std::string_view text) noexcept {
  bool negative = false;
  // std::from_chars rejects a leading plus, so the sign is taken off here and applied at the end,
  // which also turns "-0" into -0.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal exponent of the first significant
    // digit. The exponent is read with saturation, so absurdly long ones cannot wrap.
    std::int64_t lead = 0;  // decimal exponent of the first non-zero digit, before the 'e' part
    bool seen_nonzero = false, after_dot = false;
    std::int64_t int_digits = 0, frac_zeros = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      const char c = text[i];
      if (c == '.') {
        after_dot = true;
        continue;
      }
      if (!seen_nonzero) {
        if (c != '0') {
          seen_nonzero = true;
          if (!after_dot) ++int_digits;
        } else if (after_dot) {
          ++frac_zeros;
        }
      } else if (!after_dot) {
        ++int_digits;
      }
    }
    // "1234.5" has four integer digits and gives 3; "0.001" has two zeros after the dot and gives
    // -3.
    lead = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
    std::int64_t exp = 0;
    bool exp_neg = false;
    if (i < text.size()) {
      ++i;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_neg = text[i++] == '-';
      for (; i < text.size(); ++i) {
        if (exp < 100000000) exp = exp * 10 + (text[i] - '0');
      }
    }
    // Only out-of-range texts get here, so the sign of the total exponent decides: "1e400" gives
    // 400 and infinity, "1e-400" gives -400 and zero.
    v = (exp_neg ? lead - exp : lead + exp) > 0 ? HUGE_VAL : 0.0;
  }
  return negative ? -v : v;
}

}  // namespace jsval::number
