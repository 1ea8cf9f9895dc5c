#pragma once
// The tunnel server role: its own DHT node, and once started the facade server listening under
// the server's key pair, the loop that serves incoming tunnel streams, the published host record
// and its refresh task.
//
//   auto made = co_await server::TunnelServer::create(dht_options, logger, fatal_tx);
//   auto started = co_await (*made)->start(keys, server::TargetOptions{host, port, udp});

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "console/console.hpp"
#include "dht/dht.hpp"
#include "dht/options.hpp"
#include "dht/server.hpp"
#include "jsval/value.hpp"
#include "meshquill-dht/crypto.hpp"
#include "rt/channel.hpp"
#include "rt/random.hpp"
#include "rt/task.hpp"
#include "server/error.hpp"
#include "server/keys.hpp"
#include "server/listen.hpp"

namespace server {

// The local service the server forwards to, as the options give it.
struct TargetOptions {
  std::optional<jsval::Value> host;
  std::optional<jsval::Value> port;
  // Absent, a boolean, or the text "both" for TCP and UDP together.
  std::optional<jsval::Value> udp;
};

// What a started server keeps.
struct RunningState {
  dht::DhtServer server;
  meshquill_dht::KeyPair key_pair;
  std::string record_text;
  // The listen task (when the listen had to wait), the connection loop, the refresh task.
  std::vector<rt::TaskHandle<void>> tasks;
  TargetOptions target;
  bool is_private = false;
};

struct TunnelServer {
  dht::Dht dht;  // created without a key pair: the node has a random identity
  cli::Logger logger;
  rt::UnboundedSender<std::string> fatal_tx;
  // No text until the listen has succeeded, then "listening".
  std::shared_ptr<StatusCell> status = std::make_shared<StatusCell>();
  std::optional<RunningState> running;

  // Creates the role's DHT node (no key pair).
  static asio::awaitable<std::expected<std::shared_ptr<TunnelServer>, ServerError>> create(
      std::shared_ptr<const dht::DhtOptions> dht_options, cli::Logger logger, rt::UnboundedSender<std::string> fatal_tx);

  // Key pair from the seed, firewall in private mode, facade server, listen (finished in a task of
  // its own when it has to wait), connection loop, first record publish (awaited), refresh task.
  // Fails only before the server is up or when the first publish fails; a failed listen reaches
  // the fatal-message channel instead.
  asio::awaitable<std::expected<void, ServerError>> start(const ServerKeys& keys, TargetOptions target,
                                                          rt::Random& random = rt::secure_random());
};

namespace listen {

// The listen step: dht::server::listen of the facade server under the key pair.
asio::awaitable<ListenResult> listen(dht::DhtServer server, meshquill_dht::KeyPair key_pair);

// The outcome of a listen that needs no waiting to end: a destroyed DHT, a server that already
// listens or is closed. None when the listen has to go on the network.
std::optional<dht::DhtError> fails_at_once(const dht::DhtServer& server);

}  // namespace listen

}  // namespace server
