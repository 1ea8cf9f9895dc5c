#include "cli/env.hpp"

#include <cstdlib>

#include "cli/text.hpp"

namespace env {

std::vector<std::string> split_list(std::string_view text) {
  const auto pieces = cli::text::split(text, ',');
  return {pieces.begin(), pieces.end()};
}

bool switch_enabled(const std::optional<std::string_view>& value) {
  if (!value) return true;
  const std::string_view trimmed = cli::text::trim_unicode(*value);
  // Only ASCII matters for the comparison: no code point outside ASCII lower-cases to
  // a text made of the letters of the four off-words, so an ASCII fold gives the same answer.
  std::string lower(trimmed);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(lower == "0" || lower == "no" || lower == "off" || lower == "false");
}

std::optional<std::string> var(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view v(raw);
  if (!cli::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace env
