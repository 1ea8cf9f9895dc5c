#pragma once
// The run's tunnel record: every key and key text of the run, the DHT options, the logger, the
// fatal-message sender and, once started, the server or client role. The server and client run
// modes make it with connection_string::build before anything touches the network.

#include <array>
#include <cstdint>
#include <string_view>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <optional>

#include <asio/awaitable.hpp>

#include "console/console.hpp"
#include "cli/tunnel_options.hpp"
#include "client/error.hpp"
#include "client/keys.hpp"
#include "dht/dht.hpp"
#include "dht/key_error.hpp"
#include "dht/options.hpp"
#include "meshquill-dht/debug_form.hpp"
#include "rt/channel.hpp"
#include "rt/random.hpp"
#include "server/error.hpp"
#include "server/keys.hpp"

namespace server {
struct TunnelServer;
}
namespace client {
struct TunnelClient;
}

namespace cli {

// The facade's error: a kind that wraps another prints the wrapped one's text alone.
class FacadeError {
 public:
  struct InvalidKeyFormat {
    std::string text;
  };
  struct KeyIsEmpty {};
  struct NoHostSpecified {};
  using Key = dht::KeyError;
  using Server = server::ServerError;
  using Client = client::ClientError;
  MESHQUILL_DHT_ERROR_VARIANTS(FacadeError, InvalidKeyFormat, KeyIsEmpty, NoHostSpecified, Key, Server, Client)
};

struct TunnelFacade {
  std::shared_ptr<const dht::DhtOptions> dht_options;
  Logger logger;
  // Written once by the facade's start.
  std::variant<std::monostate, std::shared_ptr<server::TunnelServer>, std::shared_ptr<client::TunnelClient>> state;
  std::variant<server::ServerKeys, client::ClientKeys> keys;
  TunnelOptions options;
  rt::UnboundedSender<std::string> fatal_tx;
  bool started = false;
};

namespace connection_string {

// SHA-256 of a secret text: the seed both ends derive from it.
std::array<std::uint8_t, 32> sha256_of(std::string_view text);

// Derives the run's keys from the options' key text and mode: "Key is empty" for a client without
// a key, "No host specified" for a server without a host. A server without a key text gets a
// fresh random secret (private) or seed (public) from `random`; nothing is drawn on failure.
std::expected<TunnelFacade, FacadeError> build(std::shared_ptr<const dht::DhtOptions> dht_options, TunnelOptions options,
                                               Logger logger, rt::UnboundedSender<std::string> fatal_tx, rt::Random& random);

}  // namespace connection_string

namespace facade {

// Brings the run's role up once: creates its DHT node (the client's with the shared key pair in
// private mode) and runs its start. A second call after the role exists does nothing.
asio::awaitable<std::expected<void, FacadeError>> start(TunnelFacade& facade);

// Closes the role in order, logging its INFO lines: a server aborts its tasks, closes its DHT
// server and destroys its DHT; a client destroys its DHT and closes its local listeners. A failed
// DHT destroy ends the sequence there. Nothing happens before a role exists.
asio::awaitable<void> destroy(TunnelFacade& facade);

// The role's DHT node, once the start has made it.
std::optional<dht::Dht> role_dht(const TunnelFacade& facade);

// What the run modes' banner shows about the tunnel.
struct TunnelInfo {
  std::string key;
  std::string connection_string;
  std::string public_key;
  std::optional<std::string> seed_hex;
  jsval::Value host;
  jsval::Value port;
  std::string role;
  std::string protocol;
  std::optional<std::string> status;
  bool is_private = false;
};

struct KeyTexts {
  std::optional<std::string> seed_hex;
  std::string key;
};
KeyTexts key_texts(const std::variant<server::ServerKeys, client::ClientKeys>& keys);

// Reads the facade in whatever state it is; never fails.
TunnelInfo describe(const TunnelFacade& facade);

}  // namespace facade

}  // namespace cli

MESHQUILL_DHT_FORMATTER(cli::FacadeError);
