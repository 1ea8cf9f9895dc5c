#include "meshquill-dht/peerdht/connect_relayed.hpp"

#include <utility>

#include "diag/diag.hpp"
#include "meshquill-dht/io/state.hpp"
#include "meshquill-dht/secret_stream/session.hpp"
#include "meshquill-dht/secret_stream/transport.hpp"

namespace meshquill_dht::peerdht::connect_relayed {

namespace {

constexpr const char* kTarget = "meshquill_dht::peerdht::connect";

PeerDhtError establishment(std::string text) { return PeerDhtError::StreamEstablishment{std::move(text)}; }

}  // namespace

asio::awaitable<Connected> open_peer_stream(const ConnectContext& ctx, std::optional<driftsock::DriftSocket> socket,
                                            std::optional<driftsock::DriftStream> stream, uint32_t local_id,
                                            const Ipv4Peer& to, const std::optional<DriftInfo>& server_drift,
                                            const HandshakeResult& keys) {
  if (!server_drift) co_return std::unexpected(establishment("no remote Drift info"));
  if (server_drift->id > UINT32_MAX) co_return std::unexpected(establishment("remote Drift id out of u32 range"));
  const auto remote_id = static_cast<uint32_t>(server_drift->id);
  auto remote = io::parse_socket_addr(to.host, to.port);
  if (!remote) co_return std::unexpected(establishment("invalid address: " + remote.error().message()));

  if (!socket) {
    socket = driftsock::create_socket(ctx.runtime);
    auto bound = driftsock::bind(*socket, driftsock::SocketAddr::unspecified_v4());
    if (!bound) co_return std::unexpected(PeerDhtError(DriftError(std::move(bound.error()))));
  }
  if (!stream) {
    auto created = driftsock::create_stream(ctx.runtime, local_id);
    if (!created) co_return std::unexpected(PeerDhtError(std::move(created.error())));
    stream.emplace(std::move(*created));
  }
  DIAG_DEBUG(kTarget, "establishing Drift stream", diag::f("local_id", local_id), diag::f("remote_id", remote_id),
             diag::f("addr", to.message()));
  auto connected = driftsock::connect(*stream, *socket, remote_id, *remote);
  if (!connected) co_return std::unexpected(PeerDhtError(DriftError(std::move(connected.error()))));
  auto bytes = driftsock::into_async(std::move(*stream));
  auto secret = co_await secret_stream::session::establish(secret_stream::make_transport(std::move(bytes)), keys, true);
  if (!secret) co_return std::unexpected(PeerDhtError(std::move(secret.error())));
  DIAG_DEBUG(kTarget, "SecretStream established");
  co_return PeerConnection{std::move(*secret), *remote, std::move(socket)};
}

asio::awaitable<Connected> open_relay_socket(std::optional<driftsock::DriftStream> stream, const ConnectContext& ctx,
                                             FoundPath found, const Bytes32& server_key, bool reusable) {
  (void)server_key;
  (void)reusable;  // the socket is held and a route recorded once sockets can be reused
  std::optional<driftsock::DriftSocket> socket = found.socket;
  if (!socket) {
    auto node_socket = co_await handle::connection_socket(ctx.dht);
    if (!node_socket) co_return std::unexpected(std::move(node_socket.error()));
    socket = std::move(*node_socket);
  }
  if (!found.handshake) co_return std::unexpected(establishment("no handshake for the found path"));
  const Ipv4Peer to{found.address.host, found.address.port};
  co_return co_await open_peer_stream(ctx, std::move(socket), std::move(stream), found.stream_id, to,
                                      found.server_drift, *found.handshake);
}

}  // namespace meshquill_dht::peerdht::connect_relayed
