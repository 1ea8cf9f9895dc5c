#pragma once
// A key text that does not give a 32-byte key: a character outside the z-base-32 alphabet, or a
// text of the wrong length.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "dht/z32.hpp"
#include "meshquill-dht/debug_form.hpp"

namespace dht {

class KeyError {
 public:
  using InvalidCharacter = Z32DecodeError;
  struct SeedLength {};
  MESHQUILL_DHT_ERROR_VARIANTS(KeyError, InvalidCharacter, SeedLength)
};

// The 32 bytes of a z-base-32 key text: the first invalid character fails with
// InvalidCharacter, any other length than 32 bytes with SeedLength.
std::expected<std::array<std::uint8_t, 32>, KeyError> decode_key(std::string_view text);

}  // namespace dht

MESHQUILL_DHT_FORMATTER(dht::KeyError);
