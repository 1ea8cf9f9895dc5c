#pragma once
// Writing parsed options into the argument store.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "jsval/value.hpp"

namespace cli::argv::store {

// A number when the text is a decimal or 0x-hexadecimal literal, else the text unchanged.
jsval::Value value_from_text(std::string_view text);

// Writes `value` at `key` (dots address nested objects). A key given again turns the entry
// into an array of its values; a boolean entry is replaced.
std::expected<void, jsval::JsError> set_key(jsval::Value& store, std::string_view key, jsval::Value value);

// One of the member names of the script language's basic object prototype.
bool is_prototype_key(std::string_view key);

// The writer behind set_key: `object` must be an object, `parts` non-empty.
std::expected<void, jsval::JsError> set_path(jsval::Value& object, std::span<const std::string_view> parts,
                                             jsval::Value value);

}  // namespace cli::argv::store
