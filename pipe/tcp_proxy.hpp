#pragma once
// The client's local listeners hand every new local connection or UDP source a connect operation
// of its own, made from one settings record: the TCP listener here, the UDP listener in
// udp_proxy.hpp.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "console/console.hpp"
#include "dht/connect.hpp"
#include "dht/dht.hpp"
#include "pipe/piper.hpp"
#include "rt/task.hpp"

namespace pipes {

// A bound local address.
struct SocketAddress {
  asio::ip::address ip;
  std::uint16_t port = 0;
  std::string to_string() const;
};

// What every per-stream connect operation of one listener needs.
struct StreamConnectSettings {
  dht::ConnectOptions connect_options;
  dht::Dht dht;
  std::array<std::uint8_t, 32> server_key{};
  dht::connect::TagChoice stream_tag_choice;
};

// What the client start gives its listeners.
struct ClientContext {
  cli::Logger logger;
  dht::Dht dht;
  std::array<std::uint8_t, 32> server_key{};
  dht::connect::TagChoice stream_tag;
};

// The TCP listener's settings: cached routes may be tried, local addresses are shared.
StreamConnectSettings tcp_settings(const ClientContext& ctx);
// The UDP listener's settings: no cached route, local addresses shared.
StreamConnectSettings udp_settings(const ClientContext& ctx);

// A new, not yet started connect operation with its own copy of the settings: nothing is sent
// before it is first awaited.
ConnectOp clone_connect_future(const StreamConnectSettings& settings);

// A bound listener and the task that serves it.
struct Started {
  SocketAddress bound;
  rt::TaskHandle<void> task;
};

namespace tcp_proxy {

inline constexpr int BACKLOG = 128;

// Binds the local TCP listener (the first resolved address that can be bound) and starts the
// accept loop: one detached piper with its own tunnel stream per accepted connection.
asio::awaitable<std::expected<Started, driftsock::IoError>> run(ClientContext ctx, std::string host,
                                                                std::uint16_t port);

// Accepts until the listener fails or the task is aborted; pipers already started run on.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, StreamConnectSettings settings,
                                  cli::Logger logger);

}  // namespace tcp_proxy

}  // namespace pipes
