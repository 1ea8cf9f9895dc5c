/*
 * Turns a peer's handshake coordinates into an encrypted stream. The coordinates are checked, a
 * socket is bound if the caller brought none, and a stream is created, connected, made
 * asynchronous and configured before the secret handshake runs over it. Each step that fails ends
 * the call with its error, and success hands stream, socket and control handle back together.
 */
#include "meshquill-dht/peerdht/stream.hpp"

#include "diag/diag.hpp"
#include "meshquill-dht/io/state.hpp"
#include "meshquill-dht/secret_stream/transport.hpp"

namespace meshquill_dht::peerdht::stream {

namespace {

constexpr const char* kTarget = "meshquill_dht::peerdht::connect";

PeerDhtError establishment_failed(std::string text) {
  return PeerDhtError(PeerDhtError::StreamEstablishment{std::move(text)});
}

}  // namespace

std::expected<DriftTarget, std::string> remote_drift_target(const PeerTarget& peer) {
  if (!peer.drift) return std::unexpected(std::string("no remote Drift info"));
  // Checked before the cast below, which would otherwise cut the id down silently: 4294967296
  // would become 0, a different stream.
  if (peer.drift->id > UINT32_MAX) return std::unexpected(std::string("remote Drift id out of u32 range"));
  auto address = io::parse_socket_addr(peer.address.host, peer.address.port);
  // An address that parses but is not IPv4 is turned into a parse error, so both failures share
  // the one message path below.
  if (address && !address->is_v4()) address = std::unexpected(AddrParseError{AddrParseError::Kind::SocketV4});
  if (!address) return std::unexpected("invalid address: " + address.error().message());
  return DriftTarget{static_cast<uint32_t>(peer.drift->id), *address};
}

// The runtime, peer, options and handshake are references used after suspension points, so the
// caller must keep them alive until the awaited call ends.
asio::awaitable<std::expected<PeerStream, PeerDhtError>> open_drift_stream(
    const driftsock::DriftRuntime& runtime, std::optional<driftsock::DriftSocket> socket, uint32_t local_id,
    const PeerTarget& peer, const driftsock::StreamOptions& options, const HandshakeResult& handshake) {
  // Checked here only to fail before a socket is bound or a stream created. The result is
  // discarded, since establish_secret_stream works it out again for callers that enter there
  // directly.
  if (auto target = remote_drift_target(peer); !target)
    co_return std::unexpected(establishment_failed(std::move(target.error())));
  if (!socket) {
    driftsock::DriftSocket fresh = driftsock::create_socket(runtime);
    // Port 0 lets the system choose a free port.
    auto bound = driftsock::bind(fresh, driftsock::SocketAddr::v4(0, 0, 0, 0, 0));
    if (!bound) co_return std::unexpected(PeerDhtError(DriftError(std::move(bound.error()))));
    socket = std::move(fresh);
  }
  auto created = driftsock::create_stream(runtime, local_id);
  if (!created) co_return std::unexpected(PeerDhtError(std::move(created.error())));
  co_return co_await establish_secret_stream(std::move(*created), std::move(*socket), peer, options, handshake);
}

asio::awaitable<std::expected<PeerStream, PeerDhtError>> establish_secret_stream(
    driftsock::DriftStream stream, driftsock::DriftSocket socket, const PeerTarget& peer,
    const driftsock::StreamOptions& options, const HandshakeResult& handshake) {
  auto target = remote_drift_target(peer);
  if (!target) co_return std::unexpected(establishment_failed(std::move(target.error())));
  DIAG_DEBUG(kTarget, "establishing Drift stream", diag::f("local_id", stream.local_id()),
             diag::f("remote_id", target->remote_id), diag::f("addr", target->address));
  auto connected = driftsock::connect(stream, socket, target->remote_id, target->address);
  if (!connected) co_return std::unexpected(PeerDhtError(DriftError(std::move(connected.error()))));
  // Taken while the stream is still here: the next line moves it away, and the handle is what the
  // caller gets for control afterwards.
  driftsock::StreamControl control = driftsock::control_handle(stream);
  driftsock::DriftAsyncStream bytes = driftsock::into_async(std::move(stream));
  // Has to come before the handshake call, which moves the byte stream into the transport; this
  // way the options already apply while the handshake runs.
  driftsock::configure(bytes.state(), options);
  auto secret = co_await secret_stream::session::establish(secret_stream::make_transport(std::move(bytes)), handshake,
                                                          handshake.is_initiator);
  if (!secret) co_return std::unexpected(PeerDhtError(std::move(secret.error())));
  DIAG_DEBUG(kTarget, "SecretStream established");
  co_return PeerStream{std::move(*secret), std::move(socket), std::move(control)};
}

}  // namespace meshquill_dht::peerdht::stream
