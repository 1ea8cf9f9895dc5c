// Query seeding from the bootstrap book and the background re-resolution it starts, on a node built
// by start-up with no loop running: the test takes the loop's place, reads the node's command channel
// (where the fallback probes arrive) and its resolution-results channel.

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "meshquill-dht/peer.hpp"
#include "meshquill-dht/query/closest.hpp"
#include "meshquill-dht/rpc/node.hpp"
#include "rt/detail/registry.hpp"
#include "rt/runtime.hpp"
#include "support/run_until.hpp"

namespace seeding_test {

using namespace meshquill_dht;
using namespace meshquill_dht::rpc;
using namespace std::chrono_literals;

namespace closest = meshquill_dht::query::closest;

closest::QueryState query_of(const RpcNode& n, const Bytes32& target) {
  closest::QueryParams params;
  params.target = target;
  params.own_id = node::own_id(n);
  return closest::QueryState(std::move(params));
}

bool offered(const closest::QueryState& q, uint16_t port) {
  return q.known.contains(closest::node_key("127.0.0.1", port));
}

size_t live_tasks(const asio::any_io_executor& ex) {
  return asio::use_service<rt::detail::TaskRegistry>(rt::detail::io_context_of(ex)).live();
}

// The next probe the node was asked to send, waiting (in turns, not time) for the background task;
// none when nothing came or something else did.
asio::awaitable<std::optional<cmd::SimpleRequest>> next_probe(RpcNode& n) {
  std::optional<NodeCommand> command;
  co_await tw_test::run_until([&] { return (command = n.commands.try_recv()).has_value(); });
  auto* request = command ? std::get_if<cmd::SimpleRequest>(&*command) : nullptr;
  if (!request) co_return std::nullopt;
  co_return std::move(*request);
}

asio::awaitable<std::optional<ResolutionList>> next_results(RpcNode& n) {
  std::optional<ResolutionList> results;
  co_await tw_test::run_until([&] { return (results = n.resolutions.try_recv()).has_value(); });
  co_return results;
}

SimpleResult answer_from(const Ipv4Peer& from) {
  SimpleResponse response;
  response.from = from;
  return response;
}

class SeedingTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};

  // Builds a node (not started) and runs `body` with it on the runtime.
  template <class Body>
  void with_node(std::vector<std::string> bootstrap, Body body) {
    runtime.block_on([&]() -> asio::awaitable<void> {
      NodeOptions options;
      options.host = "127.0.0.1";
      options.firewalled = false;
      options.ephemeral = false;
      options.bootstrap = std::move(bootstrap);
      auto parts = co_await node::create(std::move(options));
      EXPECT_TRUE(parts.has_value());
      if (!parts) co_return;
      parts->node->executor = co_await asio::this_coro::executor;
      co_await body(*parts->node);
    }());
  }
};

TEST_F(SeedingTest, QueriesGetTheParsedAddressesAndOneTaskResolvesWhatIsDueSortedOnce) {
  using Ages = std::vector<std::pair<std::string, std::chrono::milliseconds>>;  // negative: stored later
  struct Case {
    const char* name;
    size_t known_before;  // candidates the query already holds
    std::vector<std::string> unresolved, unverified;
    Ages resolved;
    std::vector<std::string> due;  // empty: no task starts
  };
  // Literal texts resolve to themselves at once, so the results name exactly the due list.
  const Case cases[] = {
      {"30 s old is stale, 29.999 s old and stored in the future are not", 0, {}, {},
       Ages{{"203.0.113.1:1", 30000ms}, {"203.0.113.2:1", 29999ms}, {"203.0.113.3:1", -1000ms}},
       {"203.0.113.1:1"}},
      {"unresolved, unverified and stale together, sorted byte-wise, each once", 0,
       {"203.0.113.9:1", "203.0.113.1:10"}, {"203.0.113.9:1", "203.0.113.1:1"},
       Ages{{"203.0.113.10:1", 45000ms}, {"203.0.113.1:10", 60000ms}},
       {"203.0.113.10:1", "203.0.113.1:1", "203.0.113.1:10", "203.0.113.9:1"}},  // byte-wise: '0' < ':'
      {"nothing due: no task", 0, {}, {}, Ages{{"203.0.113.1:1", 5000ms}}, {}},
      {"a query that knows k nodes is neither seeded nor starts a task", closest::K, {"203.0.113.9:1"}, {},
       Ages{{"203.0.113.1:1", 60000ms}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_node({}, [&](RpcNode& n) -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      clock->advance(120s);
      const rt::TimePoint now = clock->now();
      n.book.addresses = {"127.0.0.1:4001", "no port", "127.0.0.1:70000", "127.0.0.1:4003"};
      n.book.unresolved = c.unresolved;
      n.book.unverified = c.unverified;
      for (const auto& [name, age] : c.resolved) n.book.resolved.push_back({name, name, now - age});

      // The node at 4003 is the query's own target: it is never offered to that query.
      auto q = query_of(n, peer::node_id("127.0.0.1", 4003));
      for (size_t i = 0; i < c.known_before; ++i)
        q.candidates.push_back({"127.0.0.1", uint16_t(42000 + i), peer::node_id("127.0.0.1", uint16_t(42000 + i))});
      const size_t tasks = live_tasks(ex);
      node_bootstrap::seed_query(n, q);

      const bool seeded = c.known_before < closest::K;
      EXPECT_EQ(offered(q, 4001), seeded);
      EXPECT_FALSE(offered(q, 4003));
      EXPECT_EQ(q.candidates.size(), c.known_before + (seeded ? 1 : 0));  // nothing from the bad texts

      EXPECT_EQ(n.book.re_resolving, !c.due.empty());
      EXPECT_EQ(live_tasks(ex), tasks + (c.due.empty() ? 0 : 1));
      if (c.due.empty()) co_return;
      auto results = co_await next_results(n);
      EXPECT_TRUE(results.has_value());
      if (!results) co_return;
      std::vector<std::string> names;
      for (const auto& [entry, address] : *results) {
        names.push_back(entry);
        EXPECT_EQ(address, entry);
      }
      EXPECT_EQ(names, c.due);
    });
  }
}

// Three entries with literal fallbacks start on their fallback addresses, unverified. The first
// query's task asks the node to probe each fallback; one that does not answer is replaced by the
// address of its name. Only one task runs at a time, and names resolved are due again after 30 s.
TEST_F(SeedingTest, FallbacksAreProbedThroughTheNodeByOneTaskAtATime) {
  const std::vector<std::string> entries = {"127.0.0.2@localhost:4001", "127.0.0.3@localhost:4002",
                                            "127.0.0.4@localhost:4003"};
  with_node(entries, [&](RpcNode& n) -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    EXPECT_EQ(n.book.addresses, (std::vector<std::string>{"127.0.0.2:4001", "127.0.0.3:4002", "127.0.0.4:4003"}));
    EXPECT_EQ(n.book.unverified, entries);
    EXPECT_TRUE(n.commands.try_recv() == std::nullopt);  // start-up asked nothing

    const Bytes32 target = peer::node_id("127.0.0.1", 5000);
    const size_t tasks = live_tasks(ex);
    auto first = query_of(n, target);
    node_bootstrap::seed_query(n, first);
    EXPECT_TRUE(n.book.re_resolving);
    EXPECT_EQ(live_tasks(ex), tasks + 1);

    struct Probe {
      Ipv4Peer to;
      bool answers;
    };
    const Probe probes[] = {{{"127.0.0.2", 4001}, true}, {{"127.0.0.3", 4002}, false}, {{"127.0.0.4", 4003}, true}};
    for (size_t i = 0; i < std::size(probes); ++i) {
      auto request = co_await next_probe(n);
      EXPECT_TRUE(request.has_value());
      if (!request) co_return;
      EXPECT_EQ(request->to.host, probes[i].to.host);
      EXPECT_EQ(request->to.port, probes[i].to.port);
      if (i == 0) {
        // While the first probe waits, another query is seeded as usual but starts no second task.
        auto second = query_of(n, target);
        node_bootstrap::seed_query(n, second);
        EXPECT_TRUE(second.known.contains(closest::node_key("127.0.0.3", 4002)));
        EXPECT_EQ(live_tasks(ex), tasks + 1);
      }
      if (probes[i].answers)
        (void)request->reply.send(answer_from(probes[i].to));
      else
        (void)request->reply.send(std::unexpected(NodeError(NodeError::Suspended{})));
    }

    auto results = co_await next_results(n);
    EXPECT_TRUE(results.has_value());
    if (!results) co_return;
    const ResolutionList expected = {{entries[0], "127.0.0.2:4001"},
                                     {entries[1], "127.0.0.1:4002"},
                                     {entries[2], "127.0.0.4:4003"}};
    EXPECT_EQ(*results, expected);
    EXPECT_TRUE(n.commands.try_recv() == std::nullopt);  // no second task probed anything

    node_bootstrap::apply_resolutions(n, *results);
    EXPECT_FALSE(n.book.re_resolving);
    EXPECT_TRUE(n.book.unverified.empty());
    EXPECT_EQ(n.book.addresses, (std::vector<std::string>{"127.0.0.2:4001", "127.0.0.4:4003", "127.0.0.1:4002"}));

    // All three were resolved just now: nothing is due until 30 s have passed.
    auto third = query_of(n, target);
    node_bootstrap::seed_query(n, third);
    EXPECT_FALSE(n.book.re_resolving);
    clock->advance(30s);
    auto fourth = query_of(n, target);
    node_bootstrap::seed_query(n, fourth);
    EXPECT_TRUE(n.book.re_resolving);
    for (const auto& probe : probes) {  // stale now: all three again, each at its fallback
      auto request = co_await next_probe(n);
      EXPECT_TRUE(request.has_value());
      if (!request) co_return;
      EXPECT_EQ(request->to.host, probe.to.host);
      (void)request->reply.send(answer_from(probe.to));
    }
    auto stale = co_await next_results(n);
    EXPECT_TRUE(stale.has_value());
  });
}

}  // namespace seeding_test
