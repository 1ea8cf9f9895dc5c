#pragma once
// Peer requests handed to the request handlers above the node, and the way their answers come
// back: the handler answers through a single-use responder; a detached task waits for that answer
// and posts the reply on the node's events channel.

#include <cstdint>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/io/state.hpp"
#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/rpc/node_events.hpp"
#include "rt/oneshot.hpp"

namespace meshquill_dht::rpc {

// What a handler says: nothing at all, or an error code (0 for none) with an optional value.
struct HandlerReply {
  uint64_t error = 0;
  std::optional<std::vector<uint8_t>> value;
};
using HandlerAnswer = std::optional<HandlerReply>;  // none: stay silent

// The single-use answer slot of one incoming peer request. Released unanswered, the node replies
// with error 1.
class RequestResponder {
 public:
  RequestResponder() = default;
  explicit RequestResponder(rt::OneshotSender<HandlerAnswer> tx) : tx_(std::move(tx)) {}

  bool armed() const { return tx_.has_value(); }
  // Takes the answer slot out, for a handler that answers through complete_reply.
  std::optional<rt::OneshotSender<HandlerAnswer>> disarm() { return std::exchange(tx_, std::nullopt); }
  void reply(uint64_t error, std::optional<std::vector<uint8_t>> value) { answer(HandlerReply{error, std::move(value)}); }
  void no_reply() { answer(std::nullopt); }

 private:
  void answer(HandlerAnswer a) {
    if (!tx_) return;
    auto tx = std::move(*tx_);
    tx_.reset();
    tx.send(std::move(a));
  }
  std::optional<rt::OneshotSender<HandlerAnswer>> tx_;
};

// A peer request as the node hands it to its request subscribers.
struct IncomingRequest {
  RpcRequest request;
  Ipv4Peer from;
  std::optional<Bytes32> verified_id;
  io::SocketKind socket_kind = io::SocketKind::Server;
  std::optional<io::DriftSocket> socket;  // the explicit socket: replies leave on it
  RequestResponder responder;
  // The socket the request came in on: the explicit one, else the node's own socket of its kind.
  // A server answering a client that reached it straight runs the client's stream there, since
  // that is the address the client has.
  std::optional<io::DriftSocket> arrived_on;
};

// Error code of the reply to a request that nobody answered.
inline constexpr uint64_t ERROR_UNHANDLED = 1;

namespace node_responses {

// Waits for the handler's answer and posts the matching reply; `event` holds everything but the
// error and the value.
asio::awaitable<void> forward_handler_reply(ReplyEvent event, rt::OneshotReceiver<HandlerAnswer> answer,
                                            EventSender events);

}  // namespace node_responses
}  // namespace meshquill_dht::rpc

namespace meshquill_dht::io::replies {

// Answers an armed responder once; later answers are ignored.
inline void reply_with_error(rpc::RequestResponder& responder, uint64_t error) {
  responder.reply(error, std::nullopt);
}
inline void reply_with_value(rpc::RequestResponder& responder, std::vector<uint8_t> value) {
  responder.reply(0, std::move(value));
}
// Delivers any answer, silence included; hands it back when the node side no longer waits.
inline std::optional<rpc::HandlerAnswer> complete_reply(rt::OneshotSender<rpc::HandlerAnswer> tx,
                                                        rpc::HandlerAnswer answer) {
  if (tx.is_closed()) return std::optional<rpc::HandlerAnswer>(std::in_place, std::move(answer));
  tx.send(std::move(answer));
  return std::nullopt;
}

}  // namespace meshquill_dht::io::replies
