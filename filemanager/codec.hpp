#pragma once
// Decoding of what the client sends as text: the request target (strict percent-decoding, as a
// URI component) and urlencoded forms (lenient where the strict decoding fails).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace filemanager {

// One key of a form with the values it was given, in arrival order (one or more).
struct FormEntry {
  std::string key;
  std::vector<std::string> values;
  bool single() const { return values.size() == 1; }
};

// A decoded urlencoded form: entries in order of each key's first occurrence, keys unique.
struct FormFields {
  std::vector<FormEntry> entries;
  // The entry of `key` (compared byte for byte), or null.
  const FormEntry* find(std::string_view key) const;
};

namespace codec {

// The most pieces of a form that are looked at.
inline constexpr std::size_t kMaxFormPieces = 1000;

struct MalformedUri {};

// Strict percent-decoding: every escape must be well formed and the escaped bytes must make
// valid UTF-8, each multi-byte character written as consecutive escapes. "+" stays "+".
std::expected<std::string, MalformedUri> decode_uri_component(std::string_view text);

// One key or value of a form: "+" is a space; the strict decoding when it succeeds, otherwise
// the well-formed escapes decoded, stray "%" kept and invalid UTF-8 replaced by U+FFFD.
std::string decode_form_component(std::string_view text);

// An urlencoded form; never fails.
FormFields parse_form(std::string_view text);

}  // namespace codec
}  // namespace filemanager
