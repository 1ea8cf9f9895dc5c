/*
 * Routes holepunch messages by their mode. A client's message goes on to another node as a new
 * request, a server's message goes to the peer it names as a response, and a message from a relay
 * is handed to the server on this node. decide picks the action, route_holepunch carries it out,
 * and local_reply_task waits for the server's bytes and sends them back to the relay. Both
 * rewrites put the sender's address in the peer slot.
 */
#include "meshquill-dht/peerdht/node_holepunch.hpp"

#include "diag/diag.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::peerdht::node_holepunch {

namespace {

constexpr const char* kTarget = "meshquill_dht::peerdht::node_holepunch";

std::expected<RouteAction, Refuse> encoded(const HolepunchMessage& m, const Ipv4Peer& to, bool forward) {
  auto value = messages::encode_holepunch(m);
  if (!value) return std::unexpected(Refuse{});
  if (forward) return ForwardRequest{std::move(*value), to};
  return ReplyTo{std::move(*value), to};
}

}  // namespace

std::expected<RouteAction, Refuse> decide(const Ipv4Peer& from, const std::optional<Bytes32>& target,
                                          const std::optional<std::vector<uint8_t>>& value, Router& router,
                                          rt::TimePoint now) {
  if (!value) return std::unexpected(Refuse{});
  auto guard = router.lock();
  if (guard.poisoned()) return std::unexpected(Refuse{});
  auto decoded = messages::decode_holepunch(*value);
  // A value that does not decode gets no reply, while a missing value or a poisoned lock gets
  // ERROR_UNHANDLED.
  if (!decoded) return Drop{};
  HolepunchMessage& m = *decoded;

  std::optional<Ipv4Peer> relay;
  bool local = false;
  if (target) {
    if (auto entry = router::get_fresh(guard.table(), *target, now)) {
      relay = entry->relay;
      local = entry->local;
    }
  }
  // A local entry matters just for FROM_RELAY: a client's message that reaches the server's own
  // node is forwarded or dropped, not handed to the server.
  switch (m.mode) {
    case modes::FROM_CLIENT: {
      // The address in the message is preferred, the router's relay is the fallback. With message
      // address X and stored relay R, the message goes to X.
      const std::optional<Ipv4Peer> to = m.peer_address ? m.peer_address : relay;
      if (!to) return Drop{};
      const HolepunchMessage next{modes::FROM_RELAY, m.id, std::move(m.payload), from};
      return encoded(next, *to, true);
    }
    case modes::FROM_SERVER: {
      if (!m.peer_address) return Drop{};
      // Peer C in a message from S turns into a response to C that names S; the id passes through
      // unchanged.
      const HolepunchMessage next{modes::REPLY, m.id, std::move(m.payload), from};
      return encoded(next, *m.peer_address, false);
    }
    case modes::FROM_RELAY: {
      if (!local || !m.peer_address) return Drop{};
      // Copied out before m is moved into the action, which would take the address with it.
      Ipv4Peer peer = *m.peer_address;
      return HandleLocally{std::move(m), std::move(peer)};
    }
    default:
      return Drop{};
  }
}

void route_holepunch(rpc::IncomingRequest request, const rpc::RpcHandle& node, Router& router,
                     const LocalServerSender& local, const asio::any_io_executor& ex) {
  const rt::TimePoint now = rt::clock_of(ex).now();
  auto decided = decide(request.from, request.request.target, request.request.value, router, now);
  if (!decided) {
    request.responder.reply(rpc::ERROR_UNHANDLED, std::nullopt);
    return;
  }
  const uint16_t tid = request.request.tid;
  const std::optional<Bytes32>& target = request.request.target;

  if (auto* f = std::get_if<ForwardRequest>(&*decided)) {
    DIAG_DEBUG(kTarget, "holepunch FORWARD_REQUEST — tid-preserved relay", diag::f("from", request.from.message()),
               diag::f("to", f->to.message()));
    auto sent = rpc::handle::send_relayed_request(node.commands, commands::PEER_HOLEPUNCH, target,
                                                  std::move(f->value), f->to, tid, std::nullopt);
    if (!sent) DIAG_DEBUG(kTarget, "ForwardRequest: relay_with_tid send failed", diag::f("err", sent.error().message()));
    request.responder.no_reply();
    return;
  }
  if (auto* r = std::get_if<ReplyTo>(&*decided)) {
    DIAG_DEBUG(kTarget, "holepunch REPLY_TO — finalise tid-preserved chain", diag::f("from", request.from.message()),
               diag::f("to", r->to.message()));
    auto sent = rpc::handle::send_reply(node.commands, tid, target, r->to, std::move(r->value));
    if (!sent) DIAG_DEBUG(kTarget, "ReplyTo: send_reply_to failed", diag::f("err", sent.error().message()));
    request.responder.no_reply();
    return;
  }
  if (std::holds_alternative<Drop>(*decided)) {
    DIAG_DEBUG(kTarget, "holepunch DROP", diag::f("from", request.from.message()));
    return;  // declined
  }

  auto& h = std::get<HandleLocally>(*decided);
  DIAG_DEBUG(kTarget, "holepunch HANDLE_LOCALLY", diag::f("from", request.from.message()),
             diag::f("peer", debug_ipv4_peer(h.peer)), diag::f("inbound_mode", h.message.mode));
  auto [tx, rx] = rt::oneshot<LocalAnswer>();
  LocalHolepunch handed{
      .message = h.message, .from = request.from, .peer = h.peer, .reply = std::move(tx), .target = target};
  switch (local.try_send(std::move(handed))) {
    case rt::TrySendResult::Closed:
      // The server's channel is gone, so the sender gets an empty reply; a full channel leaves the
      // responder unanswered.
      request.responder.reply(0, std::nullopt);
      return;
    case rt::TrySendResult::Full:
      return;  // declined: the server is not keeping up
    case rt::TrySendResult::Ok:
      break;
  }
  // request is moved here; target refers into it and must not be used after this point.
  spawn_unit::spawn_detached(ex, local_reply_task(std::move(request), node, std::move(rx)));
}

// Needs no mode or destination: just FROM_RELAY messages are handled locally, so request.from is
// the relay that has to carry the answer on.
asio::awaitable<void> local_reply_task(rpc::IncomingRequest request, rpc::RpcHandle node,
                                       rt::OneshotReceiver<LocalAnswer> answer, std::chrono::nanoseconds limit) {
  auto wait = answer.recv();
  auto waited = co_await rt::timeout(std::chrono::duration_cast<rt::Duration>(limit), std::move(wait));
  if (!waited || !*waited) co_return;  // dropped or too late: the responder goes unanswered
  LocalAnswer bytes = std::move(**waited);
  // Without bytes nothing is sent, but the responder is still silenced, unlike after a timeout.
  if (bytes) {
    auto sent = rpc::handle::send_relayed_request(node.commands, commands::PEER_HOLEPUNCH, request.request.target,
                                                  std::move(*bytes), request.from, request.request.tid, std::nullopt);
    if (!sent) DIAG_DEBUG(kTarget, "relay_with_tid send failed", diag::f("err", sent.error().message()));
  }
  request.responder.no_reply();
}

}  // namespace meshquill_dht::peerdht::node_holepunch
