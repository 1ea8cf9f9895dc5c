#pragma once
// The facade's server on a `Dht`: one per DHT node for the node's whole life. Creating it starts
// the DHT package's server for the node and a task that wraps every established connection as a
// `TunnelStream` and queues it (16 at most) for the tunnel's accept loop. Listening announces the
// key and makes it findable on the LAN; closing withdraws both.
//
//   auto made = co_await dht::server::create(dht, dht::server::ServerOptions{});
//   auto& [server, incoming] = *made;
//   co_await dht::server::listen(server, key_pair);    // announce, then serve the key on the LAN
//   while (auto s = co_await dht::incoming::next(incoming)) { ... }   // TunnelStream
//   co_await dht::server::close(server);               // LAN entry out, unannounce, task ended
//
// The LAN part of a listen (node port, digest, responder, table entry) is done here, inside
// `listen`; callers never repeat it.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "dht/dht.hpp"
#include "dht/error.hpp"
#include "dht/nodes.hpp"
#include "dht/opts_map.hpp"
#include "dht/path.hpp"
#include "lan/messages.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/server/handle.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"

namespace dht {

// The receiving end of a server's incoming queue.
using ServerIncoming = rt::Receiver<TunnelStream>;
inline constexpr std::size_t INCOMING_QUEUE = 16;

namespace server {

// Asked about every client that has proven its key: true refuses it. Shared; called from any task.
using FirewallFn = std::function<bool(const std::array<std::uint8_t, 32>& remote_public_key)>;

struct ServerOptions {
  // Peers given by key and IPv4 address: the package's relay nodes.
  std::vector<KeyAddress> key_addresses;
  std::shared_ptr<const FirewallFn> firewall;  // none: every client is admitted
  // Asked before the server punches toward a client; none: it always may.
  std::shared_ptr<const nodes::NodeListsFn> decision;
  // Further settings, handed to the DHT package unchanged, except that its relay nodes are the
  // key addresses and its firewall and holepunch fields are the adapters of the two above when set.
  meshquill_dht::server::ServerOptions package;
};

// The options as the DHT package takes them: the key addresses as its relay nodes, the firewall
// and the decision behind their adapters, everything else as it is.
meshquill_dht::server::ServerOptions package_options(ServerOptions options);

// The server record. Each field has its own lock, held only to read, set or take it.
struct ServerRecord {
  std::mutex slot_lock;
  // The package's server until close takes it.
  std::shared_ptr<meshquill_dht::server::ServerShared> handle;  // under slot_lock
  bool closed = false;                                          // under slot_lock

  std::shared_ptr<LanState> lan;

  std::mutex task_lock;
  std::optional<rt::TaskHandle<void>> task;  // under task_lock: run_incoming

  std::mutex lan_lock;
  std::optional<lan::Digest> lan_digest;  // under lan_lock: registered with the responder
};

}  // namespace server

struct DhtServer {
  std::shared_ptr<server::ServerRecord> record;
  Dht dht;
};

namespace server {

struct Created {
  DhtServer server;
  ServerIncoming incoming;
};

// Fails with "Only one server per node is supported" when the DHT has had a server before.
asio::awaitable<std::expected<Created, DhtError>> create(Dht dht, ServerOptions options);

// Announces the key; then serves it on the LAN (see serve_on_lan). Fails with Destroyed on a
// destroyed DHT, "ALREADY_LISTENING: Already listening", "Server closed", or the announce's error.
asio::awaitable<std::expected<void, DhtError>> listen(DhtServer server, meshquill_dht::KeyPair key_pair);

// The LAN half of a listen, never failing: the node's port, the key's digest kept by the server,
// then (LAN discovery on and the DHT not destroyed) the responder started when none runs and the
// digest entered with the port. Problems are debug events only.
asio::awaitable<void> serve_on_lan(const DhtServer& server, const std::array<std::uint8_t, 32>& public_key);

// Removes the key from the LAN table, unannounces it (1.5 s at most) and stops the package's
// server, then ends the server task so that the incoming queue ends once drained. Always
// succeeds; a second call does nothing.
asio::awaitable<void> close(DhtServer server);

// The server task: wraps each established connection and queues it, waiting while the queue is
// full; ends when the connection channel closes or the queue's receiver has gone.
asio::awaitable<void> run_incoming(meshquill_dht::server::IncomingReceiver connections,
                                   rt::Sender<TunnelStream> incoming, Dht dht);

// The package's incoming connection as the tunnel stream wrapper takes it.
EstablishedConnection established(meshquill_dht::server::IncomingConnection conn);

}  // namespace server

namespace incoming {

// The next queued stream; none once the queue is closed and empty.
asio::awaitable<std::optional<TunnelStream>> next(ServerIncoming& incoming);

}  // namespace incoming

}  // namespace dht
