/*
 * Carries a handshake slot from "client reached" to an IncomingConnection in the owner's queue.
 * dial_client connects first and then joins accept_connection, which settles the socket, opens the
 * secret stream under a deadline, arranges socket reuse and makes the offer.
 * forward_punch_connected feeds the same path from the puncher: it stores the punched socket in a
 * shared cell and reports a FirstPacket, and choose_socket later reads that cell. Failures are
 * logged and not returned to the caller; whatever the coroutine owns is released when it ends.
 */
#include "meshquill-dht/server/conn.hpp"

#include <algorithm>

#include "diag/diag.hpp"
#include "meshquill-dht/secret_stream/transport.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::server::conn {

namespace {

constexpr const char* kTarget = "meshquill_dht::server::conn";

// The responder's side: its id message out, then the client's checked.
asio::awaitable<SecretStream::Result<SecretStream>> establish_responder(std::unique_ptr<secret_stream::Transport> t,
                                                                        HandshakeResult handshake) {
  auto stream = co_await SecretStream::establish(std::move(t), handshake, false);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // The stream is handed on only after this check, so a peer whose id message is missing or wrong
  // does not become a connection.
  auto checked = co_await stream->wait_remote_id();
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return std::move(*stream);
}

}  // namespace

driftsock::DriftSocket choose_socket(driftsock::DriftStream& stream, const driftsock::SocketAddr& client,
                                     driftsock::DriftSocket socket, PunchState* punch, uint32_t client_stream_id,
                                     const std::vector<std::string>& client_hosts) {
  if (!punch || !punch->connected_socket) return socket;
  // The cell stays empty until the puncher has reported a connection; until then the slot's own
  // socket is kept.
  auto punched = punch->connected_socket->get();
  // Already waiting there: the client's first packet connects the stream.
  if (!punched || *punched == socket) return socket;
  const std::string host = client.ip.to_string();
  // The comparison uses the host alone, so the client may arrive from a port it did not name. An
  // IPv6 source does not move the stream, even if its host is listed.
  if (!client.is_v4() || std::find(client_hosts.begin(), client_hosts.end(), host) == client_hosts.end()) {
    DIAG_DEBUG(kTarget, "server: stream stays on its socket", diag::f("err", "source not named by the client"),
               diag::f("addr", client));
    return socket;
  }
  auto moved = driftsock::connect(stream, *punched, client_stream_id, client);
  if (!moved) {
    DIAG_DEBUG(kTarget, "server: stream stays on its socket", diag::f("err", moved.error().message()),
               diag::f("addr", client));
    return socket;
  }
  return std::move(*punched);
}

asio::awaitable<std::optional<SecretStream>> open_secret_stream(driftsock::DriftStream stream,
                                                               driftsock::StreamOptions options,
                                                               HandshakeResult handshake) {
  driftsock::configure(stream.state(), options);
  auto bytes = driftsock::into_async(std::move(stream));
  auto established = establish_responder(secret_stream::make_transport(std::move(bytes)), std::move(handshake));
  // The awaitable built above starts running only when awaited, so the whole exchange counts
  // against the deadline. The result has two layers: an empty outer one means timeout, an error
  // inside means the exchange itself failed.
  auto outcome = co_await rt::timeout(SECRET_STREAM_DEADLINE, std::move(established));
  if (!outcome) {
    DIAG_DEBUG(kTarget, "server: secret stream timed out");
    co_return std::nullopt;
  }
  if (!*outcome) {
    DIAG_DEBUG(kTarget, "server: secret stream failed", diag::f("err", outcome->error().message()));
    co_return std::nullopt;
  }
  co_return std::move(**outcome);
}

asio::awaitable<void> accept_connection(HandshakeSlot slot, driftsock::SocketAddr client, IncomingSender incoming) {
  // Noted now because the punch state is released below. It says that the slot had a punch, not
  // that choose_socket picked the punched socket.
  const bool punched = static_cast<bool>(slot.punch);
  driftsock::DriftSocket socket =
      choose_socket(slot.stream, client, std::move(slot.socket), slot.punch.get(), slot.client_stream_id,
                    slot.client_hosts);
  // Released after choose_socket has read it and before the wait below, so the punch state is not
  // kept through the opening of the secret stream.
  slot.punch.reset();
  // The control handle must be taken before the next line moves the stream away.
  driftsock::StreamControl control = driftsock::control_handle(slot.stream);
  auto stream = co_await open_secret_stream(std::move(slot.stream), slot.stream_options, slot.handshake);
  // The pending attempt is kept while the secret stream opens and dropped on either outcome, hence
  // before the check.
  slot.pending.reset();
  if (!stream) co_return;
  // The socket stays for reuse while the connection lives: a punched socket is put into the
  // registry, any other is leased only when someone holds it already (the node's own never is).
  std::optional<peerdht::reuse::HeldSocket> lease;
  if (slot.held) {
    lease = punched ? peerdht::reuse::held::hold_socket(slot.held, socket)
                    : peerdht::reuse::held::acquire(slot.held, socket);
    // Without a punch the route is recorded even if no lease was obtained; with one, it needs the
    // lease. IPv6 clients get no route, as the entry is an Ipv4Peer.
    if (client.is_v4() && (!punched || lease)) {
      peerdht::reuse::held::add_route(*slot.held, slot.handshake.remote_public_key, socket,
                                      Ipv4Peer{client.ip.to_string(), client.port});
    }
    slot.held.reset();
  }
  // Read before the lease is moved into the connection.
  const bool kept = lease.has_value();
  DIAG_DEBUG(kTarget, "server: connection socket", diag::f("addr", client), diag::f("punched", punched),
             diag::f("kept", kept));
  IncomingConnection connection{.stream = std::move(*stream),
                                .client = client,
                                .socket = std::move(socket),
                                .remote_public_key = slot.handshake.remote_public_key,
                                .relay_stream_id = std::nullopt,
                                .direct_path = std::nullopt,
                                .control = std::move(control),
                                .held = std::move(lease)};
  // try_send does not wait, so a slow owner cannot hold this task up; a refused connection is
  // dropped along with its socket lease.
  if (incoming.try_send(std::move(connection)) != rt::TrySendResult::Ok)
    DIAG_DEBUG(kTarget, "server: incoming channel is full or closed, connection dropped", diag::f("addr", client));
}

asio::awaitable<void> dial_client(HandshakeSlot slot, driftsock::SocketAddr client, IncomingSender incoming) {
  // The stream must be connected before the secret stream can run over it. On failure the slot
  // dies with this coroutine, and nothing is queued.
  auto connected = driftsock::connect(slot.stream, slot.socket, slot.client_stream_id, client);
  if (!connected) {
    DIAG_DEBUG(kTarget, "server: dial failed", diag::f("err", connected.error().message()), diag::f("addr", client));
    co_return;
  }
  co_await accept_connection(std::move(slot), client, std::move(incoming));
}

asio::awaitable<void> forward_punch_connected(EventSender actor, std::shared_ptr<ConnectedSocket> cell, uint64_t id,
                                              holepuncher::EventReceiver events) {
  // One event is awaited and no more: if the channel ends or the event is not a connection, the
  // actor hears nothing from here.
  auto event = co_await events.recv();
  if (!event) co_return;
  auto* connected = std::get_if<holepuncher::Connected>(&*event);
  if (!connected) co_return;
  // The socket goes into the cell before the event is sent. In the other order the actor could
  // serve FirstPacket first, and choose_socket would find the cell empty and stay on the slot's
  // socket.
  cell->put(connected->socket);
  actor.send(FirstPacket{connected->from, id});
}

}  // namespace meshquill_dht::server::conn
