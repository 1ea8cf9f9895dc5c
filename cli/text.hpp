#pragma once
// Small Unicode helpers for command-line and file texts, which arrive as UTF-8 bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cli::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes the code point that starts at byte `i` and moves `i` past it (an invalid sequence
// gives U+FFFD and moves at least one byte).
char32_t next_code_point(std::string_view s, std::size_t& i);

// Unicode's White_Space property (U+0085 included).
bool is_unicode_white_space(char32_t cp);

// Strips leading and trailing code points for which `pred` holds.
std::string_view trim_if(std::string_view s, bool (*pred)(char32_t));
std::string_view trim_start_if(std::string_view s, bool (*pred)(char32_t));

// The pieces between separators, in order; empty pieces kept ("a,,b," gives four).
std::vector<std::string_view> split(std::string_view s, char sep);

inline std::string_view trim_unicode(std::string_view s) { return trim_if(s, is_unicode_white_space); }

}  // namespace cli::text
