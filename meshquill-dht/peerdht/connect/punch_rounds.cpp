/*
 * Runs the client's side of a hole punch as a series of sealed requests to the server through a
 * relay node. Each usable reply teaches the puncher about the server and about this side's own
 * NAT, until final_round can take over with a verified address. The waits of the rounds also
 * listen for puncher events, so a path that opens early ends the attempt with success and no final
 * round. The server's last token, the verified address and the NAT samples carry over from one
 * round to the next, and one deadline bounds the rounds and what follows them.
 */
#include "meshquill-dht/peerdht/connect/punch_rounds.hpp"

#include <algorithm>

#include "diag/diag.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/nat_sampler.hpp"
#include "meshquill-dht/peerdht/connect/fast_open.hpp"
#include "meshquill-dht/peerdht/connect/final_round.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::peerdht::connect::holepunch {

namespace {

constexpr const char* kTarget = "meshquill_dht::peerdht::connect_holepunch";
namespace fast = connect::fast_open;

// Addresses that are not known yet become an empty list, so round_payload sets the address field
// in either case.
std::vector<Ipv4Peer> public_addresses(const nat::Nat& nat) {
  return nat.public_addresses ? *nat.public_addresses : std::vector<Ipv4Peer>{};
}

PeerDhtError failed() { return PeerDhtError(PeerDhtError::HolepunchFailed{}); }
PeerDhtError aborted() { return PeerDhtError(PeerDhtError::HolepunchAborted{}); }

}  // namespace

Bytes32 draw_token(rt::Random& random) {
  Bytes32 token{};
  random.fill(token);
  return token;
}

HolepunchPayload round_payload(const nat::Nat& nat, const Ipv4Peer& remote_address, uint64_t round,
                               const Bytes32& token, const std::optional<Bytes32>& remote_token, bool punching) {
  HolepunchPayload p;
  p.connected = false;
  p.punching = punching;
  p.error = 0;
  p.firewall = firewall_to_wire(nat.firewall);
  p.round = round;
  p.addresses = public_addresses(nat);
  p.remote_address = remote_address;
  p.token = token;
  // Hands the server's last token back to it. In round 0 there is none yet, so the field stays
  // empty.
  p.remote_token = remote_token;
  return p;
}

// A code without a case of its own becomes Other, which holepunch treats as a failure.
ReplyError reply_error(uint64_t error) {
  switch (error) {
    case 0:
      return ReplyError::None;
    case ERROR_ABORTED:
      return ReplyError::Aborted;
    case ERROR_TRY_LATER:
      return ReplyError::TryLater;
    default:
      return ReplyError::Other;
  }
}

std::optional<Ipv4Peer> seen_as(const RpcResponse& response) {
  // A host without a port, or a port without a host, is no use as a NAT sample; learn_from_reply
  // then adds none.
  if (response.to.host.empty() || response.to.port == 0) return std::nullopt;
  return response.to;
}

bool learn_from_reply(holepuncher::Holepuncher& puncher, const HolepunchPayload& payload,
                      const Bytes32& round_token, const std::optional<Ipv4Peer>& seen, const Ipv4Peer& responder,
                      const Ipv4Peer& peer_address, uint64_t round) {
  if (seen) puncher.nat.add_sample(*seen, responder);
  // The token was sealed into this round's request, so getting it back shows that the replier
  // opened that request. Round 1's token in a reply to round 2 does not match, and neither does a
  // missing one.
  const bool verified = payload.remote_token && *payload.remote_token == round_token;
  DIAG_DEBUG(kTarget, "probe reply", diag::f("round", round), diag::f("punching", payload.punching),
             diag::f("firewall", payload.firewall),
             diag::f("addresses", payload.addresses ? payload.addresses->size() : 0), diag::f("verified", verified));
  // Without an address list the puncher learns nothing from the payload, not even the punching
  // flag or the firewall. With one, the addresses are passed on whether or not the reply is
  // verified, but only a verified reply names a verified host.
  if (payload.addresses) {
    std::optional<std::string> verified_host;
    if (verified) verified_host = peer_address.host;
    puncher.update_remote(payload.punching, firewall_from_wire(payload.firewall), *payload.addresses, verified_host);
  }
  return verified;
}

std::expected<void, PeerDhtError> check_holepunch_veto(const HolepunchVeto* veto, holepuncher::Holepuncher& puncher) {
  // No veto and an empty function both count as consent; calling an empty std::function would
  // throw.
  if (!veto || !*veto) return {};
  std::vector<Ipv4Peer> remote;
  remote.reserve(puncher.remote_addresses.size());
  for (const auto& r : puncher.remote_addresses) remote.push_back(Ipv4Peer{r.host, r.port});
  if ((*veto)(remote, public_addresses(puncher.nat), puncher.remote_firewall, puncher.nat.firewall)) return {};
  // The puncher is aborted here, so the callers only have to pass the error on.
  puncher.abort();
  return std::unexpected(aborted());
}

PunchOutcome trace_connected_fast_mode(const HandshakeResult& handshake, const HandshakePayload& server_payload,
                                       uint32_t stream_id, holepuncher::Connected event, uint64_t round,
                                       std::string_view by) {
  DIAG_DEBUG(kTarget, "connected during probe rounds (fast mode)", diag::f("round", round), diag::f("by", by));
  return trace_punch_successful(handshake, server_payload, stream_id, event.from, std::move(event.socket));
}

std::expected<HolepunchReply, PeerDhtError> checked_reply(const PeerDhtHandle& dht, std::span<const uint8_t> value,
                                                          const Ipv4Peer& sent_to, const Ipv4Peer& replied_from) {
  // A node without a router and one whose router lock is poisoned look the same to the caller:
  // ChannelClosed, before the value is decoded.
  if (!dht.router) return std::unexpected(PeerDhtError(PeerDhtError::ChannelClosed{}));
  auto guard = dht.router->lock();
  if (guard.poisoned()) return std::unexpected(PeerDhtError(PeerDhtError::ChannelClosed{}));
  auto reply = decode_holepunch_reply(value, sent_to, replied_from, sent_to);
  if (!reply) return std::unexpected(PeerDhtError(std::move(reply.error())));
  return std::move(*reply);
}

asio::awaitable<std::expected<PunchOutcome, PeerDhtError>> holepunch(HolepunchInputs in) {
  using Result = std::expected<PunchOutcome, PeerDhtError>;
  const auto ex = co_await asio::this_coro::executor;
  // A fixed point in time, not a span for each wait: slow early rounds leave less time for the
  // later ones, and the final round gets only what remains.
  const rt::TimePoint deadline = rt::clock_of(ex).now() + PUNCH_DEADLINE;

  // Every payload of the attempt is sealed with the handshake's holepunch secret.
  const std::array<uint8_t, 32> secret = in.handshake.holepunch_secret;

  auto [events_tx, events] = holepuncher::event_channel();
  holepuncher::BindArgs bind_args = in.bind_args;
  // Whatever host the caller's pool names, the punch sockets bind to all IPv4 interfaces. The
  // final round is given this changed copy as well.
  bind_args.pool.host = "0.0.0.0";
  auto created = co_await holepuncher::create(firewall_from_wire(in.server_payload.firewall), bind_args,
                                              std::move(events_tx), true);
  if (!created) co_return std::unexpected(failed());
  holepuncher::Holepuncher puncher = std::move(*created);
  const uint64_t hp_id = in.server_payload.holepunch ? in.server_payload.holepunch->id : 0;
  co_await nat_sampler::spawn(puncher, in.dht.rpc);
  std::optional<driftsock::DriftSocket> via;
  // Each round's request and the final round are handed the puncher's first socket; via stays
  // empty when there is none.
  if (!puncher.sockets.empty()) via = puncher.sockets.front().socket;

  std::optional<Bytes32> remote_token;
  std::optional<Ipv4Peer> verified_address;
  bool vetoed_once = false;
  uint64_t round = 0;
  uint64_t last_round = 0;

  const auto fast_mode = [&](holepuncher::Connected event, uint64_t r, std::string_view by) -> Result {
    return trace_connected_fast_mode(in.handshake, in.server_payload, in.stream_id, std::move(event), r, by);
  };
  // The deadline ran out during a wait of the rounds.
  const auto expired = [&]() -> Result {
    DIAG_DEBUG(kTarget, "punch deadline elapsed during probe rounds");
    puncher.abort();
    return std::unexpected(failed());
  };

  for (round = 0; round < ROUNDS; ++round) {
    // Kept apart from the loop counter, which ends at ROUNDS when the rounds run out, while the
    // last round played was ROUNDS - 1.
    last_round = round;
    const Bytes32 round_token = draw_token();
    // Drained before the payload is built, so that the firewall and the addresses it reports
    // include the samples that came in since the round before.
    puncher.drain_samples();
    const HolepunchPayload payload =
        round_payload(puncher.nat, in.server_address, round, round_token, remote_token, false);
    auto sealed = crypto::seal_holepunch_payload(payload, secret);
    if (!sealed) co_return std::unexpected(PeerDhtError(std::move(sealed.error())));
    auto message = encode_holepunch_message(hp_id, std::move(*sealed), std::nullopt);
    if (!message) co_return std::unexpected(PeerDhtError(RouterError(message.error())));
    DIAG_DEBUG(kTarget, "probe sent", diag::f("round", round), diag::f("hp_id", hp_id));

    auto raced = co_await fast::request_or_connected(events, via, in.server_address, std::move(*message), in.dht,
                                                     in.target, in.relay_address, deadline);
    if (auto* c = std::get_if<holepuncher::Connected>(&raced)) {
      // A path that opens before the reply has to pass the veto too, or a quick probe would skip
      // the question.
      if (auto vetoed = check_holepunch_veto(in.veto.get(), puncher); !vetoed) co_return std::unexpected(vetoed.error());
      co_return fast_mode(std::move(*c), round, "packet_before_reply");
    }
    if (std::holds_alternative<fast::EventAborted>(raced)) co_return std::unexpected(aborted());
    if (std::holds_alternative<fast::Expired>(raced)) co_return expired();
    // Connected, EventAborted and Expired have been dealt with, so what is left is the request's
    // own result at index 3.
    rpc::FullResult& result = std::get<3>(raced);
    if (!result) co_return std::unexpected(PeerDhtError(std::move(result.error())));
    const RpcResponse& response = result->response;
    // An error or an empty answer at the DHT level ends the attempt at once. Of the error replies,
    // only ERROR_TRY_LATER inside an opened payload leads to another round.
    if (response.error != 0 || !response.value) {
      puncher.abort();
      co_return std::unexpected(failed());
    }
    auto reply = checked_reply(in.dht, *response.value, in.relay_address, result->from);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto opened = crypto::open_holepunch_payload(reply->payload, secret);
    if (!opened) co_return std::unexpected(PeerDhtError(std::move(opened.error())));
    const HolepunchPayload& remote = *opened;

    switch (reply_error(remote.error)) {
      case ReplyError::TryLater:
        DIAG_DEBUG(kTarget, "reply ERROR_TRY_LATER, continuing", diag::f("round", round));
        // The token is kept so that the next request can return it. The continue skips learning,
        // veto and grace wait, and the round still counts towards ROUNDS.
        remote_token = remote.token;
        continue;
      case ReplyError::Aborted:
        puncher.abort();
        co_return std::unexpected(aborted());
      case ReplyError::Other:
        DIAG_WARN(kTarget, "holepunch reply server error", diag::f("round", round), diag::f("error", remote.error));
        puncher.abort();
        co_return std::unexpected(failed());
      case ReplyError::None:
        break;
    }

    const bool verified =
        learn_from_reply(puncher, remote, round_token, seen_as(response), result->from, reply->peer_address, round);

    // A look at the queue without waiting. It comes after learn_from_reply, so that the veto
    // judges by the addresses this reply brought.
    if (auto c = fast::try_connected(events)) {
      if (auto vetoed = check_holepunch_veto(in.veto.get(), puncher); !vetoed) co_return std::unexpected(vetoed.error());
      co_return fast_mode(std::move(*c), round, "after_reply");
    }
    // Asked once, after the first reply without an error, because only then does the puncher hold
    // what the server reported about itself.
    if (!vetoed_once) {
      vetoed_once = true;
      if (auto vetoed = check_holepunch_veto(in.veto.get(), puncher); !vetoed) co_return std::unexpected(vetoed.error());
    }
    // Once set, the address survives later replies that are not verified; a later verified one
    // replaces it.
    if (verified) verified_address = reply->peer_address;
    remote_token = remote.token;

    const Firewall remote_firewall = firewall_from_wire(remote.firewall);
    auto grace = co_await fast::grace_or_connected(events, remote_firewall, deadline);
    // No veto check here or after the analysis: a round that gets this far has already been
    // through the one above.
    if (auto* c = std::get_if<holepuncher::Connected>(&grace)) co_return fast_mode(std::move(*c), round, "during_grace");
    if (std::holds_alternative<fast::EventAborted>(grace)) co_return std::unexpected(aborted());
    if (std::holds_alternative<fast::Expired>(grace)) co_return expired();

    // Leaving the rounds early takes a verified address, a known server class and an own NAT that
    // turns out Open or Consistent. While one of them is missing, the loop asks again until ROUNDS
    // is used up.
    if (verified_address && remote_firewall != Firewall::Unknown) {
      auto analysed = co_await fast::analyze_or_connected(events, puncher, deadline);
      if (auto* c = std::get_if<holepuncher::Connected>(&analysed)) {
        co_return fast_mode(std::move(*c), round, "during_analyze");
      }
      if (std::holds_alternative<fast::EventAborted>(analysed)) co_return std::unexpected(aborted());
      if (std::holds_alternative<fast::Expired>(analysed)) co_return expired();
      if (puncher.nat.firewall == Firewall::Open || puncher.nat.firewall == Firewall::Consistent) {
        DIAG_INFO("meshquill::_events::holepunch::nat_settled",
                  "NAT settled + verified remote, transitioning to final punch round", diag::f("round", round));
        break;
      }
    }
  }

  // A probe may have been queued since the last look, and using it saves the final round.
  if (auto c = fast::try_connected(events)) co_return fast_mode(std::move(*c), last_round, "after_rounds");
  // Running out of rounds is not a failure in itself: with a verified address the attempt goes on
  // even if this side's NAT never settled.
  if (!verified_address) {
    DIAG_WARN("meshquill::_events::holepunch::failed_no_verified_addr", "no verified remote address after probe rounds");
    puncher.abort();
    co_return std::unexpected(failed());
  }
  // The last look at the NAT, bounded like every other wait of the attempt.
  auto settle = holepuncher::analyze(puncher, false);
  // The min keeps the span from going negative. If the clock is already 50 ms past the deadline,
  // it yields the deadline itself and the time-out becomes zero.
  auto analysed = co_await rt::timeout(deadline - std::min(deadline, rt::clock_of(ex).now()), std::move(settle));
  if (!analysed) co_return expired();
  // Takes in samples that arrived during the analysis, so that the final round starts from the
  // fullest view of the NAT.
  puncher.drain_samples();
  DIAG_DEBUG(kTarget, "initiator auto_sample", diag::f("added", puncher.nat.sampled),
             diag::f("firewall", firewall_to_wire(puncher.nat.firewall)));

  // The final round continues the numbering: after a break in round 2 it is round 3. At UINT64_MAX
  // the number stays as it is instead of wrapping to 0.
  connect::final_round::FinalRoundInputs last{
      .verified_address = *verified_address,
      .deadline = deadline,
      .dht = in.dht,
      .handshake = in.handshake,
      .server_payload = in.server_payload,
      .relay_address = in.relay_address,
      .target = in.target,
      .stream_id = in.stream_id,
      .bind_args = bind_args,
      .secret = secret,
      .hp_id = hp_id,
      .via = via,
      .round = last_round == UINT64_MAX ? last_round : last_round + 1,
      .remote_token = remote_token,
  };
  // The puncher and the event queue are locals of this coroutine, so the final round has to be
  // awaited here to its end before they go away.
  co_return co_await connect::final_round::final_round(std::move(last), events, puncher);
}

}  // namespace meshquill_dht::peerdht::connect::holepunch
