/*
 * Answers a client's Noise handshake and decides how the two sides will connect. handle_handshake
 * first looks for a repeat in the state's table, then records the request, lets accept_client
 * refuse or decrypt it, and has plan_and_reply pick a plan, prepare a socket and stream and write
 * the reply. The result comes back as an Outcome: its reply is cached in the table entry and sent,
 * and only then is the client dialled or the slot parked in the entry to wait. The entry id ties
 * later events to that slot. The small functions on addresses, firewalls and payloads keep no
 * state of their own.
 */
#include "meshquill-dht/server/handshake.hpp"

#include <algorithm>
#include <charconv>

#include <asio/this_coro.hpp>

#include "diag/diag.hpp"
#include "meshquill-dht/holepuncher/sampling.hpp"
#include <fmt/format.h>

#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/peerdht/handle.hpp"
#include "meshquill-dht/peerdht/local_addresses.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/server/conn.hpp"
#include "meshquill-dht/server/relay.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/random.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::server::handshake {

namespace {

constexpr const char* kTarget = "meshquill_dht::server::handshake";

std::optional<std::array<uint8_t, 4>> strict_ipv4(std::string_view host) {
  std::array<uint8_t, 4> out{};
  size_t part = 0;
  size_t i = 0;
  while (part < 4) {
    const size_t start = i;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9') ++i;
    const size_t len = i - start;
    // At most three digits get through, so the conversion below cannot overflow; 256 to 999 are
    // caught by the range check after it.
    if (len == 0 || len > 3 || (len > 1 && host[start] == '0')) return std::nullopt;
    unsigned value = 0;
    std::from_chars(host.data() + start, host.data() + i, value);
    if (value > 255) return std::nullopt;
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= host.size() || host[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != host.size()) return std::nullopt;
  return out;
}

// The first four bytes are enough to tell keys apart in a log line: 0a ff 01 00 becomes
// "0aff0100".
std::string short_hex(const Bytes32& key) { return fmt::format("{:02x}{:02x}{:02x}{:02x}", key[0], key[1], key[2], key[3]); }

void log_no_reply(std::string_view reason, const peerdht::LocalHandshake& request, std::string_view remote = "-") {
  DIAG_DEBUG(kTarget, "handshake no reply", diag::f("reason", reason), diag::f("mode", request.mode),
             diag::f("peer", request.from.message()), diag::f("remote", remote));
}

void log_reply_sent(std::string_view kind, const peerdht::LocalHandshake& request) {
  DIAG_DEBUG(kTarget, "handshake reply sent", diag::f("kind", kind), diag::f("mode", request.mode),
             diag::f("peer", request.from.message()), diag::f("remote", "-"));
}

// Does no name lookup: a host that is not a plain IPv4 address gives none, and the caller then
// does not dial.
std::optional<driftsock::SocketAddr> parse_client(const Ipv4Peer& peer) {
  auto ip = strict_ipv4(peer.host);
  if (!ip) return std::nullopt;
  return driftsock::SocketAddr::v4((*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3], peer.port);
}

// What the handshake handling hands to the plan.
struct Context {
  HandshakePayload payload;
  std::optional<RelayOffer> offer;
  Ipv4Peer client;
  // Carried along because the reply must be written by the same Noise state that read the request.
  noise::HandshakeState responder;
  // The socket from the request, if it brought one; used only under plan 0 for a direct client.
  std::optional<driftsock::DriftSocket> direct_socket;
  // True when the request names no peer, which means that its sender is the client itself and no
  // relay stands between.
  bool direct = false;
};

struct Sockets {
  driftsock::DriftSocket socket;
  std::vector<Ipv4Peer> addresses;
  // Set under plan 2 only, and null otherwise; code that touches it checks the plan first.
  std::unique_ptr<PunchState> punch;
};

// Plan 2 builds a puncher with sockets of its own and uses the first of them. Plan 0 reuses the
// socket of a direct request if there is one. In the remaining cases the node's connection socket
// serves. An error comes back as text for the log, and the client then gets no reply.
asio::awaitable<std::expected<Sockets, std::string>> prepare_sockets(ServerState& state, const Context& ctx,
                                                                     uint8_t plan,
                                                                     const std::optional<Ipv4Peer>& public_address) {
  Sockets out;
  if (plan == 2) {
    auto channel = holepuncher::event_channel();
    holepuncher::BindArgs bind_args{socket_pool::SocketPool{"0.0.0.0"}, state.runtime};
    const Firewall client_firewall = firewall_from_wire(ctx.payload.firewall);
    auto created = co_await holepuncher::create(client_firewall, std::move(bind_args), channel.tx, false);
    if (!created) co_return std::unexpected(created.error().message());
    auto punch = std::make_unique<PunchState>();
    punch->puncher.emplace(std::move(*created));
    punch->punch_events.emplace(std::move(channel.rx));
    auto sampling = co_await holepuncher::sampling::start(*punch->puncher, state.node.rpc);
    punch->sampling = std::move(sampling);
    // Has to stand before front(), which is undefined on an empty list.
    if (punch->puncher->sockets.empty()) co_return std::unexpected(std::string("puncher has no primary socket"));
    out.socket = punch->puncher->sockets.front().socket;
    auto local = driftsock::local_addr(out.socket);
    if (!local) co_return std::unexpected(std::string("socket not bound"));
    out.addresses = peerdht::local_ipv4_addresses(local->port);
    // The punch keeps its own copy, as out.addresses goes into the reply.
    punch->addresses = out.addresses;
    out.punch = std::move(punch);
    co_return std::move(out);
  }
  if (plan == 0 && ctx.direct && ctx.direct_socket) {
    out.socket = *ctx.direct_socket;
  } else {
    auto socket = co_await peerdht::handle::connection_socket(state.node);
    if (!socket) co_return std::unexpected(socket.error().message());
    out.socket = std::move(*socket);
  }
  auto local = driftsock::local_addr(out.socket);
  if (!local) co_return std::unexpected(std::string("socket not bound"));
  if (public_address) out.addresses.push_back(Ipv4Peer{public_address->host, local->port});
  for (auto& a : advertised_addresses(*local)) out.addresses.push_back(std::move(a));
  co_return std::move(out);
}

// Only the hosts the client named may claim its waiting stream.
driftsock::SenderFilter announced_hosts_only(std::vector<std::string> hosts) {
  // Compares the host text and ignores the port, so a client may send from a port it did not list.
  // A sender that is not IPv4 never matches.
  return [hosts = std::move(hosts)](const driftsock::SocketAddr& from) {
    if (!from.is_v4()) return false;
    const std::string host = from.ip.to_string();
    return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
  };
}

// Turns a packet on the waiting stream into a FirstPacket event with the entry's id, by which the
// slot can be found again.
driftsock::FirewallHook firewall_hook(uint64_t id, EventSender events) {
  return [id, events = std::move(events)](driftsock::DriftSocket, uint16_t port, driftsock::IpAddr ip) mutable {
    events.send(FirstPacket{driftsock::SocketAddr{ip, port, 0, 0}, id});
    // Gives up the sender after the first packet, so the hook no longer holds the event channel
    // open however long the stream keeps it.
    events = EventSender{};
    return true;
  };
}

Outcome failed(std::string_view event, const std::string& err) {
  if (event == "sockets") DIAG_DEBUG(kTarget, "server: sockets not ready", diag::f("err", err));
  else DIAG_DEBUG(kTarget, "server: handshake reply failed", diag::f("err", err));
  return Outcome{};
}

// Takes ctx by value, since the Noise state is used up by writing and finalizing. The steps are
// ordered: the stream listens before the reply exists, the reply is written before the handshake
// is finalized, and the secrets reach the punch only after that. A failure on the way gives a
// default Outcome.
asio::awaitable<Outcome> plan_and_reply(Context ctx, ServerState& state, uint64_t id, rt::TimePoint t0,
                                        const EventSender& events) {
  const uint64_t error = payload_error(ctx.payload);
  // One question to the node answers both its firewall class and its public address: this runs
  // inside the server's task, so every round trip to the node holds up the handshakes behind it.
  auto reflexive = co_await rpc::handle_state::reflexive(state.node.rpc);
  // No answer from the node leaves the class Unknown unless the options override it, and that
  // leads to punching when the client is neither direct nor open.
  const Firewall own = own_firewall_from(state, reflexive ? std::optional<uint64_t>(reflexive->firewall) : std::nullopt);
  const std::vector<HolepunchRelay> relays = state.relays.value_or(std::vector<HolepunchRelay>{});
  ReplyInputs in{.error = error,
                 .own_firewall = own,
                 .entry_id = id,
                 .relays = relays,
                 .addresses = {},
                 .reusable = state.options.reusable_socket,
                 .stream_id = 0,
                 .offer = ctx.offer};
  // The client still learns the error code, but no socket or stream is made for it, so the payload
  // carries no addresses and stream id 0.
  if (error != 0) {
    auto written = noise::write_message(ctx.responder, reply_payload(in));
    if (!written || !ctx.responder.finalize()) co_return Outcome{};
    co_return Outcome{.kind = Outcome::Kind::ReplyOnly, .noise = std::move(*written)};
  }

  // The plan.
  std::optional<Ipv4Peer> public_address;
  if (reflexive) public_address = reflexive->address;
  const std::string our_host = public_address ? public_address->host : std::string("-");
  const std::string& client_host = ctx.client.host;
  const bool agrees = client_agrees(client_host, ctx.payload.addresses4);
  const bool lan = client_lan(client_host, ctx.payload.addresses4);
  const bool same_host = public_address && !ctx.direct && public_address->host == client_host && agrees && lan;
  const Firewall remote = firewall_from_wire(ctx.payload.firewall);
  const uint8_t plan = plan_for(ctx.direct, remote, own);
  const unsigned plan_number = plan;
  DIAG_DEBUG(kTarget, "server: plan", diag::f("plan", plan_number), diag::f("same_host", same_host),
             diag::f("our_host", our_host), diag::f("client_host", client_host), diag::f("client_agrees", agrees),
             diag::f("client_lan", lan), diag::f("remote_fw", ctx.payload.firewall), diag::f("direct", ctx.direct));

  auto sockets = co_await prepare_sockets(state, ctx, plan, public_address);
  if (!sockets) co_return failed("sockets", sockets.error());
  // The LAN addresses are worth trying only when both sides share a public host; elsewhere the
  // same private address may belong to another machine.
  if (plan == 2 && same_host) sockets->punch->lan_hosts = lan_hosts(ctx.payload.addresses4);

  // The reply.
  const DriftInfo& drift = *ctx.payload.drift;  // present: error is 0
  // The id is narrowed to 32 bits twice below; a larger one would be cut down to the id of some
  // other stream.
  if (drift.id > UINT32_MAX) co_return failed("reply", "remote Drift id out of u32 range");
  std::optional<rt::TimePoint> relay_deadline;
  auto ex = co_await asio::this_coro::executor;
  const auto now = rt::clock_of(ex).now();
  // Plan 0 connects straight away and needs no relay. Otherwise an offer of ours or a relay named
  // by the client sets the deadline, and one of the two is then certain to be present when the
  // join is built.
  if (plan != 0 && (ctx.offer || ctx.payload.relay_through)) relay_deadline = now + RELAY_WAIT;

  const uint32_t local_id = driftsock::next_stream_id();
  auto stream = driftsock::create_stream(state.runtime, local_id);
  if (!stream) co_return failed("reply", fmt::format("Drift error: {}", stream.error().message()));
  std::vector<std::string> client_hosts{ctx.client.host};
  for (const auto& a : ctx.payload.addresses4)
    if (std::find(client_hosts.begin(), client_hosts.end(), a.host) == client_hosts.end()) client_hosts.push_back(a.host);
  // The stream must be listening before the reply leaves, or the client's first packet could
  // arrive with nobody to take it. Under plan 0 this side dials, so there is nothing to listen
  // for.
  if (plan != 0) {
    auto listening = driftsock::listen(*stream, sockets->socket, static_cast<uint32_t>(drift.id),
                                       firewall_hook(id, events), announced_hosts_only(client_hosts));
    if (!listening) co_return failed("reply", fmt::format("Drift error: {}", listening.error().message()));
  }
  if (plan == 2) {
    sockets->punch->actor_events = events;
    sockets->punch->id = id;
  }
  in.addresses = sockets->addresses;
  // The client needs this id to address our stream; until now the field was 0.
  in.stream_id = local_id;
  auto written = noise::write_message(ctx.responder, reply_payload(in));
  if (!written) co_return failed("reply", written.error().message());
  // Finalizing comes after the last handshake message is written and yields the session's keys,
  // among them the holepunch secret.
  auto result = ctx.responder.finalize();
  if (!result) co_return failed("reply", result.error().message());
  if (plan == 2) {
    sockets->punch->holepunch_secret = result->holepunch_secret;
    // Fresh random bytes for each punch, so the key of one client says nothing about another's.
    rt::secure_random().fill(sockets->punch->token_key);
  }
  std::optional<driftsock::DriftSocket> reply_socket;
  // Copied here because the socket itself moves into the slot next.
  if (plan == 2) reply_socket = sockets->socket;
  // Gathers what the connection needs after the reply. The held-socket registry is passed only if
  // both the client and our options allow reuse; one refusal leaves it null.
  HandshakeSlot slot{.stream = std::move(*stream),
                     .stream_options = state.options.stream_options,
                     .punch = std::move(sockets->punch),
                     .pending = std::nullopt,
                     .socket = std::move(sockets->socket),
                     .held = drift.reusable_socket && state.options.reusable_socket ? state.connect.held : nullptr,
                     .client_stream_id = static_cast<uint32_t>(drift.id),
                     .handshake = std::move(*result),
                     .client_hosts = std::move(client_hosts)};
  (void)t0;
  // When both sides bring a relay, our own offer wins.
  std::optional<Outcome::RelayJoin> relay_join;
  if (relay_deadline) {
    // Our own offer makes us the side that starts the pairing; the client's relay makes it so.
    relay_join = ctx.offer ? Outcome::RelayJoin{ctx.offer->public_key, ctx.offer->token, true}
                           : Outcome::RelayJoin{ctx.payload.relay_through->public_key, ctx.payload.relay_through->token,
                                                false};
  }
  co_return Outcome{.kind = plan == 0 ? Outcome::Kind::Direct : Outcome::Kind::Waiting,
                    .noise = std::move(*written),
                    .slot = std::move(slot),
                    .reply_socket = std::move(reply_socket),
                    .relay_deadline = relay_deadline,
                    .relay_join = relay_join};
}

// Steps that may refuse the client before a plan is made; none means refused (already logged).
std::optional<Context> accept_client(peerdht::LocalHandshake& request, ServerState& state) {
  // Without a relay list the server does not count as listening. This and the next checks are
  // cheap and come before any key exchange is spent on the request.
  if (!state.relays) {
    log_no_reply("not_listening", request);
    return std::nullopt;
  }
  if (!request.target || *request.target != state.listen_target) {
    log_no_reply("target_mismatch", request);
    return std::nullopt;
  }
  if (state.table.waiting() >= state.options.max_waiting) return std::nullopt;
  // The key given to listen comes before the one given at start, since clients address the target
  // made from the listening key.
  const KeyPair& key_pair = state.listen_key_pair ? *state.listen_key_pair : state.key_pair;
  auto responder = noise::HandshakeState::new_responder(key_pair);
  auto payload = noise::read_message(responder, request.message.noise);
  if (!payload) {
    DIAG_DEBUG(kTarget, "server: noise recv failed", diag::f("err", payload.error().message()));
    log_no_reply("noise_recv_failed", request);
    return std::nullopt;
  }
  if (!responder.remote_static()) {
    log_no_reply("no_remote_key", request);
    return std::nullopt;
  }
  const Bytes32 remote = *responder.remote_static();
  // In a relayed request the client is the named peer and not the sender; in a direct one the
  // sender is the client.
  Ipv4Peer client = request.peer ? *request.peer : request.from;
  // Can only run after decryption, as the callback is given the client's key and payload. With no
  // callback set, no client is refused here.
  if (state.options.firewall && (*state.options.firewall)(remote, *payload, client) == FirewallVerdict::Deny) {
    DIAG_DEBUG(kTarget, "server: firewall refused the client", diag::f("client", client.message()));
    log_no_reply("firewall_refused", request, short_hex(remote));
    return std::nullopt;
  }
  // Must read the payload before it is moved into the Context.
  std::optional<RelayOffer> offer = relay_offer(state.options.relay_policy, *payload);
  return Context{.payload = std::move(*payload),
                 .offer = offer,
                 .client = std::move(client),
                 .responder = std::move(responder),
                 .direct_socket = request.direct_socket,
                 .direct = !request.peer};
}

}  // namespace

// An override from the options beats what the node reports; with neither, the class is Unknown.
Firewall own_firewall_from(const ServerState& state, const std::optional<uint64_t>& node_firewall) {
  if (state.options.own_firewall_override) return *state.options.own_firewall_override;
  return node_firewall ? firewall_from_wire(*node_firewall) : Firewall::Unknown;
}

asio::awaitable<Firewall> own_firewall(ServerState& state) {
  // Tested here as well, to spare the question to the node when its answer would not be used.
  if (state.options.own_firewall_override) co_return *state.options.own_firewall_override;
  auto fw = co_await peerdht::handle::firewall(state.node);
  co_return own_firewall_from(state, fw ? std::optional<uint64_t>(*fw) : std::nullopt);
}

// Plan 0 means that this side dials, 1 that it waits on an ordinary socket, 2 that it punches. The
// order matters: a direct client gets 0 even if both firewalls are closed, while a relayed client
// of Unknown class gets 1 from an open server and 2 from any other.
uint8_t plan_for(bool direct, Firewall remote, Firewall own) {
  if (direct || remote == Firewall::Open) return 0;
  if (own == Firewall::Open) return 1;
  return 2;
}

// A socket bound to every interface has no single address to name, so each local one is listed
// with its port; a socket bound to one address names just that.
std::vector<Ipv4Peer> advertised_addresses(const driftsock::SocketAddr& bound) {
  if (!bound.is_v4() || bound.ip.is_unspecified()) return peerdht::local_ipv4_addresses(bound.port);
  return {Ipv4Peer{bound.ip.to_string(), bound.port}};
}

// The version is tested first, so a payload of version 2 without Drift info gives 2 and not 1. A
// result of 0 guarantees that drift is set, and plan_and_reply relies on this when it dereferences
// it.
uint64_t payload_error(const HandshakePayload& payload) {
  if (payload.version != 1) return 2;
  if (!payload.drift) return 1;
  return 0;
}

bool is_non_public(std::string_view host) {
  if (host.size() > 15) return true;
  auto ip = strict_ipv4(host);
  if (!ip) return true;
  const auto [a, b, c, d] = *ip;
  if (a == 10 || a == 127) return true;
  if (a == 172 && b >= 16 && b <= 31) return true;
  if (a == 192 && b == 168) return true;
  if (a == 169 && b == 254) return true;
  if (a == 100 && b >= 64 && b <= 127) return true;
  if (a == 192 && b == 0 && c == 2) return true;
  if (a == 198 && b == 51 && c == 100) return true;
  if (a == 203 && b == 0 && c == 113) return true;
  if (a == 0 && b == 0 && c == 0 && d == 0) return true;
  if (a == 255 && b == 255 && c == 255 && d == 255) return true;
  return false;
}

// True when the client itself lists the host it was seen at. The comparison is by text and leaves
// out the port.
bool client_agrees(std::string_view client_host, const std::vector<Ipv4Peer>& addresses4) {
  return std::any_of(addresses4.begin(), addresses4.end(), [&](const Ipv4Peer& a) { return a.host == client_host; });
}

// Looks for a second host besides the one the client was seen at; an empty list gives false.
bool client_lan(std::string_view client_host, const std::vector<Ipv4Peer>& addresses4) {
  return std::any_of(addresses4.begin(), addresses4.end(),
                     [&](const Ipv4Peer& a) { return a.host != client_host && is_non_public(a.host); });
}

// Keeps the client's order and stops at eight hosts, which bounds the work that a long list can
// cause.
std::vector<std::string> lan_hosts(const std::vector<Ipv4Peer>& addresses4) {
  std::vector<std::string> out;
  for (const auto& a : addresses4) {
    if (out.size() == 8) break;
    if (a.host.size() >= 16) continue;
    auto ip = strict_ipv4(a.host);
    if (!ip || (*ip)[0] == 127 || a.host == "0.0.0.0" || !is_non_public(a.host)) continue;
    if (std::find(out.begin(), out.end(), a.host) != out.end()) continue;
    out.push_back(a.host);
  }
  return out;
}

// Builds both the full reply and the error reply. With an error the addresses are left out and the
// stream id is 0, while firewall, relays and offer are filled in as usual.
HandshakePayload reply_payload(const ReplyInputs& in) {
  HandshakePayload p;
  p.version = 1;
  p.error = in.error;
  p.firewall = firewall_to_wire(in.own_firewall);
  // An open server can be reached without punching, so it sends no holepunch info.
  if (in.own_firewall != Firewall::Open) p.holepunch = HolepunchInfo{in.entry_id, in.relays};
  if (in.error == 0) p.addresses4 = in.addresses;
  p.drift = DriftInfo{.version = 1, .reusable_socket = in.reusable, .id = in.error == 0 ? in.stream_id : 0, .seq = 0};
  p.secret_stream = SecretStreamInfo{1};
  if (in.offer) p.relay_through = RelayThroughInfo{1, in.offer->public_key, in.offer->token};
  if (!in.relays.empty()) {
    std::vector<Ipv4Peer> addresses;
    // At most the first three relays are named: of five, the last two appear only in the holepunch
    // info, if that is sent.
    for (size_t i = 0; i < in.relays.size() && i < 3; ++i) addresses.push_back(in.relays[i].relay_address);
    p.relay_addresses = std::move(addresses);
  }
  return p;
}

// Wraps the encrypted reply for the way the request came. The noise bytes stay the same, so a
// cached reply can be wrapped again for a repeat that took another route.
std::optional<std::vector<uint8_t>> reply_message(uint64_t request_mode, const std::optional<Ipv4Peer>& peer,
                                                  const std::vector<uint8_t>& noise) {
  HandshakeMessage m;
  const bool relayed = request_mode == modes::FROM_RELAY || request_mode == modes::FROM_SECOND_RELAY;
  m.mode = relayed ? modes::FROM_SERVER : modes::REPLY;
  // The relay is given the client's address back, so it can tell whom the reply is for.
  if (relayed) m.peer_address = peer;
  m.noise = noise;
  auto encoded = messages::encode_handshake(m);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

std::optional<RelayOffer> relay_offer(const RelayPolicy& policy, const HandshakePayload& client) {
  if (!policy) return std::nullopt;
  // A client that already comes through one of our relays is not offered another.
  if (const auto* list = std::get_if<peerdht::relay::RelayThrough::List>(&policy->value)) {
    // Applies to a policy with a fixed list of keys; for other kinds this test is skipped.
    if (client.relay_through &&
        std::find(list->keys.begin(), list->keys.end(), client.relay_through->public_key) != list->keys.end())
      return std::nullopt;
  }
  std::optional<Bytes32> key = peerdht::relay::select::choose_relay(*policy);
  if (!key) return std::nullopt;
  RelayOffer offer{*key, {}};
  // A new random token for each offer, so that two pairings over the same relay do not share one.
  rt::secure_random().fill(offer.token);
  return offer;
}

asio::awaitable<void> handle_handshake(peerdht::LocalHandshake request, ServerState& state, const EventSender& events) {
  auto ex = co_await asio::this_coro::executor;
  const rt::TimePoint t0 = rt::clock_of(ex).now();

  // A repeat is recognised by its identical noise bytes. It gets the cached reply, since running
  // the handshake again would make new keys and a second stream for the same client.
  if (HandshakeEntry* entry = state.table.find_repeat(request.message.noise)) {
    if (entry->reply_socket && request.reply_socket) request.reply_socket->put(*entry->reply_socket);
    std::optional<std::vector<uint8_t>> message;
    if (entry->cached_reply) message = reply_message(request.mode, request.peer, *entry->cached_reply);
    if (message) log_reply_sent("repeat", request);
    else log_no_reply("repeat_refused", request);
    // An answer is sent even when it is empty, so the asking side is not left waiting.
    request.reply.send(std::move(message));
    co_return;
  }

  // Recorded before the client is judged, so a refused request is remembered too and its repeats
  // cost no further key exchange.
  const uint64_t id = state.table.insert(request.message.noise, t0);
  Outcome outcome;
  std::optional<Context> ctx = accept_client(request, state);
  if (ctx) {
    Outcome planned = co_await plan_and_reply(std::move(*ctx), state, id, t0, events);
    outcome = std::move(planned);
  }

  // Looked up only after the await, and tested for null: a pointer taken before it might no longer
  // be valid.
  HandshakeEntry* entry = state.table.find(id);
  if (entry) {
    if (outcome.kind == Outcome::Kind::NoReply) {
      entry->cached_reply.reset();
      entry->linger_deadline = entry->created + LINGER;
    } else {
      // Stores the noise bytes and not the encoded message, whose mode and peer depend on the
      // route of each request.
      entry->cached_reply = outcome.noise;
    }
    if (outcome.reply_socket) {
      // Must be put before the reply is sent, so the socket is already there when the reply is
      // picked up. The entry keeps a copy for repeats.
      if (request.reply_socket) request.reply_socket->put(*outcome.reply_socket);
      entry->reply_socket = *outcome.reply_socket;
    }
  }

  std::optional<std::vector<uint8_t>> message;
  if (outcome.kind != Outcome::Kind::NoReply) message = reply_message(request.mode, request.peer, outcome.noise);
  if (message) log_reply_sent("fresh", request);
  else log_no_reply("no_reply", request);
  const Ipv4Peer client = request.peer ? *request.peer : request.from;
  request.reply.send(std::move(message));

  // The follow-up starts only after the reply has been handed over, as the client needs that reply
  // before it can take part.
  switch (outcome.kind) {
    case Outcome::Kind::NoReply:
      break;
    case Outcome::Kind::ReplyOnly:
      if (entry) entry->linger_deadline = t0 + LINGER;
      break;
    case Outcome::Kind::Direct: {
      if (entry) entry->linger_deadline = t0 + LINGER;
      // The dial runs detached and owns the slot, so a slow client does not hold up the next
      // handshake. The entry stays behind only to answer repeats until it has lingered.
      if (auto address = parse_client(client))
        spawn_unit::spawn_detached(ex, conn::dial_client(std::move(*outcome.slot), *address, state.incoming));
      break;
    }
    case Outcome::Kind::Waiting: {
      // With the entry gone, no later event could find the slot, so it is dropped together with
      // its stream.
      if (!entry) break;
      if (outcome.relay_deadline) {
        // The slot waits for the pairing, or for a direct first packet, as long as the relay may take.
        outcome.slot->pending = PendingRelay{*outcome.relay_deadline, std::nullopt};
        if (outcome.relay_join) {
          // Has to run before the slot moves into the entry below, because it reads the stream's
          // id and stores its task in the slot.
          outcome.slot->pending->task =
              relay::start_pairing(state, outcome.relay_join->key, outcome.relay_join->token,
                                   outcome.relay_join->is_initiator, outcome.slot->stream.local_id(), id, events);
        }
        entry->probe_deadline = *outcome.relay_deadline;
      } else {
        // With no relay in play, the wait is counted from the arrival of the request and not from
        // the moment the reply was ready.
        entry->probe_deadline = t0 + PROBE_WAIT;
      }
      entry->slot = std::move(outcome.slot);
      break;
    }
  }
}

}  // namespace meshquill_dht::server::handshake
