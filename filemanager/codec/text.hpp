#pragma once
// Numbers and path pieces the way the download code's error texts and names expect them: a
// lenient decimal integer parse, the shortest round-trip number text, and the last segment and
// extension of a '/'-separated path. None of them fails.

#include <string>
#include <string_view>

namespace filemanager::codec {

// Leading white space skipped, one optional sign, the longest run of decimal digits; NaN when
// there is none. "12.9" gives 12, "0x10" gives 0, "-0" gives -0.
double parse_int(std::string_view text);

// "NaN", "Infinity", "0" for both zeros; shortest digits positionally for 1e-6 <= |x| < 1e21,
// otherwise in exponent form ("1e+21", "1.5e-7").
std::string number_to_string(double x);

inline constexpr std::string_view kOutOfRangePrefix = "RangeError [ERR_OUT_OF_RANGE]: The value of ";
std::string out_of_range_error(std::string_view message);

// The last segment after trailing '/' are removed ("" for "/" and "").
std::string basename(std::string_view path);

// The extension with its dot: from the last '.' unless it is the first character ("" for "..").
std::string extname(std::string_view name);

}  // namespace filemanager::codec
