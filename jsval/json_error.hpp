#pragma once
// The texts of the JSON reader's SyntaxErrors. Positions, lines and columns count UTF-16 code
// units of the whole input.

#include <cstddef>
#include <string_view>

#include "jsval/value.hpp"

namespace jsval::json_error {

// "<message> in JSON at position N (line L column C)"; " in JSON" is left out when the message
// already ends with "after JSON".
JsError positioned(std::u16string_view units, std::size_t pos, std::string_view message);

// The error for a unit that cannot start (or continue) a token at pos: end of input, unexpected
// string or number, a bare undefined/Infinity/NaN, or the unexpected token with its context.
// `text` is the original input, `units` the same text in UTF-16.
JsError unexpected_token(std::string_view text, std::u16string_view units, std::size_t pos);

}  // namespace jsval::json_error
