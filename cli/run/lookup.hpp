#pragma once
// The --lookup output: what a key's published record says (host, port, protocol, whether the key
// is private) as a four-row table on standard output, or one error line on standard error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsval/value.hpp"

namespace cli::run::lookup {

// The key a lookup asks the DHT about, from the "lookup" option: a private connection string's
// key part hashed (SHA-256) and shown as z-base-32 is the seed text, a public key part is the
// seed text itself and must be z-base-32. The bytes are not checked for length here: a lookup
// still creates its DHT node before it refuses a key that is not 32 bytes.
struct LookupKey {
  std::vector<std::uint8_t> bytes;
  bool is_private = false;
};
std::expected<LookupKey, std::string> lookup_key(const jsval::Value& argv);

inline constexpr std::string_view kBadSeedLength = "seed must be 'crypto_sign_SEEDBYTES' bytes";

// The lookup's result object from the record found (absent when none, or when the record is not
// truthy): its entries without "secure", then "secure": true for a private key.
jsval::Value result_object(const std::optional<jsval::Value>& record, bool is_private);

// The title and the Host, Port, Protocol and Private rows, ending with a line feed.
std::string format_result(const jsval::Value& result);

// "Error during lookup:" in red, the error text and a line feed.
std::string format_error(std::string_view text);

}  // namespace cli::run::lookup
