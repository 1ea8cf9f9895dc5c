/*
 * Turns a finished handshake into a connection. path_facts reduces the outcome to a few plain
 * values, choose_path maps them to a Path without any I/O, and decide_path runs the coroutine for
 * that path. The outcome is moved into that coroutine, so whatever else needs it, such as the LAN
 * candidates or the relay release, has to read it first. Errors leave as a PathFailure whose flag
 * tells the caller whether another relay key may be tried. cache_relays stands apart from this and
 * only writes the relay cache.
 */
#include "meshquill-dht/peerdht/connect/finish.hpp"

#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "diag/diag.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/peerdht/connect/finish_relayed.hpp"
#include "meshquill-dht/peerdht/connect/lan.hpp"
#include "meshquill-dht/peerdht/connect/relayed.hpp"
#include "meshquill-dht/peerdht/connect/trace.hpp"
#include "meshquill-dht/peerdht/lan_candidates.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::peerdht::connect::finish {

namespace {

constexpr const char* kTarget = "meshquill_dht::peerdht::connect_finish";

// The flag defaults to false, so a failure invites another relay key only where the caller asks
// for it.
PathResult failed(PeerDhtError error, bool own_relay = false) {
  return std::unexpected(PathFailure{std::move(error), own_relay});
}

// Errors converted here never carry the own-relay flag, since the paths that use it are not paired
// through a relay.
PathResult from_connected(connect::relayed::Connected c) {
  if (!c) return failed(std::move(c.error()));
  return std::move(*c);
}

std::vector<std::string> address_texts(const std::vector<Ipv4Peer>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& a : list) out.push_back(a.message());
  return out;
}

// Whether the node's public address shares its host with the server's address.
asio::awaitable<bool> same_host(const ConnectContext& ctx, const PeerHandshakeOutcome& outcome) {
  // The lookup may take up to 5 s. A timeout or a public address that is still unknown gives
  // false, so the server is then treated as being on another network. Only hosts are compared: the
  // same host with two different ports still counts as the same.
  const rt::Clock clock = rt::clock_of(co_await asio::this_coro::executor);
  const rt::TimePoint start = clock.now();
  connect::trace::stage("remote_address await", outcome.node_address, start, start);
  auto reflexive = co_await rt::timeout(std::chrono::seconds(5), rpc::handle_state::reflexive(ctx.dht.rpc));
  connect::trace::stage("remote_address done", outcome.node_address, start, clock.now());
  if (!reflexive || !*reflexive || !(*reflexive)->address) co_return false;
  co_return (*reflexive)->address->host == outcome.reply.server_address.host;
}

// A socket of this connection is kept for later connects only when both sides allow it.
bool both_reusable(const PeerHandshakeOutcome& outcome, const ConnectOptions& options) {
  // A server payload without drift information counts as a refusal.
  return options.reusable_socket && outcome.server_payload.drift && outcome.server_payload.drift->reusable_socket;
}

// A server behind a NAT, reached through the node that relayed the handshake: the punch races the
// LAN dial to the server's addresses on this machine's networks, and the connection runs over
// whichever path answered.
asio::awaitable<PathResult> punch_path(PeerHandshakeOutcome outcome, const ConnectContext& ctx, bool same,
                                       const Bytes32& server_key, const ConnectOptions& options) {
  // The inputs are copied out of the outcome, which is still needed after the race for the reuse
  // decision.
  std::vector<Ipv4Peer> lan = connect_finish_local_candidates(same, outcome.server_payload.addresses4);
  connect::holepunch::HolepunchInputs punch = punch_inputs(outcome, ctx, server_key, options);
  auto found = co_await connect::lan::race_lan_and_punch(std::move(punch), std::move(lan));
  if (!found) co_return failed(std::move(found.error()));
  // No stream exists yet on this path, hence the nullopt; relayed_path passes the one it made for
  // the pairing.
  auto opened = co_await connect::relayed::open_relay_socket(std::nullopt, ctx, std::move(*found), server_key,
                                                            both_reusable(outcome, options));
  co_return from_connected(std::move(opened));
}

asio::awaitable<PathResult> direct_path(PeerHandshakeOutcome outcome, const ConnectContext& ctx, bool same,
                                        const Bytes32& server_key, const ConnectOptions& options) {
  // An outcome that asks for the server address skips the selection, so neither the advertised
  // addresses nor the local interfaces can change the target.
  const Ipv4Peer target = outcome.dial_server_address
                              ? outcome.reply.server_address
                              : select_dial_target(same, outcome.server_payload.addresses4,
                                                   outcome.reply.server_address, local_ipv4_interfaces());
  DIAG_DEBUG(kTarget, "direct-connect dial target chosen", diag::f("same_host", same),
             diag::f("connect_addr", target.message()),
             diag::f("server_address", outcome.reply.server_address.message()),
             diag::f("advertised", fmt::format("{}", address_texts(outcome.server_payload.addresses4))));
  auto socket = co_await handle::connection_socket(ctx.dht);
  if (!socket) co_return failed(std::move(socket.error()));
  // A second handle to the socket, because the first is moved into the stream while the route
  // below still has to name it.
  const driftsock::DriftSocket used = *socket;
  auto opened = co_await connect::relayed::open_peer_stream(ctx, std::move(*socket), std::nullopt, outcome.stream_id,
                                                           target, outcome.server_payload.drift, outcome.keys);
  const bool reusable = both_reusable(outcome, options);
  // The route is stored only once the stream is open, and with the address that was really
  // dialled, so a failed dial leaves no route behind.
  if (opened && reusable && ctx.held) reuse::held::add_route(*ctx.held, server_key, used, target);
  co_return from_connected(std::move(opened));
}

asio::awaitable<PathResult> prepared_path(PeerHandshakeOutcome outcome, const ConnectContext& ctx) {
  // Needs outcome.prepared to be set; choose_path returns Prepared only when it is. The stream
  // keeps the local id it was prepared with, not outcome.stream_id.
  PreparedStream prepared = std::move(*outcome.prepared);
  auto opened = co_await connect::relayed::open_peer_stream(ctx, std::move(prepared.socket), std::move(prepared.stream),
                                                           prepared.local_id, outcome.reply.server_address,
                                                           outcome.server_payload.drift, outcome.keys);
  co_return from_connected(std::move(opened));
}

// A direct connection for which relay data is known still pairs through the relay, and lets go
// of it at once, so that the other side's pairing is not left waiting.
void release_relay(const PeerHandshakeOutcome& outcome, const ConnectContext& ctx, const KeyPair& key_pair,
                   const ConnectOptions& options) {
  // The server's offer goes before the client's own relay, the same order as relay_choice uses.
  // The `!offer` passed below makes this side the initiator only when the relay is the client's:
  // with both present the server's key and token are used and the flag is false.
  const auto& offer = outcome.server_payload.relay_through;
  if (!offer && !outcome.relay_through) return;
  const Bytes32 key = offer ? offer->public_key : outcome.relay_through->public_key;
  const Bytes32 token = offer ? offer->token : outcome.relay_through->token;
  relay::PairArgs args{connect::relayed::relay_connector(ctx, key_pair),
                       key_pair.public_key,
                       key,
                       token,
                       !offer,
                       outcome.stream_id,
                       std::chrono::duration_cast<rt::Duration>(options.relay_keepalive),
                       relay::select::addresses_of(options.relay_nodes, key)};
  // Not awaited, so the direct dial does not wait for the pairing.
  connect::relayed::spawn_pair_and_release(ctx.runtime.executor(), std::move(args));
}

}  // namespace

void cache_relays(const ConnectContext& ctx, const Bytes32& server_key, const PeerHandshakeOutcome& outcome,
                  const std::vector<Ipv4Peer>& tried) {
  const HandshakePayload& payload = outcome.server_payload;
  if (payload.relay_through) return;
  // An empty list in the payload counts as no list: with none listed and three nodes tried, those
  // three are stored and the log says "tried".
  const bool from_payload = payload.relay_addresses && !payload.relay_addresses->empty();
  std::vector<Ipv4Peer> list = from_payload ? *payload.relay_addresses : tried;
  if (list.empty() || !ctx.relay_cache) return;
  DIAG_DEBUG(kTarget,
             fmt::format("connect: relay cache set n={} src={}", list.size(), from_payload ? "payload" : "tried"));
  ctx.relay_cache->write(server_key, std::move(list));
}

PathFacts path_facts(const PeerHandshakeOutcome& outcome) {
  const HandshakePayload& p = outcome.server_payload;
  PathFacts facts;
  facts.prepared = outcome.prepared.has_value();
  facts.server_relay = p.relay_through.has_value();
  facts.client_relay = outcome.relay_through.has_value();
  facts.firewall = p.firewall;
  // A holepunch entry without relays does not count, as there would be nothing to punch through.
  facts.remote_holepunchable = p.holepunch && !p.holepunch->relays.empty();
  facts.relayed = outcome.reply.relayed;
  return facts;
}

// The order of the tests matters. A prepared stream wins unless the server offers a relay, and
// firewall 1 is dialled even when a relay is in play. For example, firewall 2 with a punchable
// server and a relayed reply gives Punch, the same with client_relay set gives Relayed, and with
// relayed false it gives Direct.
Path choose_path(const PathFacts& facts) {
  if (facts.prepared && !facts.server_relay) return Path::Prepared;
  if (facts.firewall == 1) return Path::Direct;
  if (!(facts.remote_holepunchable && facts.relayed)) return Path::Direct;
  return facts.server_relay || facts.client_relay ? Path::Relayed : Path::Punch;
}

asio::awaitable<PathResult> decide_path(PeerHandshakeOutcome outcome, const ConnectContext& ctx,
                                        const KeyPair& key_pair, const Bytes32& server_key,
                                        const ConnectOptions& options) {
  // Taken before the prepared stream is dropped and the outcome moved, since the log and the last
  // return still read these values.
  const PathFacts facts = path_facts(outcome);
  const Path path = choose_path(facts);
  // Returns before the same-host lookup, so a known route does not pay for its wait of up to 5 s.
  if (path == Path::Prepared) co_return co_await prepared_path(std::move(outcome), ctx);
  // A server that offers a pairing relay decides afresh without the prepared stream.
  outcome.prepared.reset();

  bool same = false;
  // Without shared local addresses the lookup is skipped and the server counts as remote.
  if (options.share_local_addresses) same = co_await same_host(ctx, outcome);
  DIAG_DEBUG(kTarget, "handshake complete, deciding connection path", diag::f("relayed", facts.relayed),
             diag::f("firewall", facts.firewall), diag::f("remote_holepunchable", facts.remote_holepunchable),
             diag::f("same_host", same), diag::f("server_address", outcome.reply.server_address.message()));

  switch (path) {
    case Path::Direct:
      // Has to come before the next line, which moves the outcome away.
      release_relay(outcome, ctx, key_pair, options);
      co_return co_await direct_path(std::move(outcome), ctx, same, server_key, options);
    case Path::Punch:
      co_return co_await punch_path(std::move(outcome), ctx, same, server_key, options);
    case Path::Relayed: {
      // Worked out here because `same` is not passed on to relayed_path.
      std::vector<Ipv4Peer> lan = connect_finish_local_candidates(same, outcome.server_payload.addresses4);
      co_return co_await relayed_path(std::move(outcome), ctx, key_pair, server_key, options, std::move(lan));
    }
    // Already returned above; the case only keeps the switch complete.
    case Path::Prepared:
      break;
  }
  co_return failed(PeerDhtError::RelayAborted{}, !facts.server_relay && facts.client_relay);
}

}  // namespace meshquill_dht::peerdht::connect::finish
