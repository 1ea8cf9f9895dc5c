/*
 * Counts the places of delayed pings and runs the two waits that end in a posted reply: a plain
 * sleep and a request handler's answer. Each coroutine owns its ReplyEvent while it waits, then
 * hands it to the events channel. A cancelled wait posts nothing.
 */
#include "meshquill-dht/rpc/node_events.hpp"

#include "meshquill-dht/rpc/node_responses.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::rpc {

bool DelayedPingPlaces::try_take(const std::string& host) {
  std::lock_guard lk(m_);
  // The total is checked before the map is touched, so a refusal at 256 leaves no zero entry for a
  // new host.
  if (total_ >= MAX_DELAYED_PINGS) return false;
  uint32_t& mine = per_host_[host];
  if (mine >= MAX_DELAYED_PINGS_PER_HOST) return false;
  ++mine;
  ++total_;
  return true;
}

void DelayedPingPlaces::give_back(const std::string& host) {
  std::lock_guard lk(m_);
  auto it = per_host_.find(host);
  if (it == per_host_.end()) return;
  --total_;
  if (--it->second == 0) per_host_.erase(it);
}

std::size_t DelayedPingPlaces::held() const {
  std::lock_guard lk(m_);
  return total_;
}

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
    // The answer's sender went away without answering, so the requester gets an error and no
    // value.
    event.error = ERROR_UNHANDLED;
    event.value.reset();
  }
  events.send(std::move(event));
}

}  // namespace node_responses
}  // namespace meshquill_dht::rpc
