#include "meshquill-dht/rpc/node_events.hpp"

#include "meshquill-dht/rpc/node_responses.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::rpc {

namespace node_events {

asio::awaitable<void> post_delayed(std::chrono::nanoseconds delay, ReplyEvent event, EventSender events) {
  auto slept = co_await rt::sleep(std::chrono::duration_cast<rt::Duration>(delay));
  if (!slept) co_return;  // cancelled: nothing is posted
  events.send(std::move(event));
}

}  // namespace node_events

namespace node_responses {

asio::awaitable<void> forward_handler_reply(ReplyEvent event, rt::OneshotReceiver<HandlerAnswer> answer,
                                            EventSender events) {
  auto got = co_await answer.recv();
  if (!got && got.error() == rt::Error::Cancelled) co_return;
  if (got) {
    if (!*got) co_return;  // the handler chose silence
    event.error = (*got)->error;
    event.value = std::move((*got)->value);
  } else {
    event.error = ERROR_UNHANDLED;
    event.value.reset();
  }
  events.send(std::move(event));
}

}  // namespace node_responses
}  // namespace meshquill_dht::rpc
