#pragma once
// Replies that the node cannot send at once because something has to be waited for first. A small
// detached task waits and posts the reply on the node's events channel; the I/O loop sends it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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
// How many delayed pings a node holds at once, from all senders together and from one source
// host. Each holds a task for up to 10 s, and a sender's id proves nothing here (a verified id is
// the hash of the source address, which anyone computes, for a spoofed address too), so the bound
// holds whatever the id; a ping past it is refused as one asking for too long a delay is.
inline constexpr uint32_t MAX_DELAYED_PINGS = 256;
inline constexpr uint32_t MAX_DELAYED_PINGS_PER_HOST = 16;

// The places of the delayed pings a node holds, in all and per source host. Taken on the node's
// loop, given back wherever a held ping ends.
class DelayedPingPlaces {
 public:
  // Takes a place for a ping from `host`; false when either bound is reached.
  bool try_take(const std::string& host);
  void give_back(const std::string& host);
  std::size_t held() const;

 private:
  mutable std::mutex m_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, uint32_t> per_host_;
};

namespace node_events {

// Sleeps, then posts the reply; an events channel closed meanwhile drops it.
asio::awaitable<void> post_delayed(std::chrono::nanoseconds delay, ReplyEvent event, EventSender events);

}  // namespace node_events
}  // namespace meshquill_dht::rpc
