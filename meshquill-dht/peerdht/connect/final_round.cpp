/*
 * Sends one last sealed request, feeds the reply into the puncher, punches locally and then waits
 * for a probe to arrive. The request, the local punch and the final wait each run through
 * fast::race on the same event channel and the same deadline, so a Connected event ends the round
 * at whichever stage it comes. The reply has to be worked in before the local punch starts,
 * because that punch uses the remote state update_remote sets. The outcome is a PunchOutcome built
 * from the event's socket, or an error that tells an aborted punch from a failed one.
 */
#include "meshquill-dht/peerdht/connect/final_round.hpp"

#include "diag/diag.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/peerdht/connect/fast_open.hpp"

namespace meshquill_dht::peerdht::connect::final_round {

namespace {

constexpr const char* kTarget = "meshquill_dht::peerdht::connect_final_round";
namespace fast = connect::fast_open;
namespace hp = connect::holepunch;

// Holds `in` by reference across its suspension, so the caller's frame must outlive it;
// final_round awaits the race in the frame that owns `in`.
asio::awaitable<rpc::FullResult> request(const FinalRoundInputs& in, std::vector<uint8_t> message) {
  auto sent = fast::open_session(std::move(message), in.dht, in.target, in.relay_address, in.via);
  co_return co_await std::move(sent);
}

asio::awaitable<bool> local_punch(holepuncher::Holepuncher& puncher, const holepuncher::BindArgs& args) {
  const bool ran = co_await holepuncher::probes::punch(puncher, args);
  co_return ran;
}

// Gives a plain wait a result type, which race needs for its fourth alternative.
asio::awaitable<std::monostate> until(rt::TimePoint deadline) {
  co_await rt::sleep_until(deadline);
  co_return std::monostate{};
}

}  // namespace

asio::awaitable<std::expected<PunchOutcome, PeerDhtError>> final_round(FinalRoundInputs in,
                                                                       holepuncher::EventReceiver& events,
                                                                       holepuncher::Holepuncher& puncher) {
  using Result = std::expected<PunchOutcome, PeerDhtError>;
  // Drawn anew for this round and kept, because the reply must echo it before its peer host counts
  // as verified.
  const Bytes32 round_token = hp::draw_token();
  const HolepunchPayload payload =
      hp::round_payload(puncher.nat, in.verified_address, in.round, round_token, in.remote_token, true);
  auto sealed = crypto::seal_holepunch_payload(payload, in.secret);
  if (!sealed) co_return std::unexpected(PeerDhtError(std::move(sealed.error())));
  auto message = encode_holepunch_message(in.hp_id, std::move(*sealed), std::nullopt);
  if (!message) co_return std::unexpected(PeerDhtError(RouterError(message.error())));

  // Moves the socket out of the event, so it may run once per event; each use returns from the
  // round at once.
  const auto success = [&](holepuncher::Connected event) -> Result {
    return hp::trace_punch_successful(in.handshake, in.server_payload, in.stream_id, event.from,
                                      std::move(event.socket));
  };
  const auto give_up = [&]() -> Result {
    DIAG_DEBUG(kTarget, "punch deadline elapsed or punch impossible");
    puncher.abort();  // destroys it; Aborted only when no probe got through
    return std::unexpected(PeerDhtError(PeerDhtError::HolepunchFailed{}));
  };

  // A probe can get through while the request is still under way; the connection then wins and the
  // reply is not waited for.
  auto raced = co_await fast::race(events, request(in, std::move(*message)), in.deadline);
  if (auto* c = std::get_if<holepuncher::Connected>(&raced)) {
    DIAG_DEBUG(kTarget, "connected before final request", diag::f("round", in.round));
    co_return success(std::move(*c));
  }
  if (std::holds_alternative<fast::EventAborted>(raced)) {
    co_return std::unexpected(PeerDhtError(PeerDhtError::HolepunchAborted{}));
  }
  if (std::holds_alternative<fast::Expired>(raced)) co_return give_up();
  // The three other alternatives have returned above, so this get cannot throw.
  rpc::FullResult& result = std::get<3>(raced);
  if (!result) co_return std::unexpected(PeerDhtError(std::move(result.error())));
  DIAG_INFO("meshquill::_events::holepunch::final_punch_sent", "final punch sent, waiting for Connected event",
            diag::f("round", in.round), diag::f("verified_addr", in.verified_address.message()));

  // The response's error code is not looked at: a value that checks out counts.
  if (const auto& value = result->response.value) {
    // A reply that fails this check ends the round, unlike a payload that merely does not open.
    auto reply = hp::checked_reply(in.dht, *value, in.relay_address, result->from);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // A payload that does not open is no reason to stop: the punch may still work.
    if (auto opened = crypto::open_holepunch_payload(reply->payload, in.secret)) {
      // The server itself reported an error, so punching on is pointless and the puncher is
      // stopped first.
      if (opened->error != 0) {
        puncher.abort();
        co_return std::unexpected(PeerDhtError(PeerDhtError::HolepunchAborted{}));
      }
      if (opened->addresses) {
        // Stays empty unless the token matches; the addresses are then still passed on, but with
        // no host marked as verified.
        std::optional<std::string> verified_host;
        if (opened->remote_token && *opened->remote_token == round_token) verified_host = reply->peer_address.host;
        puncher.update_remote(opened->punching, firewall_from_wire(opened->firewall), *opened->addresses,
                              verified_host);
      }
    }
  }

  // The deadline is a fixed instant, not a new allowance: if 10 s were left at the start and the
  // request took 3 s, the punch has 7 s.
  auto punched = co_await fast::race(events, local_punch(puncher, in.bind_args), in.deadline);
  if (auto* c = std::get_if<holepuncher::Connected>(&punched)) co_return success(std::move(*c));
  if (std::holds_alternative<fast::EventAborted>(punched)) {
    co_return std::unexpected(PeerDhtError(PeerDhtError::HolepunchAborted{}));
  }
  if (std::holds_alternative<fast::Expired>(punched)) co_return give_up();
  if (!std::get<3>(punched)) {
    DIAG_DEBUG(kTarget, "local punch cannot start");
    co_return give_up();
  }
  DIAG_DEBUG(kTarget, "local punch loop completed, awaiting Connected event");
  // Both the wait and the race end at the same instant, so either may finish first; Expired and a
  // completed wait both fall through to give_up.
  auto waited = co_await fast::race(events, until(in.deadline), in.deadline);
  if (auto* c = std::get_if<holepuncher::Connected>(&waited)) co_return success(std::move(*c));
  if (std::holds_alternative<fast::EventAborted>(waited)) {
    co_return std::unexpected(PeerDhtError(PeerDhtError::HolepunchAborted{}));
  }
  co_return give_up();
}

}  // namespace meshquill_dht::peerdht::connect::final_round
