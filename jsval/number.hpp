#pragma once
// Number <-> text with the scripting language's rules.

#include <string>
#include <string_view>

namespace jsval::number {

// Number-to-text: "NaN", "Infinity", "-1.5", "100", "1e+21", "1e-7", "0" for -0; the shortest
// digit string that reads back as the same double.
std::string to_js_string(double x);
void append_js_string(std::string& out, double x);

// The double nearest to a decimal text of the form [+-]digits[.digits][(e|E)[+-]digits] (digits
// on either side of the dot may be missing, not both); the caller has checked the form.
// Magnitudes beyond the double range give +-Infinity, those below it +-0.
double from_decimal(std::string_view text) noexcept;

}  // namespace jsval::number
