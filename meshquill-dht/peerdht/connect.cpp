/*
 * Dials a server by running one attempt after another, one for each relay key, or a single attempt
 * when there are none. The first attempt may try a known route before the lookup. Only an abort of
 * the client's own relay moves on to the next key; a success or another error from the lookup path
 * ends the call. The context and keys are held by reference, so they must outlive the awaited
 * call.
 */
#include "meshquill-dht/peerdht/connect.hpp"

#include <utility>

#include "meshquill-dht/peerdht/connect/finish.hpp"
#include "meshquill-dht/peerdht/connect/flow.hpp"
#include "meshquill-dht/peerdht/connect/route.hpp"
#include "meshquill-dht/peerdht/connect/retry.hpp"
#include "rt/random.hpp"

namespace meshquill_dht::peerdht::connect {

namespace {

// A context without the flag counts as not suspended.
bool suspended(const ConnectContext& ctx) {
  return ctx.dht.rpc.suspended && ctx.dht.rpc.suspended->load(std::memory_order_relaxed);
}

PeerDhtError suspended_error() { return NodeError(NodeError::Suspended{}); }

}  // namespace

asio::awaitable<std::expected<PeerConnection, PeerDhtError>> connect(const ConnectContext& ctx,
                                                                     const KeyPair& key_pair,
                                                                     const Bytes32& server_key,
                                                                     ConnectOptions options,
                                                                     std::vector<Ipv4Peer> pre_relays) {
  if (suspended(ctx)) co_return std::unexpected(suspended_error());
  std::vector<std::optional<Bytes32>> keys;
  if (options.relay_keys) {
    // The random number feeds the ordering of the keys, so it is drawn once per connect and not
    // once per attempt.
    for (const auto& key : connect::retry::relay_key_order(*options.relay_keys, rt::secure_random().u32())) {
      keys.emplace_back(key);
    }
  }
  // The empty entry makes the loop below run once without a relay key.
  if (keys.empty()) keys.emplace_back(std::nullopt);

  for (size_t i = 0; i < keys.size(); ++i) {
    // The node may have been suspended while the previous attempt was waiting; the first pass was
    // already checked on entry.
    if (i > 0 && suspended(ctx)) co_return std::unexpected(suspended_error());
    ConnectOptions attempt = clone_connect_options(options);
    // Each attempt works on its own copy. A pick already in the caller's options is dropped, and
    // each key gets a fresh token.
    attempt.relay_pick.reset();
    if (keys[i]) attempt.relay_pick = relay_key_with_token(*keys[i]);
    // A route that worked before needs no lookup; when it fails the lookup follows. Only the
    // first attempt tries it, and only when the caller asked for reusable sockets: a later key's
    // attempt would only book another failure against a route that may well be good.
    if (i == 0 && attempt.reusable_socket) {
      auto routed = co_await connect::route::try_route(ctx, key_pair, server_key, attempt);
      // The route's error is not reported; the lookup below decides the result.
      if (routed) co_return std::move(*routed);
    }
    auto result = co_await connect::flow::find_and_connect(ctx, key_pair, server_key, pre_relays, attempt);
    if (result) co_return std::move(*result);
    if (!result.error().own_relay_aborted) co_return std::unexpected(std::move(result.error().error));
    // Leaves before logging, so the log line appears only when another key follows: with two keys
    // it can report attempt 1 but not 2.
    if (i + 1 == keys.size()) break;
    connect::retry::log_own_relay_aborted(i + 1, keys.size(), attempt.relay_pick);
  }
  co_return std::unexpected(PeerDhtError(PeerDhtError::RelayAborted{}));
}

asio::awaitable<std::expected<PeerConnection, PeerDhtError>> connect(const ConnectContext& ctx,
                                                                     const KeyPair& key_pair,
                                                                     const Bytes32& server_key,
                                                                     ConnectOptions options) {
  return connect(ctx, key_pair, server_key, std::move(options), std::vector<Ipv4Peer>{});
}

}  // namespace meshquill_dht::peerdht::connect
