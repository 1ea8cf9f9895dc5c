/*
 * Builds a peer connection from an address, a handshake result and, where there is one, an
 * existing socket or stream. open_relay_socket picks the socket for a found path and hands over to
 * open_peer_stream, which either establishes the secret stream on a ready-made stream or dials a
 * new one. Both branches end in connection_of. Afterwards open_relay_socket may keep the socket
 * for reuse, which needs a successful connection.
 */
#include "meshquill-dht/peerdht/connect_relayed.hpp"

#include <utility>

#include "meshquill-dht/peerdht/stream.hpp"

namespace meshquill_dht::peerdht::connect_relayed {

namespace {

namespace peer_stream = meshquill_dht::peerdht::stream;

PeerDhtError establishment(std::string text) { return PeerDhtError::StreamEstablishment{std::move(text)}; }

// Passes an error through unchanged, otherwise moves the opened parts into a connection. No lease
// is set here; open_relay_socket fills in held later if it obtains one.
Connected connection_of(std::expected<peer_stream::PeerStream, PeerDhtError> opened, const driftsock::SocketAddr& remote) {
  if (!opened) return std::unexpected(std::move(opened.error()));
  return PeerConnection{std::move(opened->stream), remote, std::move(opened->socket), std::move(opened->control),
                        std::nullopt};
}

}  // namespace

asio::awaitable<Connected> open_peer_stream(const ConnectContext& ctx, std::optional<driftsock::DriftSocket> socket,
                                            std::optional<driftsock::DriftStream> made, uint32_t local_id,
                                            const Ipv4Peer& to, const std::optional<DriftInfo>& server_drift,
                                            const HandshakeResult& keys) {
  const peer_stream::PeerTarget peer{to, server_drift};
  // The target is resolved before a socket is created or a stream touched, so an unusable one
  // fails early. Its address becomes the connection's remote address.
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
  // The block above guarantees a socket whenever a stream was made, so dereferencing it is valid
  // here. In the other branch the socket may still be empty and is passed on that way.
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
  // Must be noted before the node's socket is filled in below, since afterwards both cases look
  // alike and the node's shared socket would be offered for reuse too.
  const bool own_socket = socket.has_value();
  if (!socket) {
    auto node_socket = co_await handle::connection_socket(ctx.dht);
    if (!node_socket) co_return std::unexpected(std::move(node_socket.error()));
    socket = std::move(*node_socket);
  }
  if (!found.handshake) co_return std::unexpected(establishment("no handshake for the found path"));
  const Ipv4Peer to{found.address.host, found.address.port};
  // A second handle to the socket, because the original is moved into open_peer_stream and the
  // lease and route below still need it.
  const driftsock::DriftSocket used = *socket;
  auto connected = co_await open_peer_stream(ctx, std::move(socket), std::move(stream), found.stream_id, to,
                                             found.server_drift, *found.handshake);
  // A socket that the punch or the LAN dial brought stays for the next connect to this server.
  if (connected && own_socket && reusable && ctx.held) {
    // Without a lease no route is added, yet the connection is still returned as a success.
    if (auto lease = reuse::held::hold_socket(ctx.held, used)) {
      connected->held = std::move(lease);
      reuse::held::add_route(*ctx.held, server_key, used, to);
    }
  }
  co_return connected;
}

}  // namespace meshquill_dht::peerdht::connect_relayed
