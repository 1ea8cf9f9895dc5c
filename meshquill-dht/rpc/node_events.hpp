#pragma once
// Replies that the node cannot send at once because something has to be waited for first. A small
// detached task waits and posts the reply on the node's events channel; the I/O loop sends it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/io/state.hpp"
#include "rt/channel.hpp"

namespace meshquill_dht::rpc {

// One reply datagram still to be sent.
struct ReplyEvent {
  Ipv4Peer to;
  std::optional<std::vector<uint8_t>> value;
  std::optional<io::DriftSocket> reply_socket;  // the request came in on it; the reply leaves on it
  io::SocketKind socket_kind = io::SocketKind::Server;
  uint64_t error = 0;
  uint16_t tid = 0;
  std::optional<Bytes32> closer_target;
};

using EventSender = rt::UnboundedSender<ReplyEvent>;
using EventReceiver = rt::UnboundedReceiver<ReplyEvent>;

// The longest delay a requester may ask for before its ping is answered.
inline constexpr uint32_t MAX_PING_DELAY_MS = 10000;
// How many delayed pings from senders without a verifiable id may wait at once; each holds a task
// for up to 10 s, so more would let anyone with a spoofed address pile tasks up on the node.
inline constexpr uint32_t MAX_UNVERIFIED_DELAYED_PINGS = 64;

namespace node_events {

// Sleeps, then posts the reply; an events channel closed meanwhile drops it.
asio::awaitable<void> post_delayed(std::chrono::nanoseconds delay, ReplyEvent event, EventSender events);

}  // namespace node_events
}  // namespace meshquill_dht::rpc
