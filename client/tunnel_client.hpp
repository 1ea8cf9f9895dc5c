#pragma once
// The tunnel client role: its own DHT node, the server's key, and once started the local TCP
// and/or UDP listeners that open one tunnel stream per local connection or UDP source.
//
//   auto made = co_await client::TunnelClient::create(dht_options, logger, fatal_tx, keys);
//   auto started = co_await (*made)->start(client::LocalOptions{host, port, udp});

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "console/console.hpp"
#include "client/error.hpp"
#include "client/keys.hpp"
#include "dht/dht.hpp"
#include "dht/options.hpp"
#include "jsval/value.hpp"
#include "pipe/tcp_proxy.hpp"
#include "rt/channel.hpp"

namespace client {

inline constexpr std::uint8_t MODE_TCP = 0;
inline constexpr std::uint8_t MODE_UDP = 1;
inline constexpr std::uint8_t MODE_TCP_UDP = 2;
inline constexpr std::uint16_t DEFAULT_PORT = 8989;
inline constexpr const char* DEFAULT_HOST = "127.0.0.1";

// The client's own host, port and UDP values (a value that is absent or null does not count).
struct LocalOptions {
  std::optional<jsval::Value> host;
  std::optional<jsval::Value> port;
  std::optional<jsval::Value> udp;
};

// The WARN text of a protocol warning index (0 to 2).
const char* protocol_warning(std::uint8_t index);

struct ProtocolChoice {
  std::uint8_t mode = MODE_TCP;
  std::optional<std::uint8_t> warning;
  friend bool operator==(const ProtocolChoice&, const ProtocolChoice&) = default;
};

namespace connect {

// Merges the client's UDP value (`local`, only when it counts) with the record's "udp" and
// "tagged" values; `record_names_port` tells whether the record has a non-null port.
ProtocolChoice protocol_mode(const jsval::Value* local, const jsval::Value* record_udp,
                             const jsval::Value* record_tagged, bool record_names_port);

}  // namespace connect

// One running local listener: the address it is bound to and its task.
using Listener = pipes::Started;

// The host the local listener binds when the client gave none: the record's host only when it is
// a loopback address (a remote record must not open the tunnel to the network), else 127.0.0.1.
// Sets `refused` when the record's host was set aside.
std::string record_bind_host(const jsval::Value& record_host, bool& refused);

// What the start resolved and started, shared with the server description.
struct ClientStatus {
  jsval::Value port;
  jsval::Value host;
  std::optional<std::uint8_t> warning;
  std::optional<std::uint8_t> mode;  // none until the record has been read
  std::string status;                // "", "waiting", "listening"
  std::vector<Listener> listeners;   // TCP first in TCP+UDP mode
};

struct TunnelClient {
  dht::Dht dht;
  cli::Logger logger;
  rt::UnboundedSender<std::string> fatal_tx;
  std::string lookup_key;
  bool is_private = false;
  std::array<std::uint8_t, 32> server_key{};
  ClientStatus status;

  // Decodes the lookup key (the server's public key, or in private mode the seed of the shared
  // key pair) and creates the role's DHT node, with that key pair in private mode.
  static asio::awaitable<std::expected<std::shared_ptr<TunnelClient>, ClientError>> create(
      std::shared_ptr<const dht::DhtOptions> dht_options, cli::Logger logger,
      rt::UnboundedSender<std::string> fatal_tx, const ClientKeys& keys);

  // Reads the server's record, decides host, port and protocol, and starts the local listeners.
  // A listener that cannot bind is reported on the fatal-message channel; the start still
  // succeeds.
  asio::awaitable<std::expected<void, ClientError>> start(LocalOptions options);
};

namespace connect {

// Aborts each listener task and waits until it has ended.
asio::awaitable<void> close_client(std::vector<Listener>& listeners);

// The fatal text of a listener that could not bind.
std::string listen_error_text(const driftsock::IoError& error, const std::string& host, std::uint16_t port);

}  // namespace connect

}  // namespace client
