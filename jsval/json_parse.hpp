#pragma once
// JSON text -> Value, with the scripting engine's grammar and SyntaxError texts (positions in
// UTF-16 code units). Invalid UTF-8 reads as if each invalid sequence were U+FFFD.

#include <cstddef>
#include <expected>
#include <string_view>

#include "jsval/value.hpp"

namespace jsval::json_parse {

// Arrays and objects nested deeper than this are refused with a SyntaxError.
inline constexpr std::size_t max_depth = 512;

std::expected<Value, JsError> parse(std::string_view text);

}  // namespace jsval::json_parse
