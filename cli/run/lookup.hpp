#pragma once
// The --lookup output: what a key's published record says (host, port, protocol, whether the key
// is private) as a four-row table on standard output, or one error line on standard error.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "console/console.hpp"
#include "cli/dht_options.hpp"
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

// What the lookup needs of a DHT node of its own; errors are the texts to print.
class LookupDht {
 public:
  virtual ~LookupDht() = default;
  // The record published under the public key, with its "protocol" entry; nullopt when there is
  // none or it is not JSON.
  virtual asio::awaitable<std::expected<std::optional<jsval::Value>, std::string>> lookup_server(
      std::span<const std::uint8_t, 32> public_key) = 0;
  virtual asio::awaitable<std::expected<void, std::string>> destroy() = 0;
};
using LookupDhtFactory =
    std::function<asio::awaitable<std::expected<std::unique_ptr<LookupDht>, std::string>>(const DhtOptions&)>;

// The whole lookup: the key, a DHT node of its own, the record under the key pair derived from
// the key as a seed and then under the key itself, the node's destroy, then the table on `out`
// or one error line on `err`. Always exit code 0.
asio::awaitable<std::int32_t> run(const jsval::Value& argv, const DhtOptions& dht, const ConsoleSink& out,
                                  const ConsoleSink& err, const LookupDhtFactory& create);

}  // namespace cli::run::lookup
