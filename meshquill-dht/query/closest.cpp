/*
 * Runs an iterative search for the `k` nodes closest to a target as a state machine that sends
 * nothing itself: each event returns the items to send. Candidates come from seeds, the routing
 * table and the closer nodes listed in replies, and next_batch turns them into requests. The
 * caller reports each outcome through on_reply, on_failure or on_resent, which update the state
 * and ask for the next batch. Once no work is left, the query is flushed, optionally sends commits
 * to the closest nodes, and delivers its result once. `known` remembers each accepted address, so
 * none is queued twice.
 */
#include "meshquill-dht/query/closest.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "meshquill-dht/peer.hpp"

namespace meshquill_dht::query::closest {

namespace {

// The 6-byte address of a dotted IPv4 node, as a down hint carries it.
std::optional<std::vector<uint8_t>> hint_value(std::string_view host, uint16_t port) {
  if (host.size() > 15) return std::nullopt;
  in_addr addr{};
  const std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::nullopt;
  const auto* b = reinterpret_cast<const uint8_t*>(&addr.s_addr);
  // The address bytes keep network order, but the port goes low byte first: 8080 is 0x1F90 and
  // becomes 0x90, 0x1F.
  return std::vector<uint8_t>{b[0], b[1], b[2], b[3], uint8_t(port), uint8_t(port >> 8)};
}

std::optional<SendItem> down_hint(const Ipv4Peer& to, std::string_view host, uint16_t port) {
  auto value = hint_value(host, port);
  if (!value) return std::nullopt;
  return SendItem{.kind = SendKind::DownHint,
                  .request = {.timeout_ms = std::nullopt,
                              .to = to,
                              .value = std::move(value),
                              .retries = std::nullopt,
                              .command = DOWN_HINT,
                              .token = std::nullopt,
                              .internal = true,
                              .target = std::nullopt,
                              .expected_id = std::nullopt},
                  .key = {}};
}

SendItem query_request(const QueryState& q, const Candidate& c) {
  return SendItem{.kind = SendKind::Query,
                  .request = {.timeout_ms = std::nullopt,
                              .to = Ipv4Peer{c.host, c.port},
                              .value = q.value,
                              .retries = std::nullopt,
                              .command = q.command,
                              .token = std::nullopt,
                              .internal = q.internal,
                              .target = q.target,
                              .expected_id = c.id},
                  .key = node_key(c.host, c.port)};
}

// The closest list is full and its farthest reply is at least as close as `id`.
bool beaten(const QueryState& q, const Bytes32& id) {
  // An equal distance counts as beaten; since the target is fixed, that happens only for the same
  // id. While the list has fewer than `k` replies, nothing is beaten.
  return q.closest.size() >= q.k && q.closest.back().id && compare_distance(q, id, *q.closest.back().id) >= 0;
}

void insert_reply(QueryState& q, QueryReply reply) {
  // The reply must have an id. The list is sorted closest first, so the new reply enters at the
  // back and is swapped forward until the one before it is closer; an equal id met on the way
  // means the new reply is dropped.
  const Bytes32 id = *reply.id;
  q.closest.push_back(std::move(reply));
  for (size_t i = q.closest.size() - 1; i > 0; --i) {
    const auto& before = q.closest[i - 1].id;
    if (!before) break;
    const int c = compare_distance(q, *before, id);
    if (c == 0) {  // no id is held twice
      q.closest.erase(q.closest.begin() + ptrdiff_t(i));
      return;
    }
    if (c < 0) break;
    std::swap(q.closest[i - 1], q.closest[i]);
  }
  // One reply is added per call, so removing the farthest one is enough to return to `k`.
  if (q.closest.size() > q.k) q.closest.pop_back();
}

}  // namespace

QueryState::QueryState(QueryParams p)
    : result(std::move(p.result)),
      session(p.session),
      value(std::move(p.value)),
      table(std::move(p.table)),
      target(p.target),
      command(p.command),
      k(p.k),
      concurrency(p.concurrency),
      own_id(p.own_id),
      replies(std::move(p.replies)),
      internal(p.internal),
      commit(p.commit) {}

std::string node_key(std::string_view host, uint16_t port) { return fmt::format("{}:{}", host, port); }

int compare_distance(const QueryState& q, const Bytes32& a, const Bytes32& b) {
  // The first differing byte decides, as in comparing the XOR distances as big-endian numbers.
  // With a target byte of 0x10, 0x12 against 0x30 gives 2 - 32 = -30, so the first id is closer.
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return int(a[i] ^ q.target[i]) - int(b[i] ^ q.target[i]);
  return 0;
}

bool is_closer(const QueryState& q, const Bytes32& id) { return !beaten(q, id); }

Added add_candidate(QueryState& q, Candidate candidate, std::optional<Ipv4Peer> referrer) {
  std::string key = node_key(candidate.host, candidate.port);
  const bool closer = is_closer(q, candidate.id);
  // A known address is not queued again. If it has no outcome yet, the referrer is noted for a
  // hint should it fail later; if it has failed already, the referrer gets its hint at once.
  if (auto it = q.known.find(key); it != q.known.end()) {
    Added added{.stop = !closer, .item = std::nullopt};
    if (auto* referred = std::get_if<Referred>(&it->second)) {
      if (referrer) referred->by.push_back(std::move(*referrer));
    } else if (std::holds_alternative<Failed>(it->second) && referrer) {
      added.item = down_hint(*referrer, candidate.host, candidate.port);
    }
    return added;
  }
  // A refused candidate is not entered in `known`. With `stop` set, on_reply skips the rest of the
  // node list it is reading.
  if (!closer) return {.stop = true, .item = std::nullopt};
  Referred referred;
  if (referrer) referred.by.push_back(std::move(*referrer));
  q.known.emplace(std::move(key), std::move(referred));
  // next_batch takes from the back, so the candidate added last is asked first.
  q.candidates.push_back(std::move(candidate));
  return {};
}

void add_seed(QueryState& q, Candidate candidate) { (void)add_candidate(q, std::move(candidate), std::nullopt); }

void seed_from_table(QueryState& q) {
  if (q.candidates.size() >= q.k || !q.table) return;
  // Host, port and id are copied inside the callback, so no pointer into the table is used after
  // it returns.
  std::vector<Candidate> seeds = q.table->with([&](const RoutingTable& t) {
    std::vector<Candidate> out;
    for (const RoutingNode* n : t.closest(q.target, q.k - q.candidates.size()))
      out.push_back(Candidate{n->host, n->port, n->id});
    return out;
  });
  for (auto& seed : seeds) add_seed(q, std::move(seed));
}

std::vector<SendItem> next_batch(QueryState& q) {
  std::vector<SendItem> items;
  if (q.done || q.flushed) return items;
  // Each request in `pending` was resent and is still open, and lets one more run beside it: with
  // a concurrency of 10 and 2 pending, up to 12 may be in flight.
  const uint64_t limit = q.pending.size() + q.concurrency;
  while (q.inflight < limit && !q.candidates.empty()) {
    Candidate c = std::move(q.candidates.back());
    q.candidates.pop_back();
    // The closest list may have improved since this candidate was queued, so the check from
    // add_candidate is repeated before a request is spent on it.
    if (beaten(q, c.id)) continue;  // no longer closer
    ++q.inflight;
    items.push_back(query_request(q, c));
  }
  // The query need not wait for slow nodes: it also counts as idle when the requests still open
  // have all been resent and the closest list is full.
  const bool idle = q.inflight == 0 || (q.inflight == q.pending.size() && q.closest.size() >= q.k);
  if (!q.candidates.empty() || !idle) return items;
  // From here on, late replies just update the counters of open requests and the node states, and
  // no further batch is made.
  q.flushed = true;
  if (q.commit) {
    auto commits = commit_requests(q);
    q.commits = commits.size();
    // Without commits there will be no on_commit_done to finish the query, so the result is
    // delivered right away.
    if (commits.empty()) deliver_result(q);
    for (auto& c : commits) items.push_back(std::move(c));
  } else {
    deliver_result(q);
  }
  return items;
}

std::vector<SendItem> commit_requests(const QueryState& q) {
  std::vector<SendItem> items;
  for (const auto& reply : q.closest) {
    // A commit has to carry the token its node gave out, so a reply without one is passed over.
    if (!reply.token) continue;
    items.push_back(SendItem{.kind = SendKind::Commit,
                             .request = {.timeout_ms = std::nullopt,
                                         .to = reply.from,
                                         .value = q.value,
                                         .retries = std::nullopt,
                                         .command = q.command,
                                         .token = reply.token,
                                         .internal = q.internal,
                                         .target = q.target,
                                         .expected_id = reply.id},
                             .key = {}});
  }
  return items;
}

void deliver_result(QueryState& q) {
  // Several paths can end the query; this check and the exchange below make sure that the result
  // is sent once.
  if (q.done) return;
  q.done = true;
  q.replies.reset();  // the reader sees the end once it has taken the queued reports
  if (auto result = std::exchange(q.result, std::nullopt))
    result->send(QueryOutcome{.replies = q.closest, .successes = q.successes, .errors = q.errors});
}

void forget_pending(QueryState& q, const std::string& key) { q.pending.erase(key); }

std::optional<CandidateState> record_reply(QueryState& q, const std::string& key, CandidateState state) {
  // Returns the state that was replaced, or nothing if the address was new.
  auto [it, inserted] = q.known.try_emplace(key, state);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::move(state));
}

QueryReply make_reply(const io::datagram::ResponseMessage& m) {
  QueryReply reply{.from = m.from,
                   .closer_nodes = m.response.closer_nodes,
                   .to = std::nullopt,
                   .value = m.response.value,
                   .elapsed = m.elapsed,
                   .error = m.response.error,
                   .id = m.verified_id,
                   .token = m.response.token};
  // Port 0 stands for no reported address, so `to` stays empty.
  if (m.response.to.port != 0) reply.to = m.response.to;
  return reply;
}

std::vector<SendItem> on_reply(QueryState& q, const io::datagram::ResponseMessage& m) {
  std::vector<SendItem> items;
  if (q.inflight > 0) --q.inflight;
  // The key uses the address the request was sent to, not the reply's sender, so that it matches
  // the entry in `known`.
  const std::string key = node_key(m.request_to.host, m.request_to.port);
  forget_pending(q, key);
  record_reply(q, key, Answered{});
  if (q.flushed) return items;
  // An error reply is counted as an error, yet the closer nodes it lists are still followed below.
  if (m.response.error != 0) {
    ++q.errors;
  } else {
    ++q.successes;
    // A reply without a verified id counts as a success and can reach the reader, but cannot join
    // the closest list or receive a commit.
    if (m.verified_id && is_closer(q, *m.verified_id)) insert_reply(q, make_reply(m));
    if (m.response.value && q.replies) q.replies->send(make_reply(m));
  }
  for (const auto& node : m.response.closer_nodes) {
    const Bytes32 id = peer::node_id(node.host, node.port);
    if (id == q.own_id) continue;
    auto added = add_candidate(q, Candidate{node.host, node.port, id}, m.from);
    if (added.item) items.push_back(std::move(*added.item));
    if (added.stop) break;
  }
  for (auto& item : next_batch(q)) items.push_back(std::move(item));
  return items;
}

std::vector<SendItem> on_failure(QueryState& q, const Ipv4Peer& to) {
  const std::string key = node_key(to.host, to.port);
  std::vector<Ipv4Peer> referrers;
  // The referrers live in the state that record_reply overwrites with Failed, so they are copied
  // out first.
  if (auto it = q.known.find(key); it != q.known.end())
    if (auto* referred = std::get_if<Referred>(&it->second)) referrers = referred->by;
  forget_pending(q, key);
  record_reply(q, key, Failed{});
  std::vector<SendItem> items;
  std::vector<Ipv4Peer> hinted;
  for (const auto& referrer : referrers) {
    // One node may have referred to the failed address several times; it gets a single hint.
    if (std::find(hinted.begin(), hinted.end(), referrer) != hinted.end()) continue;
    hinted.push_back(referrer);
    if (auto item = down_hint(referrer, to.host, to.port)) items.push_back(std::move(*item));
  }
  if (q.inflight > 0) --q.inflight;
  ++q.errors;
  for (auto& item : next_batch(q)) items.push_back(std::move(item));
  return items;
}

std::vector<SendItem> on_resent(QueryState& q, const Ipv4Peer& to) {
  std::string key = node_key(to.host, to.port);
  auto it = q.known.find(key);
  // A resend matters only while the request is open; after an answer or a failure the state is no
  // longer Referred, and marking it pending would raise the limit for nothing.
  if (it == q.known.end() || !std::holds_alternative<Referred>(it->second)) return {};
  q.pending.insert(std::move(key));
  return next_batch(q);
}

bool on_commit_done(QueryState& q) {
  const bool was_zero = q.commits == 0;
  if (!was_zero) --q.commits;
  // Three commits count down 2, 1, 0, and the last delivers the result, whether or not they
  // succeeded. A call at zero does not underflow and leads to deliver_result, which does nothing
  // once done.
  if (q.commits == 0 || was_zero) deliver_result(q);
  return q.done;
}

}  // namespace meshquill_dht::query::closest
