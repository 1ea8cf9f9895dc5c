#pragma once
// The iterative closest-node query as a plain value: the candidates still to ask, the k replies
// closest to the target, which requests each step wants sent, and when the query ends. Nothing
// here sends, waits or reads a clock; the node's loop feeds it answers, failures and re-sends and
// sends the items it hands back.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "meshquill-dht/io/datagram.hpp"
#include "meshquill-dht/io/requests.hpp"
#include "meshquill-dht/routing_table.hpp"
#include "meshquill-dht/rpc/node_commands.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"

namespace meshquill_dht::query::closest {

using rpc::QueryReply;

inline constexpr uint64_t K = 20;
inline constexpr uint64_t DOWN_HINT = 3;

struct Candidate {
  std::string host;
  uint16_t port = 0;
  Bytes32 id{};
};

// What the query knows of a node it has heard of.
struct Referred {
  std::vector<Ipv4Peer> by;  // the nodes whose answers named it
};
struct Answered {};
struct Failed {};
using CandidateState = std::variant<Referred, Answered, Failed>;

// What a finished query hands to whoever waits for it.
struct QueryOutcome {
  std::vector<QueryReply> replies;  // closest first
  uint32_t successes = 0;
  uint32_t errors = 0;
};

enum class SendKind : uint8_t { Query = 0, Commit = 1, DownHint = 2 };

// One request that a step wants sent, with the node key it is about (the asked node for a
// query request; empty otherwise).
struct SendItem {
  SendKind kind = SendKind::Query;
  io::requests::RequestDescription request;
  std::string key;
};

struct QueryParams {
  Bytes32 target{};
  uint64_t command = 0;
  bool internal = false;
  bool commit = false;
  std::optional<std::vector<uint8_t>> value;
  uint64_t k = K;
  uint64_t concurrency = 10;
  std::optional<uint64_t> session;
  std::optional<rt::UnboundedSender<QueryReply>> replies;  // progress reports
  std::optional<rt::OneshotSender<QueryOutcome>> result;
  Bytes32 own_id{};
  std::shared_ptr<SharedRoutingTable> table;
};

struct QueryState {
  explicit QueryState(QueryParams p);

  std::optional<rt::OneshotSender<QueryOutcome>> result;
  std::optional<uint64_t> session;
  std::vector<Candidate> candidates;  // a stack: the last is asked first
  std::vector<QueryReply> closest;    // at most k, closest responder id first
  std::optional<std::vector<uint8_t>> value;
  std::unordered_map<std::string, CandidateState> known;
  std::unordered_set<std::string> pending;  // re-sent after a time-out and still unanswered
  std::shared_ptr<SharedRoutingTable> table;
  Bytes32 target{};
  uint64_t command = 0;
  uint64_t k = K;
  uint64_t concurrency = 10;
  uint64_t inflight = 0;
  uint64_t commits = 0;
  Bytes32 own_id{};
  std::optional<rt::UnboundedSender<QueryReply>> replies;
  uint32_t successes = 0;
  uint32_t errors = 0;
  bool internal = false;
  bool commit = false;
  bool flushed = false;
  bool done = false;
};

// "host:port", the key under which a query knows a node.
std::string node_key(std::string_view host, uint16_t port);

// Negative when `a` is closer to the target than `b` (XOR distance, most significant byte first).
int compare_distance(const QueryState& q, const Bytes32& a, const Bytes32& b);
// Whether a node with this id would still make the closest replies.
bool is_closer(const QueryState& q, const Bytes32& id);

struct Added {
  bool stop = false;  // the node was not closer: later closer nodes of the same answer are skipped
  std::optional<SendItem> item;
};
Added add_candidate(QueryState& q, Candidate candidate, std::optional<Ipv4Peer> referrer);
void add_seed(QueryState& q, Candidate candidate);
// Tops the candidates up to k from the routing table.
void seed_from_table(QueryState& q);

// The next requests to send; ends the query (flush, commits, result) when nothing is left.
std::vector<SendItem> next_batch(QueryState& q);
std::vector<SendItem> commit_requests(const QueryState& q);
void deliver_result(QueryState& q);
void forget_pending(QueryState& q, const std::string& key);
std::optional<CandidateState> record_reply(QueryState& q, const std::string& key, CandidateState state);
QueryReply make_reply(const io::datagram::ResponseMessage& m);

// The steps that an answer, a failure and a re-send make; each returns what to send next.
std::vector<SendItem> on_reply(QueryState& q, const io::datagram::ResponseMessage& m);
std::vector<SendItem> on_failure(QueryState& q, const Ipv4Peer& to);
std::vector<SendItem> on_resent(QueryState& q, const Ipv4Peer& to);
// A commit request was answered or failed; true once the query has delivered.
bool on_commit_done(QueryState& q);

}  // namespace meshquill_dht::query::closest
