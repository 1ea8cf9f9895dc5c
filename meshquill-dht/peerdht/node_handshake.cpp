/*
 * Turns one incoming handshake request into one outcome. decide works out the action from the
 * message's mode and the router's entry for the target, and sends nothing itself; route_handshake
 * carries the action out. A message for a server on this node goes into the local channel, and
 * local_reply_task then waits for the answer and sends it on. A relayed message is rewritten to
 * carry the address it came from, which tells a later node where the answer has to go.
 */
#include "meshquill-dht/peerdht/node_handshake.hpp"

#include "diag/diag.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::peerdht::node_handshake {

namespace {

constexpr const char* kTarget = "meshquill_dht::peerdht::node_handshake";

std::expected<RouteAction, Refuse> encoded(const HandshakeMessage& m, const Ipv4Peer& to, bool forward) {
  auto value = messages::encode_handshake(m);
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
  auto decoded = messages::decode_handshake(*value);
  // Bytes that do not decode are dropped, not refused: Refuse makes route_handshake send an error
  // reply, Drop sends nothing.
  if (!decoded) return Drop{};
  HandshakeMessage& m = *decoded;

  // Both stay unset without a target or a fresh entry; a message can then be routed just by an
  // address it carries itself.
  std::optional<Ipv4Peer> relay;
  bool local = false;
  if (target) {
    if (auto entry = router::get_fresh(guard.table(), *target, now)) {
      relay = entry->relay;
      local = entry->local;
    }
  }
  // Checked before the switch so that a message for a local server is not relayed on, even if it
  // names a relay address. Other modes are dropped here, FROM_SERVER among them.
  if (local) {
    // A server listens here: it answers whatever reaches it, even an empty first message.
    if (m.mode == modes::FROM_CLIENT || m.mode == modes::FROM_RELAY || m.mode == modes::FROM_SECOND_RELAY) {
      // Copied first: the braces initialise from left to right, so m would already be moved from
      // when the second member is read.
      const uint64_t mode = m.mode;
      return HandleLocally{std::move(m), mode};
    }
    return Drop{};
  }
  switch (m.mode) {
    case modes::FROM_CLIENT: {
      if (m.noise.empty()) return Drop{};
      // An address in the message wins over the stored relay; the entry's relay is the fallback,
      // and with neither the client gets CloserNodes.
      const std::optional<Ipv4Peer> to = m.relay_address ? m.relay_address : relay;
      if (!to) return CloserNodes{};
      const HandshakeMessage next{modes::FROM_RELAY, std::move(m.noise), from, std::nullopt};
      return encoded(next, *to, true);
    }
    case modes::FROM_SERVER: {
      if (!m.peer_address || m.noise.empty()) return Drop{};
      // Needs no router entry: a message naming peer C that arrives from S becomes a REPLY to C
      // carrying S.
      const HandshakeMessage next{modes::REPLY, std::move(m.noise), from, std::nullopt};
      return encoded(next, *m.peer_address, false);
    }
    case modes::FROM_RELAY: {
      if (!relay || m.noise.empty()) return Drop{};
      // The peer address is kept and the previous hop goes into the relay slot. With client C,
      // first relay A and this node B, the server's node receives peer C and relay A, so its
      // answer goes straight to A and skips B.
      const HandshakeMessage next{modes::FROM_SECOND_RELAY, std::move(m.noise), m.peer_address, from};
      return encoded(next, *relay, true);
    }
    // FROM_SECOND_RELAY without a local entry ends here, so a client's handshake is forwarded at
    // most twice.
    default:
      return Drop{};
  }
}

void route_handshake(rpc::IncomingRequest request, const rpc::RpcHandle& node, Router& router,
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
    DIAG_DEBUG(kTarget, "handshake FORWARD_REQUEST — tid-preserved relay", diag::f("from", request.from.message()),
               diag::f("to", f->to.message()));
    auto sent = rpc::handle::send_relayed_request(node.commands, commands::PEER_HANDSHAKE, target,
                                                  std::move(f->value), f->to, tid, std::nullopt);
    if (!sent) DIAG_DEBUG(kTarget, "ForwardRequest: relay_with_tid send failed", diag::f("err", sent.error().message()));
    // The answer travels by way of the relayed request, so this responder is silenced even when
    // the send failed; the failure is just logged.
    request.responder.no_reply();
    return;
  }
  if (auto* r = std::get_if<ReplyTo>(&*decided)) {
    DIAG_DEBUG(kTarget, "handshake REPLY_TO — finalise tid-preserved chain", diag::f("from", request.from.message()),
               diag::f("to", r->to.message()));
    auto sent = rpc::handle::send_reply(node.commands, tid, target, r->to, std::move(r->value));
    if (!sent) DIAG_DEBUG(kTarget, "ReplyTo: send_reply_to failed", diag::f("err", sent.error().message()));
    request.responder.no_reply();
    return;
  }
  if (std::holds_alternative<CloserNodes>(*decided)) {
    DIAG_DEBUG(kTarget, "handshake CLOSER_NODES", diag::f("from", request.from.message()));
    request.responder.reply(0, std::nullopt);
    return;
  }
  if (std::holds_alternative<Drop>(*decided)) {
    DIAG_DEBUG(kTarget, "handshake DROP", diag::f("from", request.from.message()));
    return;  // declined
  }

  auto& h = std::get<HandleLocally>(*decided);
  DIAG_DEBUG(kTarget, "handshake HANDLE_LOCALLY", diag::f("from", request.from.message()),
             diag::f("inbound_mode", h.mode));
  auto [tx, rx] = rt::oneshot<LocalAnswer>();
  // Shared by the server and the reply task: a socket the server leaves in it is taken by
  // local_reply_task for sending the answer.
  auto slot = std::make_shared<ReplySocketSlot>();
  // Where the answer goes: back to the sender after one relay, to the first relay after two. It
  // stays empty for FROM_CLIENT, which is answered through the responder.
  std::optional<Ipv4Peer> destination;
  if (h.mode == modes::FROM_RELAY) destination = request.from;
  else if (h.mode == modes::FROM_SECOND_RELAY) destination = h.message.relay_address;
  LocalHandshake handed{.message = h.message,
                        .mode = h.mode,
                        .from = request.from,
                        .peer = h.message.peer_address,
                        .direct_socket = request.arrived_on,
                        .reply_socket = slot,
                        .reply = std::move(tx),
                        .target = target};
  switch (local.try_send(std::move(handed))) {
    case rt::TrySendResult::Closed:
      request.responder.reply(0, std::nullopt);  // no server runs here any more
      return;
    case rt::TrySendResult::Full:
      return;  // declined: the server is not keeping up
    case rt::TrySendResult::Ok:
      break;
  }
  spawn_unit::spawn_detached(
      ex, local_reply_task(std::move(request), node, std::move(rx), std::move(slot), std::move(destination), h.mode));
}

asio::awaitable<void> local_reply_task(rpc::IncomingRequest request, rpc::RpcHandle node,
                                       rt::OneshotReceiver<LocalAnswer> answer,
                                       std::shared_ptr<ReplySocketSlot> reply_socket,
                                       std::optional<Ipv4Peer> destination, uint64_t mode,
                                       std::chrono::nanoseconds limit) {
  auto wait = answer.recv();
  auto waited = co_await rt::timeout(std::chrono::duration_cast<rt::Duration>(limit), std::move(wait));
  if (!waited || !*waited) co_return;  // dropped or too late: the responder goes unanswered
  LocalAnswer bytes = std::move(**waited);
  if (!bytes) {
    request.responder.no_reply();
    co_return;
  }
  if (mode == modes::FROM_CLIENT) {
    request.responder.reply(0, std::move(*bytes));
    co_return;
  }
  // Empty if a FROM_SECOND_RELAY message carried no relay address; the answer is then discarded.
  if (destination) {
    std::optional<driftsock::DriftSocket> socket = reply_socket ? reply_socket->take() : std::nullopt;
    auto sent = rpc::handle::send_relayed_request(node.commands, commands::PEER_HANDSHAKE, request.request.target,
                                                  std::move(*bytes), *destination, request.request.tid,
                                                  std::move(socket));
    if (!sent) DIAG_DEBUG(kTarget, "relay_with_tid send failed", diag::f("err", sent.error().message()));
  }
  request.responder.no_reply();
}

}  // namespace meshquill_dht::peerdht::node_handshake
