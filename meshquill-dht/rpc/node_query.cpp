/*
 * Runs the node's queries: each starts from known candidates, sends a batch of requests and steps
 * on with each reply, resend or failure until it is done. The closest functions decide what to
 * send next, and send_batch sends it. `running` holds the states by query id, `requests` leads
 * from a tid to its query, and `waiters` can carry an error to the task that answers the caller.
 * An ended query must leave `running` and then pass through on_query_done, which clears its
 * entries in the other two maps.
 */
#include "meshquill-dht/rpc/node_query.hpp"

#include <deque>

#include "diag/diag.hpp"
#include "meshquill-dht/io/cancel.hpp"
#include "meshquill-dht/io/requests.hpp"
#include "meshquill-dht/peer.hpp"
#include "meshquill-dht/query/helpers.hpp"
#include "meshquill-dht/rpc/node.hpp"
#include "meshquill-dht/spawn_unit.hpp"

namespace meshquill_dht::rpc {

namespace closest = query::closest;

namespace {

constexpr uint64_t FIND_NODE = 2;
// Down hints that may leave the node per node tick, over all its queries.
constexpr uint64_t DOWN_HINT_BUDGET = 50;

// A query that has delivered leaves the map and ends.
void finish_if_done(RpcNode& node, uint64_t id) {
  // Callers run this after send_batch has returned, because erasing the entry destroys the state
  // that send_batch works on through its reference.
  auto it = node.queries.running.find(id);
  if (it == node.queries.running.end() || !it->second.done) return;
  node.queries.running.erase(it);
  node::on_query_done(node, id);
}

// The pointer is good only while the entry stays in the map; after finish_if_done or take_query it
// must not be used.
closest::QueryState* find(RpcNode& node, uint64_t id) {
  auto it = node.queries.running.find(id);
  return it == node.queries.running.end() ? nullptr : &it->second;
}

}  // namespace

namespace node_query {
namespace {
void send_batch_step(RpcNode& node, uint64_t id, closest::QueryState& q) { send_batch(node, id, q, closest::next_batch(q)); }
}  // namespace


// Sends the items in order. A refused request may give rise to new items, which join the end of
// the same work list, so a long run of refusals is worked off in this loop and not by recursion.
// It may leave the query done but does not remove it; that is left to the caller.
void send_batch(RpcNode& node, uint64_t id, closest::QueryState& q, std::vector<closest::SendItem> items) {
  std::deque<closest::SendItem> work(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  while (!work.empty()) {
    closest::SendItem item = std::move(work.front());
    work.pop_front();
    if (item.kind == closest::SendKind::DownHint) {
      // The counter goes up with each hint tried. At 50 further hints are skipped, while queries
      // and commits in the same batch are still sent.
      if (node.untracked_budget >= DOWN_HINT_BUDGET) continue;
      ++node.untracked_budget;
      (void)io::requests::create_request(*node.io, std::move(item.request), io::RequestOwner::query(id), std::nullopt,
                                         node::now(node));
      continue;
    }
    // Copied now because the request is moved into create_request, and a refusal still needs the
    // address.
    const Ipv4Peer to = item.request.to;
    auto tid = io::requests::create_request(*node.io, std::move(item.request), io::RequestOwner::query(id),
                                            std::nullopt, node::now(node));
    const auto kind = item.kind == closest::SendKind::Query ? RequestKind::Query : RequestKind::Commit;
    if (tid) {
      // No entry is made for a down hint, so a reply to one is not matched to a query here.
      node.queries.requests.insert_or_assign(*tid, QueryRequest{id, kind});
      continue;
    }
    // Nothing would ever answer or time out a refused request: it fails now.
    if (kind == RequestKind::Query) {
      for (auto& more : closest::on_failure(q, to)) work.push_back(std::move(more));
    } else {
      closest::on_commit_done(q);
    }
  }
}

namespace {

// Removes the entry as it is read, so each request is settled once: a second reply with the same
// tid finds nothing.
std::optional<QueryRequest> take_request(RpcNode& node, uint16_t tid) {
  auto it = node.queries.requests.find(tid);
  if (it == node.queries.requests.end()) return std::nullopt;
  const QueryRequest request = it->second;
  node.queries.requests.erase(it);
  return request;
}

// One of the query's requests has ended: `step` moves a query request's query on; a commit
// request ends the query once the last commit is in.
template <class Step>
void settle(RpcNode& node, QueryRequest request, Step step) {
  closest::QueryState* q = find(node, request.query);
  if (request.kind == RequestKind::Query) {
    // The query has already ended, so there is nothing to step; the callers still report the
    // request as handled.
    if (!q) return;
    send_batch(node, request.query, *q, step(*q));
    finish_if_done(node, request.query);
    return;
  }
  // With commits outstanding the query stays. If its state is already gone, the cleanup below
  // still runs, and take_query then simply returns nothing.
  if (q && !closest::on_commit_done(*q)) return;
  node::take_query(node, request.query);
  node::on_query_done(node, request.query);
}

}  // namespace

// False means that no query owns this tid, and the caller may look for another owner.
bool on_response(RpcNode& node, const io::datagram::ResponseMessage& m) {
  auto request = take_request(node, m.tid);
  if (!request) return false;
  settle(node, *request, [&](closest::QueryState& q) { return closest::on_reply(q, m); });
  return true;
}

void on_resent(RpcNode& node, const std::vector<io::requests::Retried>& retried) {
  for (const auto& r : retried) {
    auto it = node.queries.requests.find(r.tid);
    // The entry is only looked up, not taken: the re-sent request is still in flight under its
    // tid, and its reply or timeout has yet to be settled.
    if (it == node.queries.requests.end() || it->second.kind != RequestKind::Query) continue;
    // The id is copied out because send_batch may add to or finish_if_done erase from `requests`,
    // after which `it` may no longer be valid.
    const uint64_t id = it->second.query;
    closest::QueryState* q = find(node, id);
    if (!q) continue;
    send_batch(node, id, *q, closest::on_resent(*q, r.to));
    finish_if_done(node, id);
  }
}

// Counterpart of on_response for a request that ran out of time; the query steps on by the address
// that stayed silent.
bool on_request_failed(RpcNode& node, const io::InflightRequest& request) {
  auto owner = take_request(node, request.tid);
  if (!owner) return false;
  settle(node, *owner, [&](closest::QueryState& q) { return closest::on_failure(q, request.to); });
  return true;
}

void drop_all(RpcNode& node) {
  // Each waiter gets its error before the maps are emptied, so the callers see Suspended and not
  // ChannelClosed.
  for (auto& [id, waiter] : node.queries.waiters) waiter.send(NodeError(NodeError::Suspended{}));
  node.queries.waiters.clear();
  node.queries.running.clear();
  node.queries.requests.clear();
}

// Turns the end of one query into exactly one reply, unless the task itself is cancelled. The
// result is awaited first; if its sender is destroyed without delivering, the waiter tells why.
asio::awaitable<void> drive(rt::OneshotReceiver<closest::QueryOutcome> result, Reply<QueryResult> reply,
                            rt::OneshotReceiver<NodeError> waiter) {
  auto outcome = co_await result.recv();
  if (outcome) {
    waiter.close();
    reply.send(QueryResult(std::move(outcome->replies)));
    co_return;
  }
  if (outcome.error() == rt::Error::Cancelled) co_return;
  // Reached when the query's state went away without a result. After drop_all a Suspended error is
  // waiting here; after on_query_done the channel is closed without a value, which becomes
  // ChannelClosed below.
  auto error = co_await waiter.recv();
  if (!error && error.error() == rt::Error::Cancelled) co_return;
  reply.send(std::unexpected(error ? std::move(*error) : NodeError(NodeError::ChannelClosed{})));
}

}  // namespace node_query

namespace node {

// Takes the state out without any cleanup, so on_query_done has to follow. A caller that ignores
// the returned state destroys it, and with it a result sender that has not delivered.
std::optional<closest::QueryState> take_query(RpcNode& node, uint64_t id) {
  auto it = node.queries.running.find(id);
  if (it == node.queries.running.end()) return std::nullopt;
  closest::QueryState q = std::move(it->second);
  node.queries.running.erase(it);
  return q;
}

void on_query_done(RpcNode& node, uint64_t id) {
  if (auto it = node.queries.waiters.find(id); it != node.queries.waiters.end())
    node.queries.waiters.erase(it);  // closed without a value: the query has ended
  // Requests still in flight are cancelled and their entries erased, so a late reply or timeout
  // does not reach a query that has ended.
  io::cancel::cancel_owner(*node.io, io::RequestOwner::query(id));
  std::erase_if(node.queries.requests, [&](const auto& entry) { return entry.second.query == id; });
  // An empty bootstrap_query differs from every id, even 0, so ordinary queries stop here.
  if (node.bootstrap_query != id) return;
  node.bootstrap_query.reset();
  // A bootstrap query that ends once the node is bootstrapped does not run the closing steps
  // again.
  if (node.bootstrapped) return;
  id_from_bootstrap_samples(node);
  DIAG_INFO("meshquill::_events::dht::bootstrapped", "DHT node bootstrapped");
  finish_bootstrap(node);
}

void start_query(RpcNode& node, const Bytes32& target, bool internal, uint64_t command,
                 std::optional<std::vector<uint8_t>> value, bool commit, uint64_t concurrency,
                 std::optional<uint64_t> session, std::optional<rt::UnboundedSender<QueryReply>> reply_stream,
                 Reply<QueryResult> reply) {
  // Refused before an id is used or any state is made, so there is nothing to clean up.
  if (node.suspended->load()) {
    reply.send(std::unexpected(NodeError(NodeError::Suspended{})));
    return;
  }
  auto [result_tx, result_rx] = rt::oneshot<closest::QueryOutcome>();
  const uint64_t id = node.query_counter++;
  auto [it, fresh] = node.queries.running.insert_or_assign(
      id, closest::QueryState(closest::QueryParams{.target = target,
                                                   .command = command,
                                                   .internal = internal,
                                                   .commit = commit,
                                                   .value = std::move(value),
                                                   .k = closest::K,
                                                   .concurrency = concurrency,
                                                   .session = session,
                                                   .replies = std::move(reply_stream),
                                                   .result = std::move(result_tx),
                                                   .own_id = own_id(node),
                                                   .table = node.table}));
  closest::QueryState& q = it->second;
  // All candidates are in place before the first batch is chosen from them.
  closest::seed_from_table(q);
  node_bootstrap::seed_query(node, q);
  node_query::send_batch_step(node, id, q);

  auto [waiter_tx, waiter_rx] = rt::oneshot<NodeError>();
  // Stored before finish_if_done runs below. A query that ends at once then has its waiter removed
  // by on_query_done; stored later, the waiter would stay in the map.
  node.queries.waiters.insert_or_assign(id, std::move(waiter_tx));
  spawn_unit::spawn_detached(node.executor,
                             node_query::drive(std::move(result_rx), std::move(reply), std::move(waiter_rx)));
  // A query with nobody to ask has already delivered; it must not linger in the map.
  finish_if_done(node, id);
}

uint64_t end_session_queries(RpcNode& node, uint64_t session) {
  // The ids are collected first because ending a query erases it from the map being walked. The
  // callers of these queries get ChannelClosed unless a result was already delivered.
  std::vector<uint64_t> ids;
  for (const auto& [id, q] : node.queries.running)
    if (q.session == session) ids.push_back(id);
  for (uint64_t id : ids) {
    take_query(node, id);
    on_query_done(node, id);
  }
  return ids.size();
}

// Looks up the node's own id. No caller waits for the outcome, so there is no result channel,
// waiter or task; the end shows only in on_query_done.
void start_bootstrap(RpcNode& node, const Bytes32& own) {
  const uint64_t id = node.query_counter++;
  // Set before anything is sent: with no seeds the query can be done by the end of this function,
  // and on_query_done must recognise it to finish the bootstrap.
  node.bootstrap_query = id;
  auto [it, fresh] = node.queries.running.insert_or_assign(
      id, closest::QueryState(closest::QueryParams{.target = own,
                                                   .command = FIND_NODE,
                                                   .internal = true,
                                                   .commit = false,
                                                   .value = std::nullopt,
                                                   .k = closest::K,
                                                   .concurrency = node.options.concurrency,
                                                   .session = std::nullopt,
                                                   .replies = std::nullopt,
                                                   .result = std::nullopt,
                                                   .own_id = own,
                                                   .table = node.table}));
  closest::QueryState& q = it->second;
  closest::seed_from_table(q);
  for (const auto& address : node.book.addresses) {
    auto parsed = query::helpers::parse_bootstrap_node(address);
    // An address that does not parse is passed over, and the remaining ones are still tried.
    if (!parsed) continue;
    auto socket = io::parse_socket_addr(parsed->first, parsed->second);
    if (!socket || !socket->is_v4()) continue;  // only IPv4 nodes have an id
    const Bytes32 seed = peer::node_id(parsed->first, parsed->second);
    // The node does not ask itself, even when its own address is in the book.
    if (seed == own) continue;
    closest::add_seed(q, closest::Candidate{parsed->first, parsed->second, seed});
  }
  node_query::send_batch_step(node, id, q);
  DIAG_DEBUG("meshquill_dht::rpc::node", "bootstrap query started", diag::f("query_id", id));
  finish_if_done(node, id);
}

}  // namespace node
}  // namespace meshquill_dht::rpc
