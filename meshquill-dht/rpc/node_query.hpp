#pragma once
// The node's running queries: their start (a caller's query and the bootstrap query), the
// requests they send, the answers, failures and re-sends that move them on, their end, and the
// driver task that answers a caller once its query has ended.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/io/state.hpp"
#include "meshquill-dht/query/closest.hpp"
#include "meshquill-dht/rpc/node_commands.hpp"

namespace meshquill_dht::rpc {

struct RpcNode;

namespace node_query {

enum class RequestKind : uint8_t { Query = 0, Commit = 1 };
struct QueryRequest {
  uint64_t query = 0;
  RequestKind kind = RequestKind::Query;
};

// Filled with an error when the node is suspended; closed empty when the query ended.
using Waiter = rt::OneshotSender<NodeError>;

struct Queries {
  std::map<uint64_t, query::closest::QueryState> running;
  std::map<uint16_t, QueryRequest> requests;  // by transaction id
  std::map<uint64_t, Waiter> waiters;
};

// Sends the items on behalf of query `id`. A request that the request layer refuses counts as
// failed at once, so the query still reaches its end.
void send_batch(RpcNode& node, uint64_t id, query::closest::QueryState& q, std::vector<query::closest::SendItem> items);

// A response whose tid belongs to a query; false when it does not.
bool on_response(RpcNode& node, const io::datagram::ResponseMessage& m);
// The time-out sweep's re-sent requests.
void on_resent(RpcNode& node, const std::vector<io::requests::Retried>& retried);
// A request that ran out of tries; false when it was not a query's.
bool on_request_failed(RpcNode& node, const io::InflightRequest& request);

// Suspension: every waiter learns it, every query goes.
void drop_all(RpcNode& node);

// Turns the result slot and the waiter into the caller's one answer.
asio::awaitable<void> drive(rt::OneshotReceiver<query::closest::QueryOutcome> result, Reply<QueryResult> reply,
                            rt::OneshotReceiver<NodeError> waiter);

}  // namespace node_query

namespace node {

std::optional<query::closest::QueryState> take_query(RpcNode& node, uint64_t id);
// The query-end handling: its waiter closes, its requests go, a bootstrap query marks the node
// bootstrapped.
void on_query_done(RpcNode& node, uint64_t id);

// Starts an iterative query for a caller; its answer comes on `reply` when the query ends.
void start_query(RpcNode& node, const Bytes32& target, bool internal, uint64_t command,
                 std::optional<std::vector<uint8_t>> value, bool commit, uint64_t concurrency,
                 std::optional<uint64_t> session, std::optional<rt::UnboundedSender<QueryReply>> reply_stream,
                 Reply<QueryResult> reply);
// Ends the queries of a session; returns how many there were.
uint64_t end_session_queries(RpcNode& node, uint64_t session);

}  // namespace node
}  // namespace meshquill_dht::rpc
