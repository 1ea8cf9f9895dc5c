/*
 * Decodes key texts and words the two ways they can fail. The decoder's error is returned before
 * the length is looked at, so a short text with a bad character gives InvalidCharacter, not
 * SeedLength.
 */
#include "dht/key_error.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace dht {

using meshquill_dht::debug_form::quoted;

std::string KeyError::message() const {
  if (const auto* bad = get_if<InvalidCharacter>()) {
    return fmt::format("Invalid character in base32 input: \"{}\" at position {}", bad->character, bad->position);
  }
  return "seed must be 'crypto_sign_SEEDBYTES' bytes";
}

std::string KeyError::debug() const {
  if (const auto* bad = get_if<InvalidCharacter>()) {
    return fmt::format("InvalidCharacter {{ character: {}, position: {} }}", quoted(bad->character), bad->position);
  }
  return "SeedLength";
}

std::expected<std::array<std::uint8_t, 32>, KeyError> decode_key(std::string_view text) {
  auto bytes = z32::decode(text);
  if (!bytes) return std::unexpected(KeyError(std::move(bytes.error())));
  // This must precede the copy, which would write past the array if more than 32 bytes were
  // decoded.
  if (bytes->size() != 32) return std::unexpected(KeyError(KeyError::SeedLength{}));
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace dht
