/*
 * Builds, starts, describes and tears down a tunnel that is either a server or a client. build
 * checks the options and derives the keys, and the kind of keys it picks settles the role. start
 * then creates the object for that role, keeps it in state and starts it. destroy and describe go
 * by what state holds: before start, destroy does nothing and describe reports from the keys and
 * options. Failures travel as FacadeError, which can be shown as a message or in a debug form.
 */
#include "cli/facade.hpp"

#include <array>

#include <fmt/format.h>
#include <sodium.h>

#include "dht/connection_string.hpp"
#include "dht/destroy.hpp"
#include "dht/server.hpp"
#include "dht/z32.hpp"
#include "client/tunnel_client.hpp"
#include "server/start.hpp"
#include "server/tunnel_server.hpp"
#include "meshquill-dht/crypto.hpp"

namespace cli {

using meshquill_dht::debug_form::quoted;

std::string FacadeError::message() const {
  // The branches use members that other alternatives lack, so the choice has to be made with if
  // constexpr. decay_t strips the const reference, which would otherwise make each is_same_v
  // false.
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
          // This branch takes whatever is left, so a new alternative needs its own branch above or
          // it prints as Client.
          return fmt::format("Client({})", v.debug());
        }
      },
      value_);
}

namespace connection_string {

std::array<std::uint8_t, 32> sha256_of(std::string_view text) {
  meshquill_dht::crypto::ensure_init();
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return out;
}

namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

Bytes32 sha256(std::string_view text) { return sha256_of(text); }

// The seed is the SHA-256 of the given text, or of a fresh random secret when a private server got
// no text, or plain random bytes when a public server got none. In that last case secret_text
// stays empty and derived_seed_hex is not filled in.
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
    // The hex text is hashed, not the bytes behind it: a later run given this text as its key
    // takes the first branch and arrives at the same key pair.
    seed = sha256(keys.secret_text);
  } else {
    random.fill(seed);
  }
  keys.seed_hex = dht::key_to_hex(seed);
  if (!keys.secret_text.empty()) keys.derived_seed_hex = keys.seed_hex;
  keys.key_pair = meshquill_dht::KeyPair::from_seed(seed);
  if (is_private) {
    // The seed is here the digest of the secret, the same value client_keys encodes as lookup_key,
    // so both ends reach the same key from the secret alone. key_part holds the secret itself,
    // because the client needs it to compute that digest.
    keys.shown_key = dht::z32::encode(seed);
    keys.key_part = keys.secret_text;
  } else {
    keys.shown_key = dht::z32::encode(keys.key_pair.public_key);
    keys.key_part = keys.shown_key;
  }
  // Has to stay behind the last use of seed; encoding it after this point would give the text of
  // zeros.
  sodium_memzero(seed.data(), seed.size());
  keys.connection_string = fmt::format("{}{}{}", dht::connection_string::SCHEME,
                                       is_private ? dht::connection_string::PRIVATE_MARK : dht::connection_string::PUBLIC_MARK,
                                       keys.key_part);
  return keys;
}

client::ClientKeys client_keys(std::string text, bool is_private) {
  client::ClientKeys keys;
  keys.is_private = is_private;
  // Reads text before the next line moves it away. A public key is looked up as given.
  keys.lookup_key = is_private ? dht::z32::encode(sha256(text)) : text;
  keys.key_text = std::move(text);
  return keys;
}

}  // namespace

std::expected<TunnelFacade, FacadeError> build(std::shared_ptr<const dht::DhtOptions> dht_options, TunnelOptions options,
                                               Logger logger, rt::UnboundedSender<std::string> fatal_tx, rt::Random& random) {
  // A falsy key such as 0 counts as no key. That is an error for a client, while a server goes on
  // and gets a random seed.
  const bool has_key = jsval::value::is_truthy(options.key);
  std::string key_text = has_key ? jsval::value::to_js_string(*options.key) : std::string();
  const bool is_server = options.server != 0;
  if (!is_server && key_text.empty()) return std::unexpected(FacadeError(FacadeError::KeyIsEmpty{}));
  if (is_server && !jsval::value::is_truthy(options.host)) return std::unexpected(FacadeError(FacadeError::NoHostSpecified{}));

  auto parsed = dht::connection_string::parse(key_text);
  // The private default applies only to a text that carries no mode. A client handed a whole
  // connection string whose mark is not private holds what a public server shares (the scheme,
  // "0000" and its public key): reading it as a secret would look up a key nobody serves. A
  // server keeps the default: the text it is given is the secret its key pair comes from.
  const bool carries_mark = key_text.starts_with(dht::connection_string::SCHEME) && parsed.key_text.size() < key_text.size();
  const bool default_applies = is_server || !carries_mark;
  // With secure set, a client given a whole string marked public stays public, and a client given
  // a bare key becomes private. A server becomes private in both cases.
  const bool is_private =
      parsed.mark == dht::connection_string::Mark::Private || (default_applies && options.secure);
  // Both sides of the conditional are wrapped in the variant type, since they would otherwise have
  // no common type. parsed.key_text is moved here, so carries_mark has to be worked out earlier.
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

namespace cli::facade {

namespace {

// A value other than the two named modes reads as "tcp".
const char* mode_text(std::uint8_t mode) {
  return mode == client::MODE_TCP_UDP ? "tcp+udp" : (mode == client::MODE_UDP ? "udp" : "tcp");
}

bool is_private_keys(const std::variant<server::ServerKeys, client::ClientKeys>& keys) {
  return std::visit([](const auto& k) { return k.is_private; }, keys);
}

}  // namespace

// Holds references into facade across the awaits, so the facade must outlive the coroutine and
// must not be moved meanwhile. If state is already set, the call returns success at once and does
// nothing. started is raised only after the role's own start has succeeded.
asio::awaitable<std::expected<void, FacadeError>> start(TunnelFacade& facade) {
  if (!std::holds_alternative<std::monostate>(facade.state)) co_return std::expected<void, FacadeError>{};
  cli::Logger logger = facade.logger;
  auto fatal_tx = facade.fatal_tx;
  if (const auto* keys = std::get_if<server::ServerKeys>(&facade.keys)) {
    auto made = co_await server::TunnelServer::create(facade.dht_options, std::move(logger), std::move(fatal_tx));
    if (!made) co_return std::unexpected(FacadeError(std::move(made.error())));
    // Stored before the start below, so that destroy finds the object even if that start fails.
    facade.state = *made;
    server::TargetOptions target{facade.options.host, facade.options.port, facade.options.udp};
    auto started = co_await (*made)->start(*keys, std::move(target));
    if (!started) co_return std::unexpected(FacadeError(std::move(started.error())));
  } else {
    const auto& ckeys = std::get<client::ClientKeys>(facade.keys);
    auto made = co_await client::TunnelClient::create(facade.dht_options, std::move(logger), std::move(fatal_tx), ckeys);
    if (!made) co_return std::unexpected(FacadeError(std::move(made.error())));
    facade.state = *made;
    client::LocalOptions local{facade.options.host, facade.options.port, facade.options.udp};
    auto started = co_await (*made)->start(std::move(local));
    if (!started) co_return std::unexpected(FacadeError(std::move(started.error())));
  }
  facade.started = true;
  co_return std::expected<void, FacadeError>{};
}

// The shared_ptr is copied to keep the object alive across the awaits. For a server, the tasks are
// aborted and awaited before the server is closed, and the DHT goes last; a client gives up its
// DHT first and then its listeners. If the DHT teardown fails, the status does not become
// "destroyed". state stays in place, so describe still works afterwards.
asio::awaitable<void> destroy(TunnelFacade& facade) {
  using cli::LogLevel;
  if (const auto* held = std::get_if<std::shared_ptr<server::TunnelServer>>(&facade.state)) {
    const std::shared_ptr<server::TunnelServer> srv = *held;
    log::write_line(srv->logger, LogLevel::Info, "Destroying server");
    if (srv->running) {
      for (auto& task : srv->running->tasks) (void)co_await task.abort_and_wait();
      co_await dht::server::close(srv->running->server);
    }
    log::write_line(srv->logger, LogLevel::Info, "Cleared DHT refresh interval");
    auto destroyed = co_await dht::destroy(srv->dht);
    if (!destroyed) co_return;
    {
      std::lock_guard guard(srv->status->lock);
      srv->status->text = "destroyed";
    }
    log::write_line(srv->logger, LogLevel::Info, "Server destroyed");
  } else if (const auto* held = std::get_if<std::shared_ptr<client::TunnelClient>>(&facade.state)) {
    const std::shared_ptr<client::TunnelClient> cl = *held;
    log::write_line(cl->logger, LogLevel::Info, "Destroying client");
    auto destroyed = co_await dht::destroy(cl->dht);
    if (!destroyed) co_return;
    co_await client::connect::close_client(cl->status.listeners);
    cl->status.status = "destroyed";
    log::write_line(cl->logger, LogLevel::Info, "Client destroyed");
  }
}

std::optional<dht::Dht> role_dht(const TunnelFacade& facade) {
  if (const auto* srv = std::get_if<std::shared_ptr<server::TunnelServer>>(&facade.state)) return (*srv)->dht;
  if (const auto* cl = std::get_if<std::shared_ptr<client::TunnelClient>>(&facade.state)) return (*cl)->dht;
  return std::nullopt;
}

// The key is the text that goes behind the mode mark of a connection string. The seed is absent
// for a public client and for a server that had no secret text. A private client reports the
// digest of its secret, which is also the seed of the matching server.
KeyTexts key_texts(const std::variant<server::ServerKeys, client::ClientKeys>& keys) {
  if (const auto* s = std::get_if<server::ServerKeys>(&keys)) return KeyTexts{s->derived_seed_hex, s->key_part};
  const auto& c = std::get<client::ClientKeys>(keys);
  if (c.is_private) {
    return KeyTexts{dht::key_to_hex(connection_string::sha256_of(c.key_text)),
                    c.key_text.empty() ? c.lookup_key : c.key_text};
  }
  return KeyTexts{std::nullopt, c.lookup_key};
}

TunnelInfo describe(const TunnelFacade& facade) {
  TunnelInfo info;
  info.protocol = "tcp";
  if (const auto* srv = std::get_if<std::shared_ptr<server::TunnelServer>>(&facade.state)) {
    auto texts = key_texts(facade.keys);
    info.key = std::move(texts.key);
    info.seed_hex = std::move(texts.seed_hex);
    info.role = "server";
    info.status = (*srv)->status->read();
    // Public key, target and mode are known only while running is set; otherwise those fields keep
    // their defaults and protocol stays "tcp".
    if ((*srv)->running) {
      const auto& running = *(*srv)->running;
      info.public_key = dht::z32::encode(running.key_pair.public_key);
      info.host = running.target.host ? *running.target.host : jsval::Value();
      info.port = running.target.port ? *running.target.port : jsval::Value();
      // The server's mode is named through the client's MODE constants, so the two sets of values
      // must agree.
      info.protocol = mode_text(static_cast<std::uint8_t>(server::start::protocol_mode(running.target.udp)));
      info.is_private = running.is_private;
    }
  } else if (const auto* cl = std::get_if<std::shared_ptr<client::TunnelClient>>(&facade.state)) {
    if (std::holds_alternative<client::ClientKeys>(facade.keys)) {
      auto texts = key_texts(facade.keys);
      info.key = std::move(texts.key);
      info.seed_hex = std::move(texts.seed_hex);
    }
    const auto& c = **cl;
    info.public_key = dht::z32::encode(c.server_key);
    if (c.status.mode) {
      info.host = c.status.host;
      info.port = c.status.port;
      info.protocol = mode_text(*c.status.mode);
    }
    info.status = c.status.status;
    info.is_private = c.is_private;
    info.role = "client";
  } else {
    auto texts = key_texts(facade.keys);
    info.key = std::move(texts.key);
    info.seed_hex = std::move(texts.seed_hex);
    info.is_private = is_private_keys(facade.keys);
    info.role = facade.options.server ? "server" : "client";
  }
  // Comes last because it needs is_private and key from the branches above. A private tunnel gets
  // "s000" and its secret, a public one "0000" and the public key.
  info.connection_string = std::string("tw://") + (info.is_private ? "s000" : "0000") + info.key;
  return info;
}

}  // namespace cli::facade
