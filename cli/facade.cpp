#include "cli/facade.hpp"

#include <array>

#include <fmt/format.h>
#include <sodium.h>

#include "dht/connection_string.hpp"
#include "dht/z32.hpp"
#include "meshquill-dht/crypto.hpp"

namespace cli {

using meshquill_dht::debug_form::quoted;

std::string FacadeError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, InvalidKeyFormat>) {
          return fmt::format("Invalid key format: {}", v.text);
        } else if constexpr (std::is_same_v<V, KeyIsEmpty>) {
          return "Key is empty";
        } else if constexpr (std::is_same_v<V, NoHostSpecified>) {
          return "No host specified";
        } else {
          return v.message();
        }
      },
      value_);
}

std::string FacadeError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, InvalidKeyFormat>) {
          return fmt::format("InvalidKeyFormat({})", quoted(v.text));
        } else if constexpr (std::is_same_v<V, KeyIsEmpty>) {
          return "KeyIsEmpty";
        } else if constexpr (std::is_same_v<V, NoHostSpecified>) {
          return "NoHostSpecified";
        } else if constexpr (std::is_same_v<V, Key>) {
          return fmt::format("Key({})", v.debug());
        } else if constexpr (std::is_same_v<V, Server>) {
          return fmt::format("Server({})", v.debug());
        } else {
          return fmt::format("Client({})", v.debug());
        }
      },
      value_);
}

namespace connection_string {

namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

Bytes32 sha256(std::string_view text) {
  meshquill_dht::crypto::ensure_init();
  Bytes32 out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return out;
}

server::ServerKeys server_keys(std::string text, bool is_private, rt::Random& random) {
  server::ServerKeys keys;
  keys.is_private = is_private;
  Bytes32 seed{};
  if (!text.empty()) {
    keys.secret_text = std::move(text);
    seed = sha256(keys.secret_text);
  } else if (is_private) {
    Bytes32 fresh{};
    random.fill(fresh);
    keys.secret_text = dht::key_to_hex(fresh);
    sodium_memzero(fresh.data(), fresh.size());
    seed = sha256(keys.secret_text);
  } else {
    random.fill(seed);
  }
  keys.seed_hex = dht::key_to_hex(seed);
  if (!keys.secret_text.empty()) keys.derived_seed_hex = keys.seed_hex;
  keys.key_pair = meshquill_dht::KeyPair::from_seed(seed);
  if (is_private) {
    keys.shown_key = dht::z32::encode(seed);
    keys.key_part = keys.secret_text;
  } else {
    keys.shown_key = dht::z32::encode(keys.key_pair.public_key);
    keys.key_part = keys.shown_key;
  }
  sodium_memzero(seed.data(), seed.size());
  keys.connection_string = fmt::format("{}{}{}", dht::connection_string::SCHEME,
                                       is_private ? dht::connection_string::PRIVATE_MARK : dht::connection_string::PUBLIC_MARK,
                                       keys.key_part);
  return keys;
}

client::ClientKeys client_keys(std::string text, bool is_private) {
  client::ClientKeys keys;
  keys.is_private = is_private;
  keys.lookup_key = is_private ? dht::z32::encode(sha256(text)) : text;
  keys.key_text = std::move(text);
  return keys;
}

}  // namespace

std::expected<TunnelFacade, FacadeError> build(std::shared_ptr<const dht::DhtOptions> dht_options, TunnelOptions options,
                                               Logger logger, rt::UnboundedSender<std::string> fatal_tx, rt::Random& random) {
  const bool has_key = jsval::value::is_truthy(options.key);
  std::string key_text = has_key ? jsval::value::to_js_string(*options.key) : std::string();
  const bool is_server = options.server != 0;
  if (!is_server && key_text.empty()) return std::unexpected(FacadeError(FacadeError::KeyIsEmpty{}));
  if (is_server && !jsval::value::is_truthy(options.host)) return std::unexpected(FacadeError(FacadeError::NoHostSpecified{}));

  auto parsed = dht::connection_string::parse(key_text);
  const bool is_private = parsed.mark == dht::connection_string::Mark::Private || options.secure;
  TunnelFacade facade{
      .dht_options = std::move(dht_options),
      .logger = std::move(logger),
      .state = {},
      .keys = is_server ? decltype(TunnelFacade::keys)(server_keys(std::move(parsed.key_text), is_private, random))
                        : decltype(TunnelFacade::keys)(client_keys(std::move(parsed.key_text), is_private)),
      .options = std::move(options),
      .fatal_tx = std::move(fatal_tx),
      .started = false,
  };
  return facade;
}

}  // namespace connection_string

}  // namespace cli
