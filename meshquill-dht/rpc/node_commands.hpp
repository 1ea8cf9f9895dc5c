#pragma once
// What other code asks of a running DHT node. Each command travels whole over the node's
// unbounded command channel and owns everything it carries; where the caller waits for an answer
// the command holds the sending end of a one-shot, and a command dropped unanswered closes it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "driftsock/native/addr.hpp"
#include "driftsock/native/socket_handle.hpp"
#include "meshquill-dht/compact_encoding.hpp"
#include "meshquill-dht/error.hpp"
#include "meshquill-dht/io/datagram.hpp"
#include "meshquill-dht/rpc/node_responses.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"

namespace meshquill_dht::rpc {

using driftsock::native::DriftSocket;
using driftsock::native::SocketAddr;

// Success with a 16-bit value (only the local port uses it) or the node's refusal.
using SmallResult = std::expected<uint16_t, NodeError>;

// The answer to a plain FIND_NODE request made by the node on a caller's behalf.
struct SimpleResponse {
  Ipv4Peer from;
  std::vector<Ipv4Peer> closer_nodes;
  std::optional<Ipv4Peer> to;  // absent when the responder reported no usable address
  std::chrono::nanoseconds elapsed{};
  std::optional<Bytes32> id;  // verified against `from`
};
using SimpleResult = std::expected<SimpleResponse, NodeError>;

// The answer to a caller's request: the response with where it came from and how long it took.
using FullResponse = io::datagram::ResponseMessage;
using FullResult = std::expected<FullResponse, NodeError>;

// One answer as an iterative query keeps and reports it.
struct QueryReply {
  Ipv4Peer from;
  std::vector<Ipv4Peer> closer_nodes;
  std::optional<Ipv4Peer> to;
  std::optional<std::vector<uint8_t>> value;
  std::chrono::nanoseconds elapsed{};
  uint64_t error = 0;
  std::optional<Bytes32> id;
  std::optional<Bytes32> token;
};
using QueryResult = std::expected<std::vector<QueryReply>, NodeError>;

// The node's address as others report it, with its firewall class.
struct ReflexiveAnswer {
  std::optional<Ipv4Peer> address;
  uint64_t firewall = 0;
};

// Never filled: the node drops it once the command is done, and the caller waits for that.
struct DoneSignal {
  rt::OneshotSender<std::monostate> tx;
};

template <class T>
using Reply = rt::OneshotSender<T>;

// The caller's part of a request; absent fields take the node's defaults (1000 ms, 3 retries).
struct RequestFields {
  std::optional<uint64_t> timeout_ms;
  std::optional<std::vector<uint8_t>> value;
  std::optional<uint32_t> retries;
  uint64_t command = 0;
  std::optional<Bytes32> token;
  std::optional<Bytes32> target;
};

namespace cmd {

struct WaitBootstrapped {
  Reply<SmallResult> reply;
};
struct SimpleRequest {
  Ipv4Peer to;
  Reply<SimpleResult> reply;
};
struct FindQuery {
  std::optional<uint64_t> session;
  Bytes32 target{};
  Reply<QueryResult> reply;
};
struct Query {
  std::optional<uint64_t> concurrency;
  std::optional<std::vector<uint8_t>> value;
  Bytes32 target{};
  uint64_t command = 0;
  bool commit = false;
  std::optional<uint64_t> session;
  std::optional<rt::UnboundedSender<QueryReply>> reply_stream;  // progress reports
  Reply<QueryResult> reply;
};
struct Request : RequestFields {
  std::optional<uint64_t> session;
  Ipv4Peer to;
  std::optional<DriftSocket> socket;
  Reply<FullResult> reply;
};
struct CancelOwner {
  uint64_t session = 0;
};
struct RelayRequest {
  Ipv4Peer to;
  std::optional<std::vector<uint8_t>> value;
  uint64_t command = 0;
  std::optional<DriftSocket> socket;
  std::optional<uint16_t> tid;
  std::optional<Bytes32> target;
};
struct SendReply {
  Ipv4Peer to;
  std::optional<std::vector<uint8_t>> value;
  uint16_t tid = 0;
  std::optional<Bytes32> closer_target;
};
struct SubscribeRequests {
  Reply<rt::UnboundedReceiver<IncomingRequest>> reply;
};
struct TableSize {
  Reply<uint64_t> reply;
};
struct GetNodes {
  std::optional<uint64_t> limit;
  Reply<std::vector<std::pair<std::string, uint16_t>>> reply;
};
struct Destroy {
  Reply<SmallResult> reply;
};
struct Suspend {
  DoneSignal done;
};
struct Resume {
  DoneSignal done;
};
struct SetAdaptive {
  DoneSignal done;
  bool adaptive = false;
};
struct LocalPort {
  Reply<SmallResult> reply;
};
struct NodeId {
  Reply<std::optional<Bytes32>> reply;
};
struct ConnectionSocket {
  Reply<DriftSocket> reply;
};
struct ServerSocket {
  Reply<DriftSocket> reply;
};
struct Reflexive {
  Reply<ReflexiveAnswer> reply;
};
struct ForwardedResponse {
  std::vector<uint8_t> datagram;
  SocketAddr from;
};
struct ForwardedRequest {
  std::vector<uint8_t> datagram;
  SocketAddr from;
  DriftSocket socket;  // the socket it arrived on; replies leave through it
};
struct RequestViaSocket {
  Ipv4Peer to;
  DriftSocket socket;
  Reply<SimpleResult> reply;
};

}  // namespace cmd

// In this order: the variant's index is the command's number.
using NodeCommand =
    std::variant<cmd::WaitBootstrapped, cmd::SimpleRequest, cmd::FindQuery, cmd::Query, cmd::Request,
                 cmd::CancelOwner, cmd::RelayRequest, cmd::SendReply, cmd::SubscribeRequests, cmd::TableSize,
                 cmd::GetNodes, cmd::Destroy, cmd::Suspend, cmd::Resume, cmd::SetAdaptive, cmd::LocalPort,
                 cmd::NodeId, cmd::ConnectionSocket, cmd::ServerSocket, cmd::Reflexive, cmd::ForwardedResponse,
                 cmd::ForwardedRequest, cmd::RequestViaSocket>;
static_assert(std::variant_size_v<NodeCommand> == 23);

using CommandSender = rt::UnboundedSender<NodeCommand>;
using WeakCommandSender = rt::WeakUnboundedSender<NodeCommand>;
using CommandReceiver = rt::UnboundedReceiver<NodeCommand>;

}  // namespace meshquill_dht::rpc
