/*
 * Takes one relayed client from pairing to a finished connection. start_pairing spawns
 * connect_to_relay, whose outcome reaches the actor as an event; accept_relayed takes the
 * resulting pairing together with the handshake slot, and watch_relayed stays behind after it to
 * report the end of the relay's use. These coroutines own what they work on, since slot, pairing
 * and senders are passed by value, and they answer the actor only with events that carry the entry
 * id.
 */
#include "meshquill-dht/server/relay.hpp"

#include <algorithm>
#include <utility>

#include <asio/this_coro.hpp>

#include "diag/diag.hpp"
#include "meshquill-dht/peerdht/connect/relayed.hpp"
#include "meshquill-dht/peerdht/relay/upgrade.hpp"
#include "meshquill-dht/server/conn.hpp"
#include "meshquill-dht/spawn_unit.hpp"

namespace meshquill_dht::server::relay {

namespace {

constexpr const char* kTarget = "meshquill_dht::server::relay";

namespace up = peerdht::relay::upgrade;

// The result of the wait is discarded, so a wait that ends without the flag turning true counts
// too: an upgrade that ended without moving the stream also lets the watcher finish.
asio::awaitable<void> wait_moved(rt::WatchReceiver<bool> direct_path) {
  (void)co_await direct_path.wait_for([](bool moved) { return moved; });
}

void give_up(const EventSender& events, uint64_t id) { events.send(RelayDone{id}); }

}  // namespace

rt::TaskHandle<void> start_pairing(const ServerState& state, const Bytes32& relay_key, const Bytes32& token,
                                   bool is_initiator, uint32_t stream_id, uint64_t id, const EventSender& events) {
  // The listening key pair wins when there is one. The connector and the public key in the
  // arguments must come from the same pair.
  const KeyPair& key_pair = state.listen_key_pair ? *state.listen_key_pair : state.key_pair;
  peerdht::relay::PairArgs args{peerdht::connect::relayed::relay_connector(state.connect, key_pair),
                                key_pair.public_key,
                                relay_key,
                                token,
                                is_initiator,
                                stream_id,
                                peerdht::relay::RELAY_KEEPALIVE,
                                peerdht::relay::select::addresses_of(state.options.relay_nodes, relay_key)};
  return rt::spawn(state.runtime.executor(), connect_to_relay(std::move(args), id, events));
}

asio::awaitable<void> connect_to_relay(peerdht::relay::PairArgs args, uint64_t id, EventSender events) {
  auto outcome = co_await peerdht::relay::pair::pair_through_relay(std::move(args));
  // Success and failure travel in the same event, so the actor also hears of a pairing that
  // failed.
  RelayPaired paired(std::move(outcome), id);
  events.send(std::move(paired));
}

asio::awaitable<void> accept_relayed(HandshakeSlot slot, peerdht::RelayPairing pairing, uint64_t id,
                                     EventSender events, IncomingSender incoming,
                                     std::vector<std::string> client_hosts) {
  auto ex = co_await asio::this_coro::executor;
  // Taken while the slot still owns the stream; it stays usable after the stream has moved into
  // the secret stream.
  driftsock::StreamControl control = driftsock::control_handle(slot.stream);
  // The client may have reached the stream on its own already (its first packet set the remote).
  std::optional<driftsock::SocketAddr> remote = up::remote_of(control);
  if (!remote) {
    auto joined = driftsock::connect(slot.stream, pairing.relay_socket, pairing.remote_id, pairing.relay_address);
    if (!joined) {
      DIAG_DEBUG(kTarget, "server: relay connect failed", diag::f("err", DriftError(std::move(joined.error())).message()));
      give_up(events, id);
      co_return;
    }
    // Read back from the stream rather than assumed, because the comparison below decides which
    // set-up runs.
    remote = up::remote_of(control);
  }
  if (!remote) {
    give_up(events, id);
    co_return;
  }
  // The client's own packets set the remote first. The pairing is destroyed in its own block, as
  // the parameter would otherwise live through the whole ordinary set-up.
  if (!(*remote == pairing.relay_address)) {
    DIAG_DEBUG(kTarget, "server: client arrived first, relay dropped", diag::f("addr", *remote));
    { auto released = std::move(pairing); }
    co_await conn::accept_connection(std::move(slot), *remote, std::move(incoming));
    co_return;
  }

  driftsock::ControlWatch closed = driftsock::subscribe(control);
  // Only `pairing.client` is moved out below; socket, id and address stay valid for the incoming
  // connection.
  const peerdht::relay::RelayPath back{pairing.relay_socket, pairing.remote_id, pairing.relay_address};
  rt::WatchReceiver<bool> direct_path =
      up::spawn_server_upgrade(ex, control, std::move(pairing.client), slot.client_stream_id, slot.socket, back,
                               std::move(client_hosts));
  rt::WatchReceiver<bool> watched = direct_path;

  // Releases the punch and the relay attempt before the await, so neither lasts through the secret
  // stream's set-up.
  slot.punch.reset();
  slot.pending.reset();
  auto stream = co_await conn::open_secret_stream(std::move(slot.stream), slot.stream_options, slot.handshake);
  if (!stream) {
    // No watcher runs yet, so the actor must be told here.
    give_up(events, id);
    co_return;
  }
  // Started before the hand-over: if the queue refuses the connection, the watcher is already
  // there to see its stream close.
  spawn_unit::spawn_detached(ex, watch_relayed(std::move(watched), std::move(closed), id, events));
  IncomingConnection connection{.stream = std::move(*stream),
                                .client = pairing.relay_address,
                                .socket = pairing.relay_socket,
                                .remote_public_key = slot.handshake.remote_public_key,
                                .relay_stream_id = pairing.remote_id,
                                .direct_path = std::move(direct_path),
                                .control = control};
  if (incoming.try_send(std::move(connection)) != rt::TrySendResult::Ok)
    DIAG_DEBUG(kTarget, "server: incoming channel is full or closed, relayed connection dropped");
}

asio::awaitable<void> watch_relayed(rt::WatchReceiver<bool> direct_path, driftsock::ControlWatch control, uint64_t id,
                                    EventSender events) {
  (void)co_await peerdht::relay::first_of(peerdht::relay::wait_closed(std::move(control)),
                                          wait_moved(std::move(direct_path)));
  give_up(events, id);
}

}  // namespace meshquill_dht::server::relay
