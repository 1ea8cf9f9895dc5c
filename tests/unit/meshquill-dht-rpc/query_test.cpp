// The iterative query as a plain value: which requests each step wants sent, and when it ends.

#include <gtest/gtest.h>

#include "meshquill-dht/peer.hpp"
#include "meshquill-dht/query/closest.hpp"

namespace {

using namespace meshquill_dht;
using namespace meshquill_dht::query::closest;

// Only the first byte is set, so against the all-zero target that make() uses, ids rank by that
// byte alone: id_at(1) is closer than id_at(2).
Bytes32 id_at(uint8_t first) {
  Bytes32 id{};
  id[0] = first;
  return id;
}

Ipv4Peer peer_of(int i) { return {fmt::format("10.0.0.{}", i), uint16_t(4000 + i)}; }

// The receiving end of the result channel is kept beside the state, so a test can check with
// try_recv() whether the query has already delivered its outcome.
struct Query {
  rt::OneshotReceiver<QueryOutcome> outcome;
  QueryState q;
};

// Builds a query with no node behind it: no table, no session and no progress channel. The default
// own id has the first byte 0xEE, which none of the seeds in these tests use, so no seed is
// mistaken for this node itself.
Query make(uint64_t concurrency, bool commit = false, Bytes32 own = id_at(0xEE)) {
  auto [tx, rx] = rt::oneshot<QueryOutcome>();
  QueryState q(QueryParams{.target = Bytes32{},
                           .command = 2,
                           .internal = true,
                           .commit = commit,
                           .value = std::nullopt,
                           .k = K,
                           .concurrency = concurrency,
                           .session = std::nullopt,
                           .replies = std::nullopt,
                           .result = std::move(tx),
                           .own_id = own,
                           .table = nullptr});
  return Query{std::move(rx), std::move(q)};
}

// The reply comes from the very address that was asked. An `error` of 0 stands for a plain
// success; any test that wants a failed answer passes 1.
io::datagram::ResponseMessage answer(const Ipv4Peer& from, std::optional<Bytes32> id,
                                     std::vector<Ipv4Peer> closer = {}, uint64_t error = 0,
                                     std::optional<Bytes32> token = std::nullopt) {
  io::datagram::ResponseMessage m;
  m.from = m.request_to = from;
  m.verified_id = id;
  m.response.closer_nodes = std::move(closer);
  m.response.error = error;
  m.response.token = token;
  return m;
}

// One step may return requests of several kinds, so the tests pick out one kind here. The order of
// the items is kept, which lets callers compare against an exact list.
std::vector<Ipv4Peer> destinations(const std::vector<SendItem>& items, SendKind kind) {
  std::vector<Ipv4Peer> out;
  for (const auto& item : items)
    if (item.kind == kind) out.push_back(item.request.to);
  return out;
}

TEST(QueryDistance, ComparesXorDistanceFromTheMostSignificantByte) {
  auto [rx, q] = make(1);
  EXPECT_LT(compare_distance(q, id_at(1), id_at(2)), 0);
  EXPECT_EQ(compare_distance(q, id_at(7), id_at(7)), 0);
  q.target = id_at(0xFF);  // 1 ^ FF = FE is farther than 2 ^ FF = FD
  EXPECT_GT(compare_distance(q, id_at(1), id_at(2)), 0);
  Bytes32 low = id_at(1);
  low[31] = 0xFF;  // a later byte never outweighs an earlier one
  EXPECT_LT(compare_distance(q, id_at(2), low), 0);
}

// Seeds are taken from the back: ids 8, 7 and 6 go first, then each re-send frees one more, 5 and
// 4. Ids 3, 2 and 1 are still waiting at the end, so the last empty batch is due to the limit and
// not to a lack of candidates.
TEST(QueryBatches, ConcurrencyBoundsRequestsAndEverySlowOneLetsAnotherGo) {
  auto [rx, q] = make(3);
  for (int i = 1; i <= 8; ++i) add_seed(q, Candidate{peer_of(i).host, peer_of(i).port, id_at(uint8_t(i))});
  auto first = next_batch(q);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(next_batch(q).empty());
  // Two time-outs re-sent: the limit grows by two, so five are in flight.
  EXPECT_EQ(on_resent(q, first[0].request.to).size(), 1u);
  EXPECT_EQ(on_resent(q, first[1].request.to).size(), 1u);
  EXPECT_EQ(q.inflight, 5u);
  EXPECT_TRUE(next_batch(q).empty());
  // Query requests carry the target and expect the asked node's id.
  EXPECT_EQ(first[0].kind, SendKind::Query);
  EXPECT_EQ(first[0].request.target, q.target);
  EXPECT_EQ(first[0].request.expected_id, id_at(1 + 7));  // the last seed is asked first
}

// With one request at a time, the seeds are asked in the order 1, 2, up to 20, because the loop
// pushes id 1 last. By the time 0xF0 comes up, the closest list holds twenty replies and its
// farthest is 20 (0x14), so the far seed cannot improve it.
TEST(QueryBatches, FullClosestListDropsFartherCandidatesAndDeliversClosestFirst) {
  auto [rx, q] = make(1);
  add_seed(q, Candidate{peer_of(99).host, peer_of(99).port, id_at(0xF0)});  // popped last
  for (int i = 20; i >= 1; --i) add_seed(q, Candidate{peer_of(i).host, peer_of(i).port, id_at(uint8_t(i))});
  auto batch = next_batch(q);
  std::vector<SendItem> after;
  int asked = 0;
  while (!batch.empty()) {
    ASSERT_EQ(batch.size(), 1u);
    ++asked;
    after = on_reply(q, answer(batch[0].request.to, batch[0].request.expected_id));
    batch = std::move(after);
  }
  EXPECT_EQ(asked, 20);
  // The far seed no longer beats the twentieth reply: it is never asked, and the query ends.
  EXPECT_TRUE(q.done);
  // try_recv() does not wait, so this also shows that the outcome was sent inside the last
  // on_reply() call.
  auto outcome = rx.try_recv();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->replies.size(), 20u);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(outcome->replies[i].id, id_at(uint8_t(i + 1)));
  EXPECT_EQ(outcome->successes, 20u);
}

TEST(QueryBatches, NodeNamedTwiceIsAskedOnceAndItsFailureHintsBothReferrers) {
  const Ipv4Peer a = peer_of(1), b = peer_of(2), c = peer_of(3), self = peer_of(4);
  // The own id is derived from the address of `self`. Nodes named in an answer carry only host and
  // port, so this is what lets the query recognise itself in A's list.
  auto [rx, q] = make(2, false, peer::node_id(self));
  add_seed(q, Candidate{a.host, a.port, id_at(1)});
  add_seed(q, Candidate{b.host, b.port, id_at(2)});
  ASSERT_EQ(next_batch(q).size(), 2u);

  // A names C and this node itself; only C is asked.
  auto after_a = on_reply(q, answer(a, id_at(1), {c, self}));
  EXPECT_EQ(destinations(after_a, SendKind::Query), std::vector<Ipv4Peer>{c});
  // B names C too: no second request.
  EXPECT_TRUE(on_reply(q, answer(b, id_at(2), {c})).empty());

  // C was named by A and then by B, and both were remembered even though only the first naming led
  // to a request. The hints go out in that order.
  auto after_c = on_failure(q, c);
  EXPECT_EQ(destinations(after_c, SendKind::DownHint), (std::vector<Ipv4Peer>{a, b}));
  for (const auto& item : after_c) {
    if (item.kind != SendKind::DownHint) continue;
    EXPECT_EQ(item.request.command, DOWN_HINT);
    // The value is the four address bytes followed by the port, low byte first: 4003 is 0x0FA3, so
    // it ends in A3, 0F.
    EXPECT_EQ(item.request.value, (std::vector<uint8_t>{10, 0, 0, 3, uint8_t(4003 & 0xFF), uint8_t(4003 >> 8)}));
  }
  // The query is over although two hints have just been handed out: hints are not waited for.
  EXPECT_TRUE(q.done);
  EXPECT_EQ(q.errors, 1u);
  // Another node naming the failed one later hints it down too.
  auto late = add_candidate(q, Candidate{c.host, c.port, peer::node_id(c)}, peer_of(5));
  ASSERT_TRUE(late.item.has_value());
  EXPECT_EQ(late.item->request.to, peer_of(5));
}

// An answer with an error counts in `errors` and stays out of `closest`, but the walk goes on
// through the nodes it names.
TEST(QueryBatches, ErrorAnswerAddsNoReplyButItsCloserNodesAreFollowed) {
  const Ipv4Peer a = peer_of(1), c = peer_of(3);
  auto [rx, q] = make(1);
  add_seed(q, Candidate{a.host, a.port, id_at(1)});
  ASSERT_EQ(next_batch(q).size(), 1u);
  auto after = on_reply(q, answer(a, id_at(1), {c}, 1));
  EXPECT_EQ(destinations(after, SendKind::Query), std::vector<Ipv4Peer>{c});
  EXPECT_EQ(q.errors, 1u);
  EXPECT_TRUE(q.closest.empty());
}

// With commit on, running out of candidates flushes the query instead of ending it. If no reply
// brought a token there is nothing to commit and it ends at once; otherwise the result is held
// back until the commits are done.
TEST(QueryCommits, TokensOfTheClosestRepliesAreCommittedBeforeTheResult) {
  Bytes32 token{};
  token[0] = 7;
  for (const bool with_token : {false, true}) {
    SCOPED_TRACE(with_token);
    const Ipv4Peer a = peer_of(1);
    auto [rx, q] = make(1, true);
    add_seed(q, Candidate{a.host, a.port, id_at(1)});
    ASSERT_EQ(next_batch(q).size(), 1u);
    auto commits = on_reply(q, answer(a, id_at(1), {}, 0, with_token ? std::optional(token) : std::nullopt));
    EXPECT_TRUE(q.flushed);
    if (!with_token) {
      EXPECT_TRUE(commits.empty());
      EXPECT_TRUE(q.done);
      continue;
    }
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].kind, SendKind::Commit);
    EXPECT_EQ(commits[0].request.token, token);
    EXPECT_FALSE(q.done);
    // This was the only commit outstanding, so the call reports the end of the query and the
    // outcome can be read straight after.
    EXPECT_TRUE(on_commit_done(q));
    EXPECT_TRUE(rx.try_recv().has_value());
  }
}

}  // namespace
