#pragma once
// Extra UDP sockets for hole punching. A fresh socket gets a fresh NAT mapping; each one still
// hears DHT traffic (replies to requests sent through it, pings addressed to it) besides the
// peer's probes. Its receive loop sorts every datagram that the transport does not take into
// probes (to the hole puncher), transport packets for a stream it does not know (their sources, to
// the hole puncher), DHT responses and pings (towards the node) and the rest (dropped).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "driftsock/driftsock.hpp"
#include "meshquill-dht/error.hpp"
#include "meshquill-dht/rpc/node_commands.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"

namespace meshquill_dht::rpc {
struct RpcHandle;
}

namespace meshquill_dht::socket_pool {

using driftsock::DriftSocket;
using driftsock::SocketAddr;

// Where pool sockets bind: this host, each on a port of the system's choice.
struct SocketPool {
  std::string host = "0.0.0.0";
};

enum class DatagramKind : uint8_t { Probe = 0, Transport = 1, Response = 2, Ping = 3, Other = 4 };

// A DHT response, and a DHT ping with the socket it arrived on (the node answers through it):
// each already in the form in which it goes to the node.
using ReceivedResponse = rpc::cmd::ForwardedResponse;
using ReceivedPing = rpc::cmd::ForwardedRequest;

inline constexpr size_t PING_QUEUE = 16;
// Sources of transport packets that no stream on the socket took; more than this many waiting are
// dropped (whoever watches them needs only the first).
inline constexpr size_t STRAY_QUEUE = 16;

using ProbeReceiver = rt::UnboundedReceiver<SocketAddr>;
using StrayReceiver = rt::Receiver<SocketAddr>;
using ResponseReceiver = rt::UnboundedReceiver<ReceivedResponse>;
using PingReceiver = rt::Receiver<ReceivedPing>;

// One bound pool socket. The receivers are optional so that a consumer can take one out and run
// it elsewhere. Releasing the socket (its last handle) closes it and ends the receive loop;
// releasing `stop` makes the loop give up its own handle and drop pings from then on.
struct PunchSocket {
  DriftSocket socket;
  std::optional<ProbeReceiver> probes;
  std::optional<ResponseReceiver> responses;
  std::optional<PingReceiver> pings;
  // Where a peer's stream knocked before any stream here was waiting for it.
  std::optional<StrayReceiver> strays;
  rt::OneshotSender<std::monostate> stop;
  std::shared_ptr<rt::detail::TaskStateBase> task;  // the receive loop; holding it does not keep it running
};

// Binds a new socket on "host:0" with the runtime's settings and starts its receive loop on the
// runtime's executor.
std::expected<PunchSocket, DhtIoError> bind(const SocketPool& pool, const driftsock::DriftRuntime& runtime);

DatagramKind classify(std::span<const uint8_t> bytes);

namespace requests {
// Hands the queued pings to the node, which answers each through the socket it came on. Ends
// when the receive loop has gone and the queue is drained.
asio::awaitable<void> forward(PingReceiver pings, rpc::RpcHandle handle);
}  // namespace requests

}  // namespace meshquill_dht::socket_pool
