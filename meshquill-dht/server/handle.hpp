#pragma once
// Starting a server on a node, making it listen under a key pair, and closing it.
//
//   auto [incoming_tx, incoming_rx] = server::incoming_channel();
//   auto shared = co_await server::start(node, std::move(local_requests), key_pair, options, incoming_tx);
//   co_await server::handle::listen(shared, key_pair);   // router entry, Listen, announce
//   while (auto c = co_await incoming_rx.recv()) { ... } // IncomingConnection
//   co_await server::handle::close(*shared, key_pair, relays);

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/error.hpp"
#include "meshquill-dht/peerdht/connect/options.hpp"
#include "meshquill-dht/peerdht/handle.hpp"
#include "meshquill-dht/server/types.hpp"

namespace meshquill_dht::server {

enum class ListenState : uint8_t { Idle = 0, Starting = 1, Listening = 2, Closed = 3 };

// What the owner's operations share about one server. Releasing the last reference stops the
// keepalive task and lets go of the actor's command channel, which ends the actor.
struct ServerShared {
  peerdht::PeerDhtHandle node;
  CommandSender commands;

  std::mutex listen_mutex;
  ListenState listen_state = ListenState::Idle;  // guarded by listen_mutex
  std::optional<KeyPair> key_pair;               // guarded by listen_mutex; set while listening

  std::mutex keepalive_mutex;
  std::optional<rt::TaskHandle<void>> keepalive;  // guarded by keepalive_mutex

  ServerShared(peerdht::PeerDhtHandle n, CommandSender c) : node(std::move(n)), commands(std::move(c)) {}
  ~ServerShared();
  ListenState state();
};

// Held while a listen registers its target; released armed, it undoes the registration.
class ServerHandle {
 public:
  ServerHandle(std::shared_ptr<ServerShared> shared, const Bytes32& target)
      : shared_(std::move(shared)), target_(target) {}
  ServerHandle(const ServerHandle&) = delete;
  ServerHandle& operator=(const ServerHandle&) = delete;
  ~ServerHandle();
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<ServerShared> shared_;
  Bytes32 target_{};
  bool armed_ = true;
};

// Starts the actor for the node's local requests (detached: it ends with the last command
// sender). Connections go to `incoming`. `connect`: the node's shared connect context, whose
// runtime, relay cache and held-socket registry the server uses; none: one of the server's own.
asio::awaitable<std::shared_ptr<ServerShared>> start(peerdht::PeerDhtHandle node, peerdht::LocalServerReceiver local,
                                                     KeyPair key_pair, ServerOptions options, IncomingSender incoming,
                                                     std::optional<peerdht::ConnectContext> connect = std::nullopt);

namespace handle {

// Makes the server listen under the key pair: router entry, Listen to the actor, announce, the
// accepted relays to the actor, then the keepalive task (server/keepalive.hpp). "server is already listening" while starting or listening,
// "server closed" after a close.
asio::awaitable<std::expected<std::vector<HolepunchRelay>, PeerDhtError>> listen(std::shared_ptr<ServerShared> shared,
                                                                                 KeyPair key_pair);

// Withdraws the server: keepalive stopped, router entry out, the key unannounced from its relays
// (at most 1.5 s), then every client record of the actor released. Reports nothing.
asio::awaitable<void> close(ServerShared& shared, KeyPair key_pair, std::vector<HolepunchRelay> relays);

// Takes the keepalive task out of the record and aborts it; nothing when none runs.
void stop_keepalive(ServerShared& shared);

// What releasing an armed ServerHandle does.
void drop(ServerShared& shared, const Bytes32& target);

// The actor's relay list (empty when the actor has gone).
asio::awaitable<std::vector<HolepunchRelay>> current_relays(const CommandSender& commands);

}  // namespace handle
}  // namespace meshquill_dht::server
