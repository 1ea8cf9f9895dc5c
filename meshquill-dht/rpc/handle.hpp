#pragma once
// How all other code reaches a DHT node: an `RpcHandle` pushes one command on the node's
// unbounded command channel and, where the command carries a one-shot, waits for the answer. The
// push never waits; only the caller that awaits an answer is suspended.
//
// Sessions are the unit of cancellation: requests and queries made through an `RpcSession` belong
// to its id, and dropping the session makes the node fail or end whatever of them is still running.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/rpc/node.hpp"
#include "meshquill-dht/rpc/node_commands.hpp"

namespace meshquill_dht::rpc {

// A cloneable reference to a running node. Copies are independent; the node's command channel
// closes when the last of them (and of its sessions) is gone.
struct RpcHandle {
  std::optional<uint64_t> session;  // copied into every request and query started through it
  CommandSender commands;
  std::shared_ptr<SharedRoutingTable> table;
  std::shared_ptr<std::atomic<bool>> suspended;  // read directly by code that refuses work while set
  rt::WatchReceiver<NetworkState> network;
  std::optional<driftsock::DriftRuntime> transport;  // the node's; none in a handle made by hand

  static RpcHandle of(const RunningNode& node);
  static RpcHandle of(const NodeParts& parts);
};

// A handle that owns a fresh session id and cancels it at the node when dropped. Move-only: the
// cancel happens once.
class RpcSession {
 public:
  explicit RpcSession(RpcHandle handle) : handle_(std::move(handle)) {}
  RpcSession(RpcSession&&) noexcept = default;
  RpcSession& operator=(RpcSession&& other) noexcept;
  RpcSession(const RpcSession&) = delete;
  RpcSession& operator=(const RpcSession&) = delete;
  ~RpcSession();

  const RpcHandle& handle() const noexcept { return handle_; }
  uint64_t id() const noexcept { return handle_.session.value_or(0); }

 private:
  RpcHandle handle_;
};

// A running FIND_PEER query: its progress reports, its final result and the session that owns it.
struct QueryStream {
  std::optional<rt::OneshotReceiver<QueryResult>> completion;
  RpcSession session;
  rt::UnboundedReceiver<QueryReply> replies;
};

namespace handle {

// A new session from the process-wide counter (the first is 1; ids never repeat).
RpcSession new_session(const RpcHandle& handle);

// A request under the handle's session (none for a plain handle). Dropping the wait leaves the
// node to finish the request; its answer is discarded.
asio::awaitable<FullResult> request(RpcHandle handle, RequestFields fields, Ipv4Peer to,
                                    std::optional<DriftSocket> socket);
// As request, but the work is cancelled at the node when the call ends or is abandoned, unless the
// handle already belongs to a session (then the session decides).
asio::awaitable<FullResult> request_to(RpcHandle handle, RequestFields fields, Ipv4Peer to);
asio::awaitable<FullResult> request_via(RpcHandle handle, RequestFields fields, Ipv4Peer to, DriftSocket socket);

asio::awaitable<QueryResult> query(RpcHandle handle, std::optional<uint64_t> concurrency,
                                   std::optional<std::vector<uint8_t>> value, Bytes32 target, uint64_t command,
                                   bool commit);
asio::awaitable<QueryResult> query_all(RpcHandle handle, std::optional<uint64_t> concurrency,
                                       std::optional<std::vector<uint8_t>> value, Bytes32 target, uint64_t command,
                                       bool commit);
asio::awaitable<QueryResult> find_query(RpcHandle handle, Bytes32 target);
asio::awaitable<QueryResult> find_query_all(RpcHandle handle, Bytes32 target);

// A FIND_NODE for the node's own id, answered with the responder's view of this node.
asio::awaitable<SimpleResult> send_request(RpcHandle handle, Ipv4Peer to);
// The same, sent once through another socket.
asio::awaitable<SimpleResult> ping_via_socket(RpcHandle handle, Ipv4Peer to, DriftSocket socket);
asio::awaitable<SmallResult> wait_bootstrapped(RpcHandle handle);

// Starts a FIND_PEER query under a new session and returns at once. A node that has gone yields a
// stream whose completion and replies both end at once.
QueryStream open_query_stream(const RpcHandle& handle, const Bytes32& target);

// The cancel step of a session's release: pushes CancelOwner when the handle has a session.
void drop_cancel_guard(const RpcHandle& handle);

// A transport runtime on `ex` with the node's settings and random source, for the sockets and
// streams that other components make beside the node. A handle made without a node gives the
// default settings.
driftsock::DriftRuntime transport_on(const RpcHandle& handle, asio::any_io_executor ex);

// Hands a datagram that arrived on another socket to the node; replies leave through that socket.
void forward_incoming_request(const RpcHandle& handle, const SocketAddr& from, std::vector<uint8_t> datagram,
                              DriftSocket socket);

// ChannelClosed when the node has stopped (the command is dropped).
std::expected<void, NodeError> send_reply(const CommandSender& commands, uint16_t tid,
                                          std::optional<Bytes32> closer_target, const Ipv4Peer& to,
                                          std::optional<std::vector<uint8_t>> value);

std::expected<void, NodeError> send_relayed_request(const CommandSender& commands, uint64_t command,
                                                    std::optional<Bytes32> target,
                                                    std::optional<std::vector<uint8_t>> value, const Ipv4Peer& to,
                                                    uint16_t tid, std::optional<DriftSocket> socket);

}  // namespace handle

namespace handle_state {

template <class T>
using Answer = std::expected<T, NodeError>;

asio::awaitable<Answer<rt::UnboundedReceiver<IncomingRequest>>> subscribe_requests(RpcHandle handle);
asio::awaitable<Answer<std::vector<std::pair<std::string, uint16_t>>>> get_nodes(RpcHandle handle,
                                                                                std::optional<uint64_t> limit);
asio::awaitable<SmallResult> destroy(RpcHandle handle);
asio::awaitable<SmallResult> local_port(RpcHandle handle);
// Absent (not an error) when the routing table's lock is poisoned.
asio::awaitable<Answer<std::optional<Bytes32>>> node_id(RpcHandle handle);
asio::awaitable<Answer<DriftSocket>> connection_socket(RpcHandle handle);
asio::awaitable<Answer<ReflexiveAnswer>> reflexive(RpcHandle handle);
asio::awaitable<Answer<uint64_t>> firewall(RpcHandle handle);

}  // namespace handle_state
}  // namespace meshquill_dht::rpc
