/*
 * Turns a path to the server that was already found into a connection, and runs the background
 * search that may give a relayed connection a direct path later. A found path gets a socket, its
 * own or the node's, then a Drift stream and a secret stream keyed by the path's handshake. The
 * background part chains two tasks: one waits out the delay and races the LAN dial against the
 * punch, the other joins it and attaches a socket to the outcome. The rest reaches relay nodes,
 * through a connector that the context supplies or through an ordinary connect whose result is
 * repacked for the relay session.
 */
#include "meshquill-dht/peerdht/connect/relayed.hpp"

#include <utility>

#include "meshquill-dht/peerdht/connect.hpp"
#include "meshquill-dht/peerdht/connect/lan.hpp"
#include "meshquill-dht/peerdht/stream.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::peerdht::connect::relayed {

namespace {

namespace peer_stream = meshquill_dht::peerdht::stream;

PeerDhtError establishment(std::string text) { return PeerDhtError::StreamEstablishment{std::move(text)}; }

// Moves the parts of an opened peer stream into a connection; an error passes through unchanged.
Connected connection_of(std::expected<peer_stream::PeerStream, PeerDhtError> opened, const driftsock::SocketAddr& remote) {
  if (!opened) return std::unexpected(std::move(opened.error()));
  return PeerConnection{std::move(opened->stream), remote, std::move(opened->socket), std::move(opened->control),
                        std::nullopt};
}

}  // namespace

// The reference parameters are read after suspension points, so the caller must keep them alive
// until the awaitable has finished.
asio::awaitable<Connected> open_peer_stream(const ConnectContext& ctx, std::optional<driftsock::DriftSocket> socket,
                                            std::optional<driftsock::DriftStream> made, uint32_t local_id,
                                            const Ipv4Peer& to, const std::optional<DriftInfo>& server_drift,
                                            const HandshakeResult& keys) {
  const peer_stream::PeerTarget peer{to, server_drift};
  // Resolved before any socket is made or used, so a target that cannot be resolved ends the call
  // with nothing opened.
  auto target = peer_stream::remote_drift_target(peer);
  if (!target) co_return std::unexpected(establishment(std::move(target.error())));
  const driftsock::SocketAddr remote = target->address;
  if (made && !socket) {
    // A stream made beforehand with no socket to run on: a fresh one.
    driftsock::DriftSocket fresh = driftsock::create_socket(ctx.runtime);
    auto bound = driftsock::bind(fresh, driftsock::SocketAddr::unspecified_v4());
    if (!bound) co_return std::unexpected(PeerDhtError(DriftError(std::move(bound.error()))));
    socket = std::move(fresh);
  }
  // From here a stream made beforehand has a socket, given or fresh, so the dereference below is
  // valid. Without such a stream the optional may still be empty and is handed on as it is.
  if (made) {
    auto established = co_await peer_stream::establish_secret_stream(std::move(*made), std::move(*socket), peer,
                                                                     driftsock::StreamOptions{}, keys);
    co_return connection_of(std::move(established), remote);
  }
  auto dialled = co_await peer_stream::open_drift_stream(ctx.runtime, std::move(socket), local_id, peer,
                                                         driftsock::StreamOptions{}, keys);
  co_return connection_of(std::move(dialled), remote);
}

asio::awaitable<Connected> open_relay_socket(std::optional<driftsock::DriftStream> stream, const ConnectContext& ctx,
                                             FoundPath found, const Bytes32& server_key, bool reusable) {
  std::optional<driftsock::DriftSocket> socket = found.socket;
  // Recorded before the fallback below fills `socket`; afterwards the path's own socket and the
  // node's could not be told apart, and the node's would be put on hold for reuse too.
  const bool own_socket = socket.has_value();
  if (!socket) {
    auto node_socket = co_await handle::connection_socket(ctx.dht);
    if (!node_socket) co_return std::unexpected(std::move(node_socket.error()));
    socket = std::move(*node_socket);
  }
  if (!found.handshake) co_return std::unexpected(establishment("no handshake for the found path"));
  const Ipv4Peer to{found.address.host, found.address.port};
  // A copy, because the original is moved into the stream set-up while the hold and the route
  // below still have to name the same socket.
  const driftsock::DriftSocket used = *socket;
  auto connected = co_await open_peer_stream(ctx, std::move(socket), std::move(stream), found.stream_id, to,
                                             found.server_drift, *found.handshake);
  // A socket that the punch or the LAN dial brought stays for the next connect to this server.
  if (connected && own_socket && reusable && ctx.held) {
    // The route is added only once the hold has given a lease; without one the connection is still
    // returned, just not offered for reuse.
    if (auto lease = reuse::held::hold_socket(ctx.held, used)) {
      connected->held = std::move(lease);
      reuse::held::add_route(*ctx.held, server_key, used, to);
    }
  }
  co_return connected;
}

namespace {

// Takes its arguments by value, since it runs as a spawned task and may sleep long after the
// spawning call has returned.
asio::awaitable<PunchRace> delayed_race(connect::holepunch::HolepunchInputs inputs, std::vector<Ipv4Peer> lan,
                                        std::optional<std::chrono::milliseconds> delay) {
  if (delay) {
    auto slept = co_await rt::sleep(*delay);
    // A wait that fails ends the search as a failed punch, and the race is not started.
    if (!slept) co_return std::unexpected(PeerDhtError(PeerDhtError::HolepunchFailed{}));
  }
  co_return co_await connect::lan::race_lan_and_punch(std::move(inputs), std::move(lan));
}

// Owns the search's handle for as long as it waits, so the two tasks are tied together.
asio::awaitable<PunchResult> punch_result(PeerDhtHandle dht, rt::TaskHandle<PunchRace> delayed) {
  auto raced = co_await delayed.join();
  delayed.abort();
  // Two layers of failure: the outer one means that the task delivered no result and becomes the
  // general punch error, the inner one is the race's own error and is kept as it is.
  if (!raced) co_return std::unexpected(PeerDhtError(PeerDhtError::HolepunchFailed{}));
  if (!*raced) co_return std::unexpected(std::move(raced->error()));
  PunchOutcome outcome = std::move(**raced);
  if (outcome.socket) {
    // Copied out first: the braces below are evaluated left to right, so `outcome` has already
    // been moved from when the second member is initialised.
    driftsock::DriftSocket socket = *outcome.socket;
    co_return DirectCandidate{std::move(outcome), std::move(socket)};
  }
  auto node_socket = co_await handle::connection_socket(dht);
  if (!node_socket) co_return std::unexpected(std::move(node_socket.error()));
  driftsock::DriftSocket socket = std::move(*node_socket);
  co_return DirectCandidate{std::move(outcome), std::move(socket)};
}

// The client exists only after a successful pairing, so a failed one has nothing to unpair.
asio::awaitable<void> pair_and_release(relay::PairArgs args) {
  auto paired = co_await relay::pair::pair_through_relay(std::move(args));
  if (!paired) co_return;
  co_await relay::pair::unpair(std::move(paired->client));
}

// The relay's known addresses are the handshake's first candidates; the DHT finds it otherwise.
asio::awaitable<std::expected<relay::RelayConnection, PeerDhtError>> connect_to_relay_node(
    ConnectContext ctx, KeyPair key_pair, Bytes32 relay_key, std::vector<Ipv4Peer> relay_addresses) {
  ConnectOptions options;
  options.share_local_addresses = true;
  options.relay_keepalive = std::chrono::duration_cast<std::chrono::milliseconds>(relay::RELAY_KEEPALIVE);
  auto conn = co_await connect::connect(ctx, key_pair, relay_key, std::move(options), std::move(relay_addresses));
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // Both are optional in a connection but are dereferenced below, so a connection lacking either
  // is refused here.
  if (!conn->control || !conn->socket) co_return std::unexpected(establishment("relay connection without a stream"));
  // The relay session runs on this socket for as long as the pairing lasts: its lease goes along.
  std::shared_ptr<void> lease;
  // Held as a `shared_ptr<void>`, the lease needs no type known to the relay code, yet the last
  // owner to let go still runs the destructor of `HeldSocket`.
  if (conn->held) lease = std::make_shared<reuse::HeldSocket>(std::move(*conn->held));
  relay::RelayConnection out{std::move(conn->stream), *conn->control, conn->remote, *conn->socket, std::move(lease)};
  co_return out;
}

}  // namespace

rt::TaskHandle<PunchRace> spawn_delayed(const asio::any_io_executor& ex, connect::holepunch::HolepunchInputs inputs,
                                        std::vector<Ipv4Peer> lan_candidates, const ConnectOptions& options) {
  // The delay is copied into the task, so `options` need not outlive this call.
  return rt::spawn(ex, delayed_race(std::move(inputs), std::move(lan_candidates), options.punch_delay));
}

rt::TaskHandle<PunchResult> spawn_punch_result(const asio::any_io_executor& ex, PeerDhtHandle dht,
                                               rt::TaskHandle<PunchRace> delayed) {
  return rt::spawn(ex, punch_result(std::move(dht), std::move(delayed)));
}

void spawn_pair_and_release(const asio::any_io_executor& ex, relay::PairArgs args) {
  spawn_unit::spawn_detached(ex, pair_and_release(std::move(args)));
}

relay::RelayConnector relay_connector(const ConnectContext& ctx, const KeyPair& key_pair) {
  // The context's connector counts only when its `make` is set as well; otherwise the default
  // below is used.
  if (ctx.relay_connector && ctx.relay_connector->make) return ctx.relay_connector->make(key_pair);
  // The lambda is no coroutine itself: it calls one that takes everything by value, so the
  // awaitable stays valid after the connector and its arguments are gone.
  return [ctx, key_pair](const Bytes32& relay_key, const std::vector<Ipv4Peer>& relay_addresses) {
    return connect_to_relay_node(ctx, key_pair, relay_key, relay_addresses);
  };
}

}  // namespace meshquill_dht::peerdht::connect::relayed
