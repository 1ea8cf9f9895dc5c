/*
 * Connects through a pairing relay while a hole punch runs beside it. relayed_path starts both
 * tasks, and the single stream it created goes to whichever succeeds first. If the punch wins, the
 * stream opens on the found path and the pairing is dropped. If the pairing wins, through_relay
 * sets up the secret stream over the relay and leaves a detached task behind: upgrade_task when a
 * punch handle is still held, which may later move the stream to the direct path, or else a plain
 * relay link. Either task reports through the connection's direct_path watch.
 */
#include "meshquill-dht/peerdht/connect/finish_relayed.hpp"

#include <memory>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "diag/diag.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/io/state.hpp"
#include "meshquill-dht/peerdht/stream.hpp"
#include "meshquill-dht/spawn_unit.hpp"

namespace meshquill_dht::peerdht::connect::finish {

namespace {

constexpr const char* kRelayTarget = "meshquill_dht::peerdht::relay";

PathResult failed_relayed(PeerDhtError error, bool own_relay = false) {
  return std::unexpected(PathFailure{std::move(error), own_relay});
}

// Waits for the end without taking the result, so the task can still be joined afterwards. The
// task is held by reference and must outlive the wait.
template <class T>
asio::awaitable<void> finished(const rt::TaskHandle<T>& task) {
  (void)co_await rt::detail::await_finished(task.state());
}

// An absent task must never count as finished: otherwise the wait in relayed_path would return at
// once on every pass and the loop would spin. The state is taken by value, which keeps it alive
// during the wait.
asio::awaitable<void> finished_or_never(std::shared_ptr<rt::detail::TaskStateBase> state) {
  if (!state) co_await relay::forever();
  else (void)co_await rt::detail::await_finished(std::move(state));
}

Ipv4Peer peer_of(const driftsock::SocketAddr& a) { return Ipv4Peer{a.ip.to_string(), a.port}; }

// The relay this connection pairs through: the server's offer, else the client's own pick (whose
// side starts the pairing).
struct RelayChoice {
  Bytes32 key{};
  Bytes32 token{};
  // Goes into the pairing arguments, while `own` only marks the failure; relay_choice sets both to
  // the same value.
  bool is_initiator = false;
  bool own = false;
};

// Without a server offer, outcome.relay_through must be set. The Relayed path guarantees that,
// since choose_path picks it only when one of the two is present.
RelayChoice relay_choice(const PeerHandshakeOutcome& outcome) {
  if (const auto& offer = outcome.server_payload.relay_through) return RelayChoice{offer->public_key, offer->token, false, false};
  return RelayChoice{outcome.relay_through->public_key, outcome.relay_through->token, true, true};
}

// The connection through the relay: the stream joined to the relay under the pairing's id, the
// secret stream over it, and the task that holds the relay (and may move the stream).
asio::awaitable<PathResult> through_relay(driftsock::DriftStream stream, RelayPairing pairing,
                                          const PeerHandshakeOutcome& outcome,
                                          std::optional<rt::TaskHandle<connect::relayed::PunchRace>> delayed,
                                          const ConnectContext& ctx) {
  auto ex = co_await asio::this_coro::executor;
  // Copied first, because the pairing's client is moved away below while the address is still
  // needed for the connection.
  const driftsock::SocketAddr relay_address = pairing.relay_address;
  // The stream's packets go to the relay's address but carry the pairing's remote id, so for the
  // stream the relay stands in as the peer.
  const stream::PeerTarget peer{peer_of(relay_address), DriftInfo{.version = 1, .reusable_socket = false,
                                                                 .id = pairing.remote_id, .seq = 0}};
  auto established = co_await stream::establish_secret_stream(std::move(stream), pairing.relay_socket, peer,
                                                              driftsock::StreamOptions{}, outcome.keys);
  if (!established) co_return failed_relayed(std::move(established.error()));
  // Describes the relay path again for upgrade_task, which hands it to the move to the direct
  // path.
  const relay::RelayPath back{pairing.relay_socket, pairing.remote_id, relay_address};
  // The handle decides which task holds the relay: with a punch it is the upgrade, without one
  // only the link. Both get their own copy of the control, since the original is moved into the
  // connection below.
  rt::WatchReceiver<bool> direct_path =
      delayed ? spawn_upgrade(ex, established->control, std::move(pairing.client),
                              connect::relayed::spawn_punch_result(ex, ctx.dht, std::move(*delayed)), back)
              : spawn_relay_link(ex, established->control, std::move(pairing.client));
  PeerConnection connection{std::move(established->stream), relay_address, std::move(established->socket),
                            std::move(established->control)};
  connection.direct_path = std::move(direct_path);
  co_return std::move(connection);
}

// Gives nothing unless the punch's result has both a usable id and a parsable address. The limit
// protects the cast to 32 bits in upgrade_task: an id of 4294967296 would otherwise turn into 0.
std::optional<driftsock::SocketAddr> direct_address(const connect::relayed::DirectCandidate& candidate) {
  if (!candidate.outcome.server_drift || candidate.outcome.server_drift->id > UINT32_MAX) return std::nullopt;
  auto parsed = io::parse_socket_addr(candidate.outcome.address.host, candidate.outcome.address.port);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

asio::awaitable<PathResult> relayed_path(PeerHandshakeOutcome outcome, const ConnectContext& ctx,
                                         const KeyPair& key_pair, const Bytes32& server_key,
                                         const ConnectOptions& options, std::vector<Ipv4Peer> lan_candidates) {
  auto ex = co_await asio::this_coro::executor;
  const RelayChoice relay = relay_choice(outcome);
  // Created before either task, under the id that the pairing and the punch also use. It can be
  // moved out only once, which holds because each use below returns.
  auto created = driftsock::create_stream(ctx.runtime, outcome.stream_id);
  if (!created) co_return failed_relayed(PeerDhtError(std::move(created.error())));
  std::optional<driftsock::DriftStream> stream(std::move(*created));

  // Aborted when the path gives up (its handle goes with this frame).
  std::optional<rt::TaskHandle<connect::relayed::PunchRace>> delayed =
      connect::relayed::spawn_delayed(ex, punch_inputs(outcome, ctx, server_key, options), std::move(lan_candidates),
                                     options);
  relay::PairArgs args{connect::relayed::relay_connector(ctx, key_pair),
                       key_pair.public_key,
                       relay.key,
                       relay.token,
                       relay.is_initiator,
                       outcome.stream_id,
                       std::chrono::duration_cast<rt::Duration>(options.relay_keepalive),
                       relay::select::addresses_of(options.relay_nodes, relay.key)};
  // Optional so that the handle can be dropped once joined, or once the punch has won.
  std::optional<rt::TaskHandle<std::expected<RelayPairing, PeerDhtError>>> pairing =
      rt::spawn(ex, relay::pair::pair_through_relay(std::move(args)));

  // The punch is looked at first: a path it found wins over a pairing that ends at the same time.
  for (;;) {
    // The join comes only after the task has finished, so it does not hold up the pairing. The
    // reset then keeps later passes from joining it again or waiting on it.
    if (delayed && delayed->is_finished()) {
      auto raced = co_await delayed->join();
      delayed.reset();
      // The outer test covers the task itself, the inner one the race's result. If either fails,
      // the same pass goes on to look at the pairing.
      if (raced && *raced) {
        DIAG_DEBUG(kRelayTarget, "relay: direct path found first, pairing dropped",
                   diag::f("pairing_done", pairing && pairing->is_finished()));
        pairing.reset();
        const bool reusable = options.reusable_socket && outcome.server_payload.drift &&
                              outcome.server_payload.drift->reusable_socket;
        // Uses the stream made for the pairing instead of creating a second one with the same id.
        auto opened = co_await connect::relayed::open_relay_socket(std::move(stream), ctx, std::move(**raced),
                                                                  server_key, reusable);
        if (!opened) co_return failed_relayed(std::move(opened.error()));
        co_return std::move(*opened);
      }
    }
    if (pairing && pairing->is_finished()) {
      auto paired = co_await pairing->join();
      pairing.reset();
      if (paired && *paired) {
        // The punch handle goes along, so a punch that is still running continues behind the
        // relayed connection.
        co_return co_await through_relay(std::move(*stream), std::move(**paired), outcome, std::move(delayed), ctx);
      }
      // With the punch already failed, the pairing's own error ends the path; a pairing that fails
      // while the punch still runs waits for it (and, should it fail too, the relay was aborted).
      if (!delayed) co_return failed_relayed(paired ? std::move(paired->error()) : PeerDhtError(PeerDhtError::RelayAborted{}));
    }
    // Reached when the pairing failed on an earlier pass and the punch has now failed too. With
    // the client's own relay the flag is true, so the caller may try another relay key.
    if (!delayed && !pairing) co_return failed_relayed(PeerDhtError(PeerDhtError::RelayAborted{}), relay.own);
    // Only the shared states are waited on; the handles stay here for the join. Which wait ended
    // is ignored, because the next pass checks both again, the punch first.
    auto on_punch = finished_or_never(delayed ? delayed->state() : nullptr);
    auto on_pairing = finished_or_never(pairing ? pairing->state() : nullptr);
    (void)co_await relay::first_of(std::move(on_punch), std::move(on_pairing));
  }
}

rt::WatchReceiver<bool> spawn_upgrade(const asio::any_io_executor& ex, driftsock::StreamControl stream,
                                      RelayPairClient client, rt::TaskHandle<connect::relayed::PunchResult> punch,
                                      std::optional<relay::RelayPath> back) {
  auto [tx, rx] = rt::watch_channel<bool>(false);
  // Read before the stream control is moved into the task; in a single call the order of the two
  // would not be fixed. The watch starts as false because the connection begins on the relay.
  const std::optional<driftsock::SocketAddr> relay_address = relay::upgrade::remote_of(stream);
  spawn_unit::spawn_detached(ex, upgrade_task(std::move(stream), std::move(client), relay_address, std::move(punch),
                                              std::move(tx), std::move(back)));
  return std::move(rx);
}

// For a pairing whose punch is already over: it returns the same kind of watch as spawn_upgrade,
// so through_relay can treat both alike.
rt::WatchReceiver<bool> spawn_relay_link(const asio::any_io_executor& ex, driftsock::StreamControl stream,
                                         RelayPairClient client) {
  auto [tx, rx] = rt::watch_channel<bool>(false);
  const std::optional<driftsock::SocketAddr> relay_address = relay::upgrade::remote_of(stream);
  spawn_unit::spawn_detached(ex, relay::link::run(std::move(client), relay_address, std::move(stream), std::move(tx)));
  return std::move(rx);
}

// Waits for the stream to close, the relay session to end or the punch to finish, then either
// moves the stream or stays with the relay. It owns the relay client throughout and passes it to
// exactly one of the two, together with the direct_path sender.
asio::awaitable<void> upgrade_task(driftsock::StreamControl stream, RelayPairClient client,
                                   std::optional<driftsock::SocketAddr> relay_address,
                                   rt::TaskHandle<connect::relayed::PunchResult> punch,
                                   rt::WatchSender<bool> direct_path, std::optional<relay::RelayPath> back) {
  // Both watches are taken before the wait, so the client itself stays here and can be moved on
  // afterwards.
  driftsock::ControlWatch control = driftsock::subscribe(stream);
  rt::WatchReceiver<bool> end = client.session_end();
  const std::size_t first =
      co_await relay::first_of(relay::wait_closed(std::move(control)),
                               relay::upgrade::abort_on_session_end(relay_address, stream, std::move(end)),
                               finished(punch));
  std::optional<connect::relayed::DirectCandidate> candidate;
  // first_of gives the position of the wait that ended, so 2 is the punch. After a closed stream
  // or an ended session the punch is not joined and there is no candidate.
  if (first == 2) {
    auto result = co_await punch.join();
    if (result && *result) candidate = std::move(**result);
  }
  DIAG_DEBUG(kRelayTarget, "upgrade: punch finished", diag::f("ok", candidate.has_value()));

  // A candidate without a usable address or id is treated like a failed punch, and the relay link
  // is kept.
  const std::optional<driftsock::SocketAddr> target = candidate ? direct_address(*candidate) : std::nullopt;
  if (target) {
    // Packets still on their way through the relay are the peer's too.
    if (relay_address) relay::upgrade::accept_relay_packets(stream, *relay_address);
    // The cast loses nothing: direct_address has already turned down ids above UINT32_MAX.
    const auto remote_id = static_cast<std::uint32_t>(candidate->outcome.server_drift->id);
    relay::MoveArgs args{std::move(client),
                         relay_address,
                         relay::DirectTarget{relay::DirectTarget::Known{*target}},
                         stream,
                         std::move(direct_path),
                         candidate->socket,
                         remote_id,
                         std::move(back)};
    co_await relay::upgrade::move_to_direct_path(std::move(args));
  } else {
    co_await relay::upgrade::hold_relay_link(std::move(client), relay_address, stream, std::move(direct_path));
  }
  // Matters when the stream or the session ended first, as the punch may then still be running;
  // after a join there is nothing left to stop.
  punch.abort();
}

// Shared by the punch path and the relayed path. It copies from the outcome instead of moving,
// because both callers go on using it, and it takes the same stream_id as the pairing so that
// either way leads to the same stream.
connect::holepunch::HolepunchInputs punch_inputs(const PeerHandshakeOutcome& outcome, const ConnectContext& ctx,
                                                const Bytes32& server_key, const ConnectOptions& options) {
  return connect::holepunch::HolepunchInputs{
      .veto = options.holepunch_veto,
      .dht = ctx.dht,
      .handshake = outcome.keys,
      .server_payload = outcome.server_payload,
      .relay_address = outcome.node_address,
      .target = crypto::hash32(server_key),
      .server_address = outcome.reply.server_address,
      .bind_args = holepuncher::BindArgs{socket_pool::SocketPool{"0.0.0.0"}, ctx.runtime},
      .stream_id = outcome.stream_id,
  };
}

}  // namespace meshquill_dht::peerdht::connect::finish
