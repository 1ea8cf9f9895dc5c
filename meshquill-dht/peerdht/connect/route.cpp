/*
 * Tries to connect over a remembered route before any lookup is made. The route's socket gets a
 * new stream, the handshake runs over it, and a direct reply is passed to decide_path to become a
 * connection. Failures after the route is found go through retry_route, whose result becomes the
 * result of the attempt, while success is recorded with route_succeeded.
 */
#include "meshquill-dht/peerdht/connect/route.hpp"

#include <string>
#include <utility>

#include "meshquill-dht/peerdht/connect.hpp"
#include "meshquill-dht/peerdht/connect/finish.hpp"
#include "meshquill-dht/peerdht/reuse/routes.hpp"
#include "meshquill-dht/rpc/handle.hpp"

namespace meshquill_dht::peerdht::connect::route {

namespace {

// The stream is registered on the socket before the handshake starts, and its id travels with both
// in the PreparedStream. An error from either step ends the preparation.
std::expected<PreparedStream, PeerDhtError> prepare(const ConnectContext& ctx, const driftsock::DriftSocket& socket) {
  const uint32_t id = driftsock::next_stream_id();
  auto stream = driftsock::create_stream(ctx.runtime, id);
  if (!stream) return std::unexpected(PeerDhtError(std::move(stream.error())));
  auto registered = driftsock::register_(*stream, socket);
  if (!registered) return std::unexpected(PeerDhtError(DriftError(std::move(registered.error()))));
  return PreparedStream{std::move(*stream), socket, id};
}

}  // namespace

asio::awaitable<std::optional<PeerConnection>> try_route(const ConnectContext& ctx, const KeyPair& key_pair,
                                                         const Bytes32& server_key, const ConnectOptions& options) {
  if (!ctx.held) co_return std::nullopt;
  auto hit = reuse::routes::route_hit(*ctx.held, server_key);
  if (!hit) co_return std::nullopt;
  // Read before the lease is moved into the connection at the end; give_up also passes it on, so
  // retry_route knows whether this attempt held one.
  const bool leased = hit->lease.has_value();
  auto give_up = [&](std::string_view why) {
    return reuse::routes::retry_route(*ctx.held, server_key, hit->socket, leased, why);
  };

  auto prepared = prepare(ctx, hit->socket);
  if (!prepared) co_return give_up(prepared.error().message());
  // The handshake's node requests belong to a guard of their own: releasing it (here, or with
  // this frame when the connect is dropped) withdraws whatever of them is still pending.
  std::optional<rpc::RpcSession> guard(rpc::handle::new_session(ctx.dht.rpc));
  const ConnectContext routed = connect::clone_connect_context(ctx, &*guard);
  auto outcome = co_await connect::peer_handshake(routed.dht, key_pair, server_key, hit->address,
                                                  std::move(*prepared), options);
  if (!outcome) co_return give_up(outcome.error().message());
  // A relayed reply counts as a failure of the route even though the handshake itself succeeded,
  // because it does not show that the stored address answers directly.
  if (outcome->reply.relayed) co_return give_up("relayed reply");
  // The handshake is over, so its session is released before the path is settled. The calls below
  // take ctx rather than routed, which was built with a pointer to this guard.
  guard.reset();
  auto finished = co_await connect::finish::decide_path(std::move(*outcome), ctx, key_pair, server_key, options);
  if (!finished) co_return give_up(finished.error().error.message());
  reuse::routes::route_succeeded(*ctx.held, server_key, hit->socket);
  if (leased) finished->held = std::move(hit->lease);
  co_return std::move(*finished);
}

}  // namespace meshquill_dht::peerdht::connect::route
