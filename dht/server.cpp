/*
 * Runs the node's single server from creation to close. create claims the node's request receiver,
 * starts the package's server and spawns run_incoming, which turns connections into TunnelStreams
 * and queues them for the accept loop. listen announces a key, after which serve_on_lan enters its
 * digest with the LAN responder. close takes down the LAN entry, then the package's server, then
 * the task. These calls meet in ServerRecord, whose locks are released before a co_await, so none
 * is held across a suspension.
 */
#include "dht/server.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "diag/diag.hpp"
#include "dht/connect.hpp"
#include "lan/responder.hpp"

namespace dht::server {

namespace pkg = meshquill_dht::server;
using meshquill_dht::KeyPair;
using meshquill_dht::PeerDhtError;

EstablishedConnection established(pkg::IncomingConnection conn) {
  // A relayed connection's details: the relay's stream id for this side. The server hands over no
  // further details, so their 32 bytes stay zero.
  auto ex = conn.stream.get_executor();
  // The executor had to be read before this, which moves the stream out of conn.
  EstablishedConnection out{.stream = std::move(conn.stream),
                            .drift = std::move(conn.control),
                            .remote_public_key = conn.remote_public_key,
                            .details_id = conn.relay_stream_id.value_or(0),
                            .details = {},
                            .path = std::nullopt,
                            .lease = path::keep_socket(std::move(conn.socket), std::move(conn.held))};
  // Without a direct_path watch the path stays empty and no follower task starts.
  if (conn.direct_path) out.path = path::path_state(ex, std::move(*conn.direct_path));
  return out;
}

asio::awaitable<std::expected<Created, DhtError>> create(Dht dht, ServerOptions options) {
  std::optional<meshquill_dht::peerdht::LocalServerReceiver> requests;
  {
    std::lock_guard lock(dht.state->server_slot_lock);
    // Taking the receiver out claims the server. Nothing here puts it back, so a second create
    // finds the slot empty even after a close.
    requests.swap(dht.state->server_slot);
  }
  if (!requests) co_return std::unexpected(DhtError::backend("Only one server per node is supported"));

  auto package = package_options(std::move(options));
  auto [conn_tx, conn_rx] = pkg::incoming_channel();
  auto ex = co_await asio::this_coro::executor;
  auto shared = co_await pkg::start(dht.state->peer, std::move(*requests), dht.state->default_key_pair,
                                    std::move(package), std::move(conn_tx), node_context(dht, ex));
  auto [queue_tx, queue_rx] = rt::bounded_channel<TunnelStream>(INCOMING_QUEUE);

  auto record = std::make_shared<ServerRecord>();
  record->handle = std::move(shared);
  record->lan = dht.state->lan;
  record->task.emplace(rt::spawn(ex, run_incoming(std::move(conn_rx), std::move(queue_tx), dht)));
  {
    std::lock_guard lock(dht.state->servers_lock);
    dht.state->servers.push_back(record);
  }
  co_return Created{DhtServer{std::move(record), std::move(dht)}, std::move(queue_rx)};
}

asio::awaitable<void> run_incoming(pkg::IncomingReceiver connections, rt::Sender<TunnelStream> incoming, Dht dht) {
  for (;;) {
    auto conn = co_await connections.recv();
    if (!conn) co_return;
    auto stream = path::wrap_stream(*dht.state, established(std::move(*conn)));
    // A refused connection, as on a suspended node, is dropped and the task carries on with the
    // next one.
    if (!stream) continue;
    auto sent = co_await incoming.send(std::move(*stream));
    if (!sent) co_return;
  }
}

asio::awaitable<std::expected<void, DhtError>> listen(DhtServer server, KeyPair key_pair) {
  if (server.dht.state->destroyed.load()) co_return std::unexpected(DhtError(DhtError::Destroyed{}));
  std::shared_ptr<pkg::ServerShared> handle;
  {
    std::lock_guard lock(server.record->slot_lock);
    // A copy, so the package's server stays alive through the awaits below even if close takes the
    // record's handle meanwhile.
    handle = server.record->handle;
  }
  if (!handle) co_return std::unexpected(coded_error_message(PeerDhtError(PeerDhtError::ServerClosed{})));
  // Kept for the LAN step, since key_pair moves into the package's call.
  const auto public_key = key_pair.public_key;
  auto listened = co_await pkg::handle::listen(std::move(handle), std::move(key_pair));
  if (!listened) co_return std::unexpected(coded_error_message(std::move(listened.error())));
  co_await serve_on_lan(server, public_key);
  co_return std::expected<void, DhtError>{};
}

asio::awaitable<void> serve_on_lan(const DhtServer& server, const std::array<std::uint8_t, 32>& public_key) {
  auto port = co_await meshquill_dht::rpc::handle_state::local_port(server.dht.state->node);
  if (!port) {
    const PeerDhtError error(std::move(port.error()));
    DIAG_DEBUG("pondrake_dht_meshquill::server", fmt::format("lan: no local port: {}", error.message()));
    co_return;
  }
  const auto digest = lan::key_digest(public_key);
  {
    std::lock_guard lock(server.record->lan_lock);
    // Stored before the digest is served, and even when LAN discovery turns out to be off, so that
    // close can look it up.
    server.record->lan_digest = digest;
  }
  auto ex = co_await asio::this_coro::executor;
  LanState& lan_state = *server.record->lan;
  // Keeps the stopped check, the responder's start and the new entry together as one step. No
  // co_await may follow while it is held, so the executor is fetched first.
  std::lock_guard lock(lan_state.lock);
  if (!lan_state.config.enabled || lan_state.stopped) co_return;
  // The responder belongs to the shared LAN state: the first listen that needs it starts it, and
  // later ones reuse it.
  if (!lan_state.responder) {
    auto started = lan::responder::start(ex, lan_state.config);
    if (!started) {
      DIAG_DEBUG("pondrake_dht_meshquill::node",
                 fmt::format("lan: responder did not start: {}", started.error().message()));
      co_return;
    }
    lan_state.responder.emplace(std::move(*started));
  }
  lan::responder::serve(*lan_state.responder, digest, *port);
}

asio::awaitable<void> close(DhtServer server) {
  ServerRecord& record = *server.record;
  std::optional<lan::Digest> digest;
  {
    std::lock_guard lock(record.lan_lock);
    digest = record.lan_digest;
  }
  if (digest) {
    std::lock_guard lock(record.lan->lock);
    if (record.lan->responder) lan::responder::unserve(*record.lan->responder, *digest);
  }

  std::shared_ptr<pkg::ServerShared> handle;
  {
    std::lock_guard lock(record.slot_lock);
    // Of several closes one gets the handle; the others find null and skip the package's shutdown.
    // A later listen also sees null and reports a closed server.
    handle = std::exchange(record.handle, nullptr);
    record.closed = true;
  }
  if (handle) {
    // The package's state moves to closed here, so that a listen still announcing withdraws its
    // key itself when it ends.
    std::optional<KeyPair> listening;
    {
      std::lock_guard lock(handle->listen_mutex);
      // The old state is read and replaced under one lock. Only a listen that has finished leaves
      // a key to unannounce here.
      if (handle->listen_state == pkg::ListenState::Listening) listening = handle->key_pair;
      handle->listen_state = pkg::ListenState::Closed;
    }
    if (listening) {
      auto relays = co_await pkg::handle::current_relays(handle->commands);
      co_await pkg::handle::close(*handle, std::move(*listening), std::move(relays));
    } else {
      handle->commands.send(pkg::CloseAll{});
    }
    handle.reset();
  }

  std::optional<rt::TaskHandle<void>> task;
  {
    std::lock_guard lock(record.task_lock);
    task.swap(record.task);
  }
  // The abort also reaches a task that is waiting for room in a full queue. Once it has ended, its
  // sender is gone, so the reader gets the streams still queued and then the end.
  if (task) (void)co_await task->abort_and_wait();
}

}  // namespace dht::server

namespace dht::incoming {

asio::awaitable<std::optional<TunnelStream>> next(ServerIncoming& incoming) {
  auto stream = co_await incoming.recv();
  // A failed receive means the queue has ended; as none it also ends a plain while loop over next.
  if (!stream) co_return std::nullopt;
  co_return std::move(*stream);
}

}  // namespace dht::incoming
