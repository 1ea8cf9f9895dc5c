/*
 * Answers a client's holepunch rounds and runs the server's own punch. `handle_holepunch` finds
 * the server's firewall class, then `respond` looks up the punch state by request id, opens the
 * payload, feeds the puncher, sends pings and builds the sealed reply. Once the client says it
 * punches, `start_punch` moves the puncher out of the shared `PunchState` into a detached
 * `punch_task`; later rounds then find no puncher and are answered from the stored addresses and
 * round. The state keeps the cancel sender, so releasing the state also stops the task.
 */
#include "meshquill-dht/server/punch.hpp"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "diag/diag.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/peerdht/lan_probe.hpp"
#include "meshquill-dht/server/conn.hpp"
#include "meshquill-dht/server/handshake.hpp"
#include "meshquill-dht/server/punch_lan.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::server {

// Dropping the cancel sender stops a running punch task, which owns its puncher by then. The abort
// covers a puncher that was never handed over.
PunchState::~PunchState() {
  punch_cancel.reset();
  if (puncher && !puncher->destroyed) puncher->abort();
}

namespace punch {

namespace {

constexpr const char* kTarget = "meshquill_dht::server::punch";

// A missing secret and a failed seal look the same to callers: there is nothing to send.
std::optional<std::vector<uint8_t>> seal(const HolepunchPayload& payload, const std::optional<Bytes32>& secret) {
  if (!secret) return std::nullopt;
  auto sealed = crypto::seal_holepunch_payload(payload, *secret);
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

// A probe from the puncher's primary socket to the client when the client saw the server at one
// of the public addresses that the server's NAT keeps: the probe opens the server's NAT toward
// the client at once.
void fast_mode_ping(const PunchState& punch, const HolepunchPayload& payload, const Ipv4Peer& peer) {
  if (!punch.puncher || !payload.remote_address) return;
  const holepuncher::Holepuncher& puncher = *punch.puncher;
  const auto& nat = puncher.nat;
  if (!nat.public_addresses || nat.public_addresses->empty()) return;
  if (nat.firewall != Firewall::Open && nat.firewall != Firewall::Consistent) return;
  const auto& known = *nat.public_addresses;
  // The whole address has to match, so the right host with another port gets no probe.
  if (std::find(known.begin(), known.end(), *payload.remote_address) == known.end()) return;
  if (puncher.sockets.empty()) return;
  auto sent = peerdht::send_probe_datagram(puncher.sockets.front().socket, peer.host, peer.port, false);
  if (sent) DIAG_DEBUG(kTarget, "server fast-mode ping", diag::f("to", peer.message()));
  else DIAG_DEBUG(kTarget, "server fast-mode ping failed", diag::f("err", sent.error().message()));
}

// Hands the puncher to a punch task; a punch task started before is stopped.
void start_punch(PunchState& punch, ServerState& state, const asio::any_io_executor& ex) {
  auto [cancel_tx, cancel_rx] = rt::oneshot<bool>();
  punch.punch_cancel = std::move(cancel_tx);  // releasing the old sender stops the old task
  punch.punching = true;
  holepuncher::Holepuncher puncher = std::move(*punch.puncher);
  // A moved-from optional still counts as filled; without this reset, later rounds and the
  // destructor would use the emptied puncher.
  punch.puncher.reset();
  PunchForward forward{.actor_events = punch.actor_events,
                       .connected_socket = punch.connected_socket,
                       .id = punch.id,
                       .events = std::move(punch.punch_events)};
  punch.punch_events.reset();
  holepuncher::BindArgs bind_args{socket_pool::SocketPool{"0.0.0.0"}, state.runtime};
  spawn_unit::spawn_detached(ex, punch_task(std::move(puncher), std::move(bind_args), std::move(forward),
                                            std::move(cancel_rx), PUNCH_LINGER));
}

// PunchStarted still sends the normal reply but also moves a deadline; Abort sends the error
// payload and drops the punch state.
enum class Outcome : uint8_t { Reply, PunchStarted, Abort };

}  // namespace

// The port is not hashed, so a client seen from another port of the same host keeps its token.
Bytes32 client_token(const Bytes32& token_key, std::string_view host) {
  return crypto::keyed_hash32(token_key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(host.data()), host.size()));
}

std::optional<std::vector<uint8_t>> build_abort_reply(PunchState& punch, uint64_t round) {
  // The round never goes back: with 5 stored, an abort for round 3 answers 5.
  punch.round = std::max(punch.round, round);
  HolepunchPayload payload;
  payload.error = ERROR_ABORTED;
  payload.firewall = firewall_to_wire(Firewall::Unknown);
  payload.round = punch.round;
  return seal(payload, punch.holepunch_secret);
}

std::optional<std::vector<uint8_t>> encode_holepunch_reply(uint64_t request_mode, uint64_t id, const Ipv4Peer& peer,
                                                           std::vector<uint8_t> sealed) {
  const bool relayed = request_mode == modes::FROM_RELAY || request_mode == modes::FROM_SECOND_RELAY;
  const HolepunchMessage message{relayed ? modes::FROM_SERVER : modes::REPLY, id, std::move(sealed), peer};
  auto encoded = messages::encode_holepunch(message);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

// Runs without suspending, so the table pointers it looks up are not exposed to other coroutines
// on the same thread between steps. Requests that fail before the payload opens change nothing in
// the punch state.
std::optional<std::vector<uint8_t>> respond(ServerState& state, const peerdht::LocalHolepunch& request, Firewall own,
                                            rt::TimePoint now, const asio::any_io_executor& ex) {
  const std::vector<HolepunchRelay> relays = state.relays.value_or(std::vector<HolepunchRelay>{});
  const uint64_t id = request.message.id;
  HandshakeEntry* entry = state.table.find(id);
  PunchState* punch = nullptr;
  bool relay_punch = false;
  if (entry && entry->slot && entry->slot->punch) {
    punch = entry->slot->punch.get();
  } else if ((punch = state.table.relay_punch(id))) {
    // Remembers which table owns the state, because the two kinds keep their deadlines in
    // different places.
    relay_punch = true;
  }
  if (!punch || !punch->holepunch_secret) return std::nullopt;
  auto opened = crypto::open_holepunch_payload(request.message.payload, *punch->holepunch_secret);
  if (!opened) return std::nullopt;
  const HolepunchPayload& payload = *opened;
  const Bytes32 token = client_token(punch->token_key, request.peer.host);

  // Done before the addresses are used, so both the holepunch callback and the reply see the
  // puncher's current list.
  if (punch->sampling && punch->puncher) {
    punch->puncher->drain_samples();
    punch->addresses = punch->puncher->nat.public_addresses.value_or(std::vector<Ipv4Peer>{});
  }

  Outcome outcome = Outcome::Reply;
  std::optional<std::vector<uint8_t>> sealed;
  if (payload.error != 0) {
    outcome = Outcome::Abort;
  } else {
    const bool via_relay = std::any_of(relays.begin(), relays.end(),
                                       [&](const HolepunchRelay& r) { return r.relay_address == request.from; });
    // The client must come through one of this server's relays and echo the token for its host.
    // Replies carry that token only on the relayed path, so the first round usually hands it out
    // and a later one can be verified.
    const bool verified = via_relay && payload.remote_token && *payload.remote_token == token;
    const Firewall remote_firewall = firewall_from_wire(payload.firewall);
    // A late round does not overwrite newer knowledge: with 4 stored, round 3 skips the update but
    // is still answered, with round 4.
    if (payload.round >= punch->round) {
      punch->round = payload.round;
      if (punch->puncher) {
        std::optional<std::string> verified_host;
        if (verified) verified_host = request.peer.host;
        punch->puncher->update_remote(payload.punching, remote_firewall,
                                      payload.addresses.value_or(std::vector<Ipv4Peer>{}), verified_host);
      }
    }
    fast_mode_ping(*punch, payload, request.peer);
    punch_lan::lan_ping(*punch, request.peer.port, payload.round);

    if (payload.punching && punch->puncher) {
      bool allowed = true;
      // The first test asks whether the option is set, the second whether it holds a callable.
      // Without a callback the punch is allowed.
      if (state.options.holepunch && *state.options.holepunch) {
        allowed = (*state.options.holepunch)(payload.addresses.value_or(std::vector<Ipv4Peer>{}), punch->addresses,
                                             remote_firewall, punch->puncher->nat.firewall);
      }
      if (allowed) {
        // Comes after the callback, which still reads the puncher's NAT, and before the reply, so
        // that `punching` is already true there.
        start_punch(*punch, state, ex);
        outcome = Outcome::PunchStarted;
      } else {
        outcome = Outcome::Abort;
      }
    }
    if (outcome != Outcome::Abort) {
      HolepunchPayload reply;
      reply.error = 0;
      reply.firewall = firewall_to_wire(own);
      reply.round = punch->round;
      reply.connected = false;
      reply.punching = punch->punching;
      reply.addresses = punch->addresses;
      if (via_relay) reply.token = token;
      reply.remote_token = payload.token;
      sealed = seal(reply, punch->holepunch_secret);
      if (!sealed) return std::nullopt;  // what changed so far stays; no deadline moves
    }
  }
  // Covers both a client that reported an error and a refusal by the callback. It has to precede
  // the release below, which frees the secret used for sealing.
  if (outcome == Outcome::Abort) sealed = build_abort_reply(*punch, payload.round);

  switch (outcome) {
    case Outcome::Reply:
      break;
    case Outcome::PunchStarted:
      if (relay_punch) {
        state.table.extend_relay_punch(id, now + PUNCH_LINGER);
      } else {
        rt::TimePoint until = now + PUNCH_LINGER;
        // A later pending deadline wins: with 50 s left there and a linger of 35 s, the entry
        // keeps 50 s.
        if (entry->slot->pending) until = std::max(until, entry->slot->pending->deadline);
        entry->probe_deadline = until;
      }
      break;
    case Outcome::Abort:
      punch = nullptr;  // released below
      state.table.remove_relay_punch(id);
      if (entry && entry->slot) {
        // A pending connection still needs its slot, so only the punch state goes; otherwise the
        // whole slot is taken out.
        if (entry->slot->pending) entry->slot->punch.reset();
        else state.table.take_slot(id, now).reset();
      }
      break;
  }
  if (!sealed) return std::nullopt;
  return encode_holepunch_reply(request.message.mode, id, request.peer, std::move(*sealed));
}

asio::awaitable<void> handle_holepunch(ServerState& state, peerdht::LocalHolepunch request) {
  const Firewall own = co_await handshake::own_firewall(state);
  auto ex = co_await asio::this_coro::executor;
  const rt::TimePoint now = rt::clock_of(ex).now();
  auto answer = respond(state, request, own, now, ex);
  // Sent even when empty, so the requester learns that there is no answer.
  request.reply.send(std::move(answer));
}

namespace {

// Destroys the puncher however the task ends, also when it is torn down mid-way: a server-side
// puncher left undestroyed would keep its sockets and their receive adapters.
struct DestroyOnExit {
  // Refers to the coroutine's own parameter, which outlives this guard in the frame.
  holepuncher::Holepuncher& puncher;
  ~DestroyOnExit() {
    if (!puncher.destroyed) puncher.abort();
  }
};

}  // namespace

asio::awaitable<void> punch_task(holepuncher::Holepuncher puncher, holepuncher::BindArgs bind_args,
                                 PunchForward forward, rt::OneshotReceiver<bool> cancel, rt::Duration linger) {
  using namespace asio::experimental::awaitable_operators;
  DestroyOnExit destroy_on_exit{puncher};
  auto ex = co_await asio::this_coro::executor;
  std::optional<rt::TaskHandle<void>> forwarder;
  // Started ahead of the punch, and only when there is both an event channel to read and an actor
  // to tell.
  if (forward.actor_events && forward.events) {
    forwarder = spawn_unit::spawn_on(ex, conn::forward_punch_connected(std::move(*forward.actor_events),
                                                                       forward.connected_socket, forward.id,
                                                                       std::move(*forward.events)));
  }
  auto punched = holepuncher::probes::punch(puncher, bind_args);
  auto cancelled = cancel.recv();
  // Neither side runs until this await; the first to finish cancels the other. Index 0 is the
  // punch, index 1 the cancel signal.
  auto first = co_await (std::move(punched) || std::move(cancelled));
  if (first.index() == 0 && !std::get<0>(first)) {
    DIAG_DEBUG(kTarget, "server: puzzle punch returned false, lingering",
               diag::f("firewall", firewall_to_wire(puncher.nat.firewall)));
    // The first receive was cancelled when the punch finished, so lingering needs a new one.
    // Timeout and cancel both lead to the same teardown.
    auto stopped = cancel.recv();
    (void)co_await rt::timeout(linger, std::move(stopped));
  }
  if (!puncher.destroyed) puncher.abort();
  forwarder.reset();
}

}  // namespace punch
}  // namespace meshquill_dht::server
