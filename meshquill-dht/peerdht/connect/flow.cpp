/*
 * Looks for nodes that can pass a handshake to the server, races handshakes through them and turns
 * the race's end into a connection path or an error. find_and_connect drives the phase: known
 * addresses and holders streamed from the query feed a first race, and if that ends exhausted, a
 * second race runs over the nodes a closest-nodes query returns. is_retryable is the shared
 * verdict: try_candidates uses it to move on to the next address, finish_with_route to decide
 * whether an exhausted race keeps its own error. The session guard has to live through both races,
 * because the phase's context is built on it.
 */
#include "meshquill-dht/peerdht/connect/flow.hpp"

#include <algorithm>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "diag/diag.hpp"
#include "meshquill-dht/peerdht/connect.hpp"
#include "meshquill-dht/peerdht/connect/holders.hpp"
#include "meshquill-dht/peerdht/connect/trace.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::peerdht::connect::flow {

namespace {

constexpr const char* kFlowTarget = "meshquill_dht::peerdht::connect_flow";
constexpr const char* kConnectTarget = "meshquill_dht::peerdht::connect";

using connect::finish::PathFailure;
using connect::finish::PathResult;
using connect::race::AttemptInputs;
using connect::race::AttemptResult;
using connect::race::CandidateBatch;

bool contains(const std::vector<Ipv4Peer>& list, const Ipv4Peer& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

PathResult fail(PeerDhtError error) { return std::unexpected(PathFailure{std::move(error)}); }

// The pre-relays: the addresses the caller knows, else those cached for the key.
std::vector<Ipv4Peer> pre_relays(const ConnectContext& ctx, const Bytes32& server_key,
                                 const std::vector<Ipv4Peer>& given) {
  // A non-empty list from the caller is taken as it is; the cache is neither locked nor merged in.
  if (!given.empty()) return given;
  std::vector<Ipv4Peer> out;
  if (ctx.relay_cache) {
    // The lock covers just the lookup and is released before the log line is formatted.
    auto guard = ctx.relay_cache->lock();
    out = connect::known_addresses_for(guard.entries(), server_key);
  }
  // A context without a cache is logged as a miss too.
  DIAG_DEBUG(kConnectTarget,
             fmt::format("connect: pre-relays n={} (cache {})", out.size(), out.empty() ? "miss" : "hit"));
  return out;
}

// The nodes closest to the target not tried yet, each answering node before those it names.
std::vector<Ipv4Peer> find_node_candidates(const std::vector<rpc::QueryReply>& replies,
                                           const std::vector<Ipv4Peer>& tried) {
  // With A tried, a reply from B naming A and C, then one from C naming D, the result is B, C, D:
  // A is dropped as tried and the second C as a duplicate.
  std::vector<Ipv4Peer> out;
  auto add = [&](const Ipv4Peer& a) {
    if (!contains(tried, a) && !contains(out, a)) out.push_back(a);
  };
  for (const auto& r : replies) {
    add(r.from);
    for (const auto& c : r.closer_nodes) add(c);
  }
  return out;
}

// The race is decided: the FIND_PEER query still runs to its end, read by nobody.
void finish_query_in_background(const asio::any_io_executor& ex, std::optional<connect::holders::HolderStream> holders) {
  // A holder stream built from bare channels has no session, so there is no query to keep running.
  if (!holders || !holders->session) return;
  spawn_unit::spawn_query_stream(ex, rpc::QueryStream{.completion = std::move(holders->completion),
                                                      .session = std::move(*holders->session),
                                                      .replies = std::move(holders->replies)});
}

}  // namespace

bool is_retryable(const PeerDhtError& error) {
  // Node errors are retryable except the two that say the local node is gone, where another
  // candidate would meet the same end.
  if (const auto* node = error.get_if<NodeError>()) {
    return !node->is<NodeError::Destroyed>() && !node->is<NodeError::ChannelClosed>();
  }
  // An error not listed here is fatal. FirewallRejected is one: it comes from the server's own
  // payload, so asking through another node is pointless. A timed-out handshake arrives as a
  // NodeError and was accepted above.
  return error.is<EncodingError>() || error.is<NoiseError>() || error.is<NoiseWrapError>() ||
         error.is<RouterError>() || error.is<PeerDhtError::NoRelayNodes>() ||
         error.is<PeerDhtError::HandshakeFailed>();
}

asio::awaitable<AttemptResult> attempt(const PeerDhtHandle& dht, const KeyPair& key_pair, const Bytes32& server_key,
                                       const Ipv4Peer& node, const ConnectOptions& options) {
  // No prepared stream is passed, so the handshake draws a fresh stream id and sends its request
  // without a prepared socket.
  auto result = co_await connect::peer_handshake(dht, key_pair, server_key, node, std::nullopt, options);
  if (!result) {
    DIAG_DEBUG(kFlowTarget, "handshake attempt failed", diag::f("relay", node.message()),
               diag::f("target", connect::short_key_hex(server_key)), diag::f("err", result.error().message()));
  }
  co_return result;
}

// Batch and inputs are taken by value, so they live in the coroutine's frame and the pointer and
// references into the batch stay valid across the awaits.
asio::awaitable<AttemptResult> try_candidates(CandidateBatch batch, AttemptInputs inputs) {
  if (auto* one = std::get_if<Ipv4Peer>(&batch)) {
    co_return co_await attempt(inputs.ctx.dht, inputs.key_pair, inputs.server_key, *one, inputs.options);
  }
  PeerDhtError last = PeerDhtError::NoRelayNodes{};
  for (const auto& node : std::get<std::vector<Ipv4Peer>>(batch)) {
    auto result = co_await attempt(inputs.ctx.dht, inputs.key_pair, inputs.server_key, node, inputs.options);
    // Success and a fatal error leave by the same return. With addresses A, B, C, a timeout at A
    // and a firewall rejection at B, the rejection is returned and C is not contacted.
    if (result || !is_retryable(result.error())) co_return result;
    last = std::move(result.error());
  }
  co_return std::unexpected(std::move(last));
}

asio::awaitable<PathResult> finish_with_route(connect::race::RaceResult race, const ConnectContext& ctx,
                                              std::optional<rpc::RpcSession> guard, const KeyPair& key_pair,
                                              const Bytes32& server_key, const ConnectOptions& options) {
  if (auto* failed = std::get_if<connect::race::Failed>(&race.end)) co_return fail(std::move(failed->error));
  if (auto* exhausted = std::get_if<connect::race::Exhausted>(&race.end)) {
    // A fatal error is reported as it stands; retryable ones are replaced by the more telling
    // answers below.
    if (!is_retryable(exhausted->error)) co_return fail(std::move(exhausted->error));
    // Two replies carrying a record mean the server is announced but could not be reached, hence
    // NoRelayNodes; a count of 0 gives PeerNotFound.
    if (race.records_found > 0) co_return fail(PeerDhtError::NoRelayNodes{});
    co_return fail(PeerDhtError::PeerNotFound{});
  }
  // Failed and Exhausted have returned above, so the get relies on Won being the one alternative
  // left.
  auto& won = std::get<connect::race::Won>(race.end);
  // The losers' requests and the query go with the phase's guard.
  guard.reset();
  connect::finish::cache_relays(ctx, server_key, won.outcome, race.tried);
  co_return co_await connect::finish::decide_path(std::move(won.outcome), ctx, key_pair, server_key, options);
}

asio::awaitable<PathResult> find_and_connect(const ConnectContext& ctx, const KeyPair& key_pair,
                                             const Bytes32& server_key, const std::vector<Ipv4Peer>& given_pre_relays,
                                             const ConnectOptions& options) {
  const auto ex = co_await asio::this_coro::executor;
  const rt::Clock clock = rt::clock_of(ex);
  std::vector<Ipv4Peer> pre = pre_relays(ctx, server_key, given_pre_relays);

  std::optional<rpc::RpcSession> guard(rpc::handle::new_session(ctx.dht.rpc));
  // The attempts and queries of this phase use the context tied to the guard's session. The finish
  // step gets the plain ctx instead, since it drops the guard before deciding the path.
  const ConnectContext phase = connect::clone_connect_context(ctx, &*guard);
  const Bytes32 target = crypto::hash32(server_key);
  const rt::TimePoint start = clock.now();
  connect::trace::stage("FIND_PEER start", std::nullopt, start, start);
  DIAG_DEBUG(kConnectTarget, "FIND_PEER start target", diag::f("target", connect::short_key_hex(server_key)));

  auto query = rpc::handle::open_query_stream(phase.dht.rpc, target);
  // The known addresses are also given to the holder stream as already seen, so the query does not
  // offer them a second time.
  auto holders = connect::holders::start_holder_stream(std::move(query), pre);

  connect::race::Race race;
  // Known addresses add one queue entry, and the limit goes from 2 to 3 with it.
  race.limit = pre.empty() ? 2 : 3;
  // The whole list is queued as one batch, which try_candidates works through one address after
  // the other. The fallback below queues a batch per address instead.
  if (!pre.empty()) race.queue.emplace_back(pre);
  const AttemptInputs inputs{phase, key_pair, server_key, clone_connect_options(options)};
  auto first = co_await connect::race::race_candidates(std::move(race), std::move(holders), inputs);
  connect::trace::stage("FIND_PEER raced end", std::nullopt, start, clock.now());

  auto* exhausted = std::get_if<connect::race::Exhausted>(&first.end);
  if (!exhausted) {
    finish_query_in_background(ex, std::move(first.source));
    co_return co_await finish_with_route(std::move(first), ctx, std::move(guard), key_pair, server_key, options);
  }

  // Every holder failed: the nodes closest to the target are a second wave of candidates.
  auto closest = co_await rpc::handle::find_query(phase.dht.rpc, target);
  // If this query fails, its error ends the phase and the handshake error of the first race is
  // dropped.
  if (!closest) co_return fail(std::move(closest.error()));
  const auto candidates = find_node_candidates(*closest, first.tried);
  DIAG_DEBUG(kFlowTarget, "find_and_connect: FIND_NODE candidates", diag::f("candidate_count", candidates.size()));

  connect::race::Race second;
  second.limit = 2;
  // The first race's error seeds the second, so the reason is not lost if there are no further
  // candidates.
  second.error = std::move(exhausted->error);
  for (const auto& c : candidates) second.queue.emplace_back(c);
  auto last = co_await connect::race::race_candidates(std::move(second), std::nullopt, inputs);
  last.tried = std::move(first.tried);
  // The second race has no holder stream to count records from, yet finish_with_route needs the
  // count to choose between NoRelayNodes and PeerNotFound.
  last.records_found = first.records_found;
  co_return co_await finish_with_route(std::move(last), ctx, std::move(guard), key_pair, server_key, options);
}

}  // namespace meshquill_dht::peerdht::connect::flow
