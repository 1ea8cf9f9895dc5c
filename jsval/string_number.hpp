#pragma once
// Text-to-number and the socket port check, with the scripting language's rules and texts.

#include <cstdint>
#include <expected>
#include <string_view>

#include "jsval/value.hpp"

namespace jsval::string_number {

// The text without leading and trailing whitespace (the scripting language's set: tab to CR,
// space, NBSP, the Unicode space separators, LS, PS and BOM; not U+0085).
std::string_view trim(std::string_view text) noexcept;

// The scripting language's Number(text): blank gives 0, "Infinity", 0x/0o/0b prefixes,
// decimal with optional sign, dot and exponent; NaN when the text is no number.
double to_number(std::string_view text) noexcept;

// A port from a number or a numeric text, 0 to 65535; otherwise
// RangeError [ERR_SOCKET_BAD_PORT] or, for other kinds, a TypeError.
std::expected<std::uint16_t, JsError> validate_port(const Value& v);

}  // namespace jsval::string_number
