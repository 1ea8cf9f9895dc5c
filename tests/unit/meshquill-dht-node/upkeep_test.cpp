// The node's upkeep driven by hand on a node built by start-up but with no loop running: node
// ticks on a test clock, the liveness pings and refresh passes they start, the eviction pass, the
// firewall check and the address, firewall and adaptive state it feeds.

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/peer.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/rpc/node.hpp"
#include "rt/runtime.hpp"

namespace upkeep_test {

using namespace meshquill_dht;
using namespace meshquill_dht::rpc;
using namespace std::chrono_literals;

// Command numbers carried by in-flight requests; the tests pick out one kind of request by handing
// a number to sent().
constexpr uint64_t PING = 0;
constexpr uint64_t PING_NAT = 1;

template <class C>
size_t contexts_of(const RpcNode& n) {
  // contexts maps a request's transaction id to a variant that says why it was sent, so counting
  // one alternative tells liveness pings from eviction pings although both go out as PING.
  return size_t(std::count_if(n.contexts.begin(), n.contexts.end(),
                              [](const auto& e) { return std::holds_alternative<C>(e.second); }));
}

// Requests in flight with this command, in creation order.
std::vector<const io::InflightRequest*> sent(const RpcNode& n, uint64_t command) {
  std::vector<const io::InflightRequest*> out;
  // The pointers lead into the node's own list, so read them before the node is ticked again or
  // handed a reply, and call sent() afresh afterwards.
  for (const auto& r : n.io->inflight)
    if (r.command == command) out.push_back(&r);
  return out;
}

// seen, pinged and added are tick numbers, not times. The id is derived from the address, so a
// test can find the node again by computing peer::node_id for the same port.
RoutingNode table_node(uint16_t port, uint64_t seen = 0, uint64_t pinged = 0, uint64_t added = 0) {
  return RoutingNode{.id = peer::node_id("127.0.0.1", port),
                     .host = "127.0.0.1",
                     .port = port,
                     .added = added,
                     .seen = seen,
                     .pinged = pinged};
}

// The result of the table's add is dropped: a node that meets a full bucket is not stored but
// waits in the pending list, which the eviction tests rely on.
void add(RpcNode& n, const RoutingNode& node) {
  n.table->with([&](RoutingTable& t) { t.add(node); });
}

// An id in bucket 0 of the node's table: the first bit differs from the own id.
Bytes32 far_id(const RpcNode& n, uint8_t i) {
  Bytes32 id = node::own_id(n);
  // XOR works whatever the own id is: a first byte of 0x12 becomes 0x92, and 0x92 becomes 0x12.
  id[0] ^= 0x80;
  id[31] = i;
  id[30] = 0x5A;
  return id;
}

// Fixture with a clock that stands still until a test advances it, so tick gaps are exact.
// with_node builds a fresh node for a body, and tick() plays one turn of the upkeep by hand.
class UpkeepTest : public ::testing::Test {
 protected:
  // Declared before runtime because members are initialised in order of declaration and runtime's
  // options copy this pointer.
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};

  // Builds a node (not started) and hands it to `body` on the runtime.
  template <class Body>
  void with_node(NodeOptions options, Body body) {
    // block_on returns once the coroutine has finished, so options and body can be captured by
    // reference, and the temporary lambda that holds the captures lives until then.
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto parts = co_await node::create(std::move(options));
      EXPECT_TRUE(parts.has_value());
      // The ASSERT macros use a plain return, which a coroutine cannot contain, hence an EXPECT
      // followed by co_return.
      if (!parts) co_return;
      // Set before body runs, so that work the node puts on its executor lands on this runtime.
      parts->node->executor = co_await asio::this_coro::executor;
      body(*parts->node, *parts);
    }());
  }

  // The clock moves first, because the node measures the gap from last_tick to the current time.
  // The default of 5,000 ms lies below the wake-up limit of 15,000 ms, so a plain tick(n) is a
  // normal one.
  void tick(RpcNode& n, std::chrono::milliseconds gap = 5000ms) {
    clock->advance(gap);
    node::node_tick(n);
  }
};

NodeOptions reachable() {
  NodeOptions options;
  options.host = "127.0.0.1";
  options.firewalled = false;
  options.ephemeral = false;
  return options;
}

// A firewalled node that may turn persistent by itself.
NodeOptions adaptive() {
  NodeOptions options;
  options.host = "127.0.0.1";
  options.firewalled = true;
  options.adaptive = true;
  options.bootstrap = {"127.0.0.1:9"};  // seeds make it ephemeral and adaptive
  return options;
}

TEST_F(UpkeepTest, LongGapsBetweenTicksAreWakeUps) {
  struct Case {
    const char* name;
    uint64_t tick;
    std::chrono::milliseconds gap;
    uint64_t after;
  };
  // The wake-up results fit adding 720 and then going on to the next multiple of 8: 1005 + 720 =
  // 1725 gives 1728, and 0 + 720 = 720 gives 728, since a multiple itself moves on by a full 8.
  // Landing on a multiple makes the liveness pass due in the same tick.
  const Case cases[] = {
      {"a normal tick", 4, 5000ms, 5},
      {"15,000 ms is still a tick", 4, 15000ms, 5},
      {"15,001 ms is a wake-up", 1005, 15001ms, 1728},
      {"a wake-up from tick 0", 0, 60000ms, 728},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_node(reachable(), [&](RpcNode& n, NodeParts&) {
      n.tick = c.tick;
      tick(n, c.gap);
      EXPECT_EQ(n.tick, c.after);
      const bool woke = c.gap > 15000ms;
      // The node is not bootstrapped, so a normal tick leaves the countdown at its starting 60. A
      // wake-up sets it to 1, which makes the refresh due on the next tick that counts it down.
      EXPECT_EQ(n.refresh_countdown, woke ? 1u : 60u);
      EXPECT_EQ(n.last_tick, clock->now());
    });
  }
}

TEST_F(UpkeepTest, TicksWhileSuspendedChangeNothing) {
  with_node(reachable(), [&](RpcNode& n, NodeParts&) {
    n.suspended->store(true);
    const auto before = n.last_tick;
    // On a node that is not suspended this gap is a wake-up, giving tick 728, a countdown of 1 and
    // a new last_tick, so each of the three checks would catch a tick that was not ignored.
    tick(n, 60000ms);
    EXPECT_EQ(n.tick, 0u);
    EXPECT_EQ(n.last_tick, before);
    EXPECT_EQ(n.refresh_countdown, 60u);
  });
}

TEST_F(UpkeepTest, LivenessPingsGoToTheNodesPingedLongestAgoEveryEighthTick) {
  struct Case {
    const char* name;
    uint64_t oldest_pinged;  // the other nodes were pinged one tick later each
    bool busy;               // another request of the node is out
    size_t pings;
  };
  const Case cases[] = {
      {"idle node: five", 1, false, 5},
      {"busy node: three", 1, true, 3},
      {"the stalest pinged 11 ticks ago: two", 5, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_node(reachable(), [&](RpcNode& n, NodeParts&) {
      n.bootstrapped = true;
      n.tick = 15;
      // Node i was pinged at oldest_pinged + 5 - i, so with 1 the values run 6, 5, 4, 3, 2, 1 and
      // port 41005 is the stalest. At tick 16 its last ping is 15 ticks old; with 5 it is 11 ticks
      // old, and the idle node sends two pings instead of five.
      for (uint16_t i = 0; i < 6; ++i) add(n, table_node(uint16_t(41000 + i), 0, c.oldest_pinged + 5 - i));
      // A context is enough to make the node busy. No request is put in io->inflight, so sent()
      // does not count this one.
      if (c.busy) n.contexts.emplace(9999, context::NatCheck{});
      tick(n);  // tick 16
      auto pings = sent(n, PING);
      // A mismatch leaves the lambda here, which keeps pings.front() below from reading an empty
      // vector.
      ASSERT_EQ(pings.size(), c.pings);
      EXPECT_EQ(contexts_of<context::Liveness>(n), c.pings);
      // Oldest first: the last added node was pinged longest ago.
      EXPECT_EQ(pings.front()->to.port, 41005);
      const RoutingNode* pinged = n.table->with([](const RoutingTable& t) { return t.get(peer::node_id("127.0.0.1", 41005)); });
      // The entry is stamped with the current tick when the ping goes out, without waiting for an
      // answer; otherwise the next pass would choose the same node again.
      EXPECT_EQ(pinged->pinged, 16u);
    });
  }
}

TEST_F(UpkeepTest, LivenessRunsOnlyOnMultiplesOfEightAndAnEmptyTableRefreshesInstead) {
  with_node(reachable(), [&](RpcNode& n, NodeParts&) {
    n.bootstrapped = true;
    add(n, table_node(41000));
    for (int i = 0; i < 7; ++i) tick(n);
    EXPECT_TRUE(sent(n, PING).empty());
    tick(n);  // tick 8
    EXPECT_EQ(sent(n, PING).size(), 1u);

    // With the table empty the next liveness pass has nobody to ping and starts a refresh query
    // instead.
    n.table->with([](RoutingTable& t) { t.remove(peer::node_id("127.0.0.1", 41000)); });
    const uint64_t queries = n.query_counter;
    for (int i = 0; i < 8; ++i) tick(n);  // tick 16
    EXPECT_EQ(n.query_counter, queries + 1);
    // Sixteen counted ticks alone would have left 60 - 16 = 44, so 59 is proof of the restart.
    EXPECT_EQ(n.refresh_countdown, 59u);  // restarted, then counted for this tick
  });
}

TEST_F(UpkeepTest, RefreshRunsEverySixtiethTickAndAWakeUpPingsAndRefreshesAtOnce) {
  with_node(reachable(), [&](RpcNode& n, NodeParts&) {
    n.bootstrapped = true;
    add(n, table_node(41000));
    const uint64_t queries = n.query_counter;
    // The liveness passes among these ticks send pings but start no query, because the table is
    // not empty, so query_counter stands still until the countdown runs out.
    for (int i = 0; i < 59; ++i) tick(n);
    EXPECT_EQ(n.query_counter, queries);
    tick(n);
    EXPECT_EQ(n.query_counter, queries + 1);
    EXPECT_EQ(n.refresh_countdown, 60u);

    const size_t pings = sent(n, PING).size();
    // Tick 60 becomes 60 + 720 = 780 and goes on to 784, a multiple of 8, so liveness runs. The
    // countdown, set to 1 by the wake-up, runs out in the same tick, so the refresh runs too.
    tick(n, 20000ms);
    EXPECT_EQ(n.tick % 8, 0u);
    EXPECT_GT(sent(n, PING).size(), pings);
    EXPECT_EQ(n.query_counter, queries + 2);
  });
}

TEST_F(UpkeepTest, RefreshAsksTowardATableNodeWithAnEighthOfTheConcurrency) {
  // The expected values are the configured number divided by 8, rounded down, with a floor of 2:
  // 23 / 8 gives 2, 24 / 8 gives 3, 80 / 8 gives 10, and 0 ends at 2.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 2}, {23, 2}, {24, 3}, {80, 10}};
  for (const auto& [configured, expected] : cases) {
    SCOPED_TRACE(configured);
    NodeOptions options = reachable();
    options.concurrency = configured;
    with_node(std::move(options), [&](RpcNode& n, NodeParts&) {
      std::vector<Bytes32> ids;
      for (uint16_t i = 0; i < 4; ++i) {
        add(n, table_node(uint16_t(41000 + i)));
        ids.push_back(peer::node_id("127.0.0.1", uint16_t(41000 + i)));
      }
      node::refresh(n);
      // refresh() registers the query before it returns, so it can be inspected here without a
      // running loop.
      ASSERT_EQ(n.queries.running.size(), 1u);
      const auto& q = n.queries.running.begin()->second;
      EXPECT_EQ(q.concurrency, expected);
      EXPECT_TRUE(q.internal);
      // Which table node serves as the target is left open, so one of the four ids will do.
      EXPECT_NE(std::find(ids.begin(), ids.end(), q.target), ids.end());
    });
  }
}

TEST_F(UpkeepTest, EvictionPingsTheStalestNeighbourOnceBootstrapped) {
  with_node(reachable(), [&](RpcNode& n, NodeParts&) {
    n.tick = 400;
    for (uint8_t i = 0; i < 20; ++i) {
      // Twenty nodes fill bucket 0. At tick 400 they were last heard from 300 ticks ago and added
      // 390 ago, and pinged rises from 100, so node 0 is the stalest.
      RoutingNode node = table_node(uint16_t(42000 + i), 100, 100 + i, 10);
      // Replaces the id derived from the address, since that one could fall into another bucket.
      node.id = far_id(n, i);
      add(n, node);
    }
    RoutingNode newcomer = table_node(42100, 400, 400, 400);
    newcomer.id = far_id(n, 100);
    // The table is called directly because add() drops the result, and false is the proof that the
    // bucket is full.
    const bool stored = n.table->with([&](RoutingTable& t) { return t.add(newcomer); });
    ASSERT_FALSE(stored);

    node::ping_to_evict(n, newcomer);  // not bootstrapped: it waits
    EXPECT_TRUE(sent(n, PING).empty());
    EXPECT_EQ(n.table->with([](const RoutingTable& t) { return t.pending().size(); }), 1u);

    n.bootstrapped = true;
    // Three eviction pings at once is the limit: at 3 nothing is sent, while at 2 one slot is free
    // and the call takes it, bringing the counter back to 3.
    n.eviction_pings = 3;
    node::ping_to_evict(n, newcomer);  // three out already
    EXPECT_TRUE(sent(n, PING).empty());

    n.eviction_pings = 2;
    node::ping_to_evict(n, newcomer);
    auto pings = sent(n, PING);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0]->to.port, 42000);  // pinged longest ago
    EXPECT_EQ(n.eviction_pings, 3u);
    ASSERT_EQ(contexts_of<context::Eviction>(n), 1u);
    // No tick has run, so the eviction is the node's single context; std::get would throw if
    // begin() held another kind.
    const auto& eviction = std::get<context::Eviction>(n.contexts.begin()->second);
    EXPECT_EQ(eviction.newcomer.id, newcomer.id);
    // A snapshot of seen taken when the ping leaves. Held against the table entry later, it tells
    // whether the candidate was heard from in the meantime.
    EXPECT_EQ(eviction.candidate_seen, 100u);
    // The newcomer has moved from the waiting list into the eviction context, so a later pass does
    // not handle it twice.
    EXPECT_TRUE(n.table->with([](const RoutingTable& t) { return t.pending().empty(); }));

    // The candidate answers having been heard from since: it stays, the newcomer goes.
    const Bytes32 candidate = far_id(n, 0);
    // 401 is above the snapshot of 100, which marks the candidate as alive.
    n.table->with([&](RoutingTable& t) { t.get_mut(candidate)->seen = 401; });
    io::datagram::ResponseMessage answer;
    answer.from = Ipv4Peer{"127.0.0.1", 42000};
    // The transaction id is the key under which the context is stored, so it ties this reply to
    // the eviction.
    answer.tid = answer.response.tid = n.contexts.begin()->first;
    node::on_message(n, std::move(answer));
    // An answered ping gives its slot back, so later newcomers can be tried.
    EXPECT_EQ(n.eviction_pings, 2u);
    EXPECT_TRUE(n.table->with([&](const RoutingTable& t) { return t.get(candidate) != nullptr && !t.get(newcomer.id); }));
  });
}

TEST_F(UpkeepTest, EvictionSkipsFreshNeighboursAndStopsAtAnOldOneJustHeardFrom) {
  struct Case {
    const char* name;
    uint64_t seen, pinged, added;
    size_t pings;
  };
  // At tick 400 a neighbour seen at 389 was heard from 11 ticks ago, and one added at 39 has been
  // in the table for 361. The pass ends when fewer than 12 ticks have gone since it was heard from
  // and it was added more than 360 ago; missing either limit by one gets it pinged.
  const Case cases[] = {
      {"all pinged this tick: the newcomer goes", 400, 400, 10, 0},
      {"heard 11 ticks ago, added 361 ago: the pass ends", 389, 389, 39, 0},
      {"heard 12 ticks ago, added 361 ago: pinged", 388, 388, 39, 2},
      {"heard 11 ticks ago, added 360 ago: pinged", 389, 389, 40, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_node(reachable(), [&](RpcNode& n, NodeParts&) {
      n.tick = 400;
      n.bootstrapped = true;
      for (uint8_t i = 0; i < 20; ++i) {
        RoutingNode node = table_node(uint16_t(42000 + i), c.seen, c.pinged, c.added);
        node.id = far_id(n, i);
        add(n, node);
      }
      // Two newcomers wait; the pass handles both or ends at the first.
      for (uint8_t i = 100; i < 102; ++i) {
        RoutingNode newcomer = table_node(uint16_t(42000 + i), 400, 400, 400);
        newcomer.id = far_id(n, i);
        add(n, newcomer);
      }
      // The argument is an empty node: the pass takes its newcomers from the table's pending list.
      // Two of them stay under the limit of three pings, so both get one where the neighbours
      // qualify.
      node::ping_to_evict(n, RoutingNode{});
      EXPECT_EQ(sent(n, PING).size(), c.pings);
      // The list is emptied in each outcome: when the pass ends at the first newcomer, the second
      // is dropped with it.
      EXPECT_TRUE(n.table->with([](const RoutingTable& t) { return t.pending().empty(); }));
    });
  }
}

// The main window agrees on `address` after `count` samples.
void sample(RpcNode& n, const Ipv4Peer& address, int count = 1) {
  for (int i = 0; i < count; ++i) n.nat.window.add_sample(address.host, address.port);
}

TEST_F(UpkeepTest, StabilityCheckStartsAFirewallCheckWithRecentTableNodesThenBootstrapNodes) {
  struct Case {
    const char* name;
    uint16_t table_nodes;
    size_t requests;
  };
  const Case cases[] = {
      {"three table nodes and both bootstrap nodes", 3, 5},
      {"only the five most recently heard of seven", 7, 5},
      {"no candidate at all: the check fails at once", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_node(adaptive(), [&](RpcNode& n, NodeParts&) {
      n.bootstrapped = true;
      n.book.addresses = c.table_nodes ? std::vector<std::string>{"127.0.0.1:43000", "127.0.0.1:43001"}
                                       : std::vector<std::string>{};
      // seen rises with the port, so the highest port is the most recently heard node: 41002 of
      // three, 41006 of seven.
      for (uint16_t i = 0; i < c.table_nodes; ++i) add(n, table_node(uint16_t(41000 + i), i, 1000));
      sample(n, {"20.0.0.1", 7000});
      // One tick away from zero, so the stability check runs on the next tick instead of after a
      // whole period.
      n.stable_countdown = 1;
      tick(n);
      EXPECT_EQ(n.stable_countdown, 3 * n.stable_base);
      EXPECT_EQ(n.remembered_host, std::optional<std::string>("20.0.0.1"));
      auto requests = sent(n, PING_NAT);
      // Five places in total: three table nodes leave room for the two bootstrap nodes, while
      // seven table nodes fill the places by themselves.
      ASSERT_EQ(requests.size(), c.requests);
      EXPECT_EQ(contexts_of<context::NatCheck>(n), c.requests);
      if (c.requests == 0) {
        // With no request out, no reply or timeout could end the check, so it has to be closed on
        // the spot, and the node stays firewalled.
        EXPECT_FALSE(n.nat_check.has_value());
        EXPECT_TRUE(n.io->firewalled);
        return;
      }
      ASSERT_TRUE(n.nat_check.has_value());
      EXPECT_EQ(n.nat_check->sent, c.requests);
      EXPECT_EQ(n.nat_check->checked, (Ipv4Peer{"20.0.0.1", 7000}));
      // Most recently heard first; the local port rides in the value.
      EXPECT_EQ(requests[0]->to.port, 41000 + c.table_nodes - 1);
      auto request = messages::decode_message(requests[0]->datagram);
      ASSERT_TRUE(request.has_value());
      const auto& value = std::get<RpcRequest>(*request).value;
      // Low byte first: a bound port of 7000, which is 0x1B58, would be sent as 0x58, 0x1B.
      EXPECT_EQ(value, (std::vector<uint8_t>{uint8_t(n.bound_port), uint8_t(n.bound_port >> 8)}));
      if (c.table_nodes < 5) {
        EXPECT_EQ(requests.back()->to.port, 43001);
      }
      // The verdict has not moved: the next checks only wait.
      n.stable_countdown = 1;
      // Drops the running check, so that the remembered host, and not a check in progress, is what
      // keeps the next tick from sending more.
      n.nat_check.reset();
      tick(n);
      EXPECT_EQ(sent(n, PING_NAT).size(), c.requests);
    });
  }
}

TEST_F(UpkeepTest, FirewallCheckOutcomes) {
  struct Case {
    const char* name;
    uint64_t sent;
    uint32_t reached;
    std::string check_host;
    bool local_port;  // the check's replies name the local port
    bool open;
  };
  // How many replies must arrive on the server socket depends on how many requests were sent: one
  // of four is enough, one of five is not, three of five are. The replies must also name the
  // checked host and the node's local port.
  const Case cases[] = {
      {"4 sent, 1 reply on the server socket", 4, 1, "20.0.0.1", true, true},
      {"5 sent, 1 reply is not enough", 5, 1, "20.0.0.1", true, false},
      {"5 sent, 3 replies", 5, 3, "20.0.0.1", true, true},
      {"another port", 4, 1, "20.0.0.1", false, false},
      {"another host", 4, 1, "20.0.0.2", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_node(adaptive(), [&](RpcNode& n, NodeParts& parts) {
      n.bootstrapped = true;
      sample(n, {"20.0.0.1", 7000});
      // Built by hand as if the requests had just gone out. pending counts down with each reply,
      // and the outcome is decided when it reaches 0.
      n.nat_check = NatCheckRecord{.window = {}, .checked = {"20.0.0.1", 7000}, .pending = c.sent, .sent = c.sent};
      const uint16_t port = c.local_port ? n.bound_port : uint16_t(n.bound_port + 1);
      for (uint64_t i = 0; i < c.sent; ++i) {
        const bool reached = i < c.reached;
        // Replies on the client socket bring the check to its end but do not count as proof that
        // the server socket can be reached.
        node::on_nat_check_reply(n, reached ? io::SocketKind::Server : io::SocketKind::Client, {c.check_host, port});
      }
      EXPECT_FALSE(n.nat_check.has_value());
      EXPECT_EQ(!n.io->firewalled, c.open);
      EXPECT_EQ(!n.firewalled, c.open);
      EXPECT_EQ(n.nat.confirmed_port.has_value(), c.open);
      // The main verdict is still the checked address: an open node turns persistent.
      EXPECT_EQ(!n.io->ephemeral, c.open);
      const NetworkState state = parts.network.borrow();
      EXPECT_EQ(state.firewalled, !c.open);
      if (c.open) {
        // The published port is the bound one that the check confirmed, not the 7000 seen by the
        // samples.
        const Ipv4Peer address{"20.0.0.1", n.bound_port};
        EXPECT_EQ(n.public_address, address);
        EXPECT_EQ(state.public_address, address);
        EXPECT_EQ(node::own_id(n), peer::node_id(address));
      }
    });
  }
}

TEST_F(UpkeepTest, FirewallCheckWhoseVerdictMovedOnlyOpensTheNodeAndTimeOutsEndIt) {
  with_node(adaptive(), [&](RpcNode& n, NodeParts&) {
    const Bytes32 id = node::own_id(n);
    sample(n, {"20.0.0.1", 7001}, 4);  // the verdict moved since the check started
    // Two requests are out: the reply leaves one pending, so the record must survive it, and the
    // timeout takes the last. One reply of two is enough to open the node.
    n.nat_check = NatCheckRecord{.window = {}, .checked = {"20.0.0.1", 7000}, .pending = 2, .sent = 2};
    node::on_nat_check_reply(n, io::SocketKind::Server, {"20.0.0.1", n.bound_port});
    EXPECT_TRUE(n.nat_check.has_value());
    node::on_nat_check_timeout(n);
    EXPECT_FALSE(n.nat_check.has_value());
    EXPECT_FALSE(n.io->firewalled);
    // The window says 7001 while the check was for 7000, so the node keeps its old id, stays
    // ephemeral and publishes no address.
    EXPECT_TRUE(n.io->ephemeral);
    EXPECT_EQ(node::own_id(n), id);
    EXPECT_FALSE(n.public_address.has_value());
  });
}

TEST_F(UpkeepTest, WakeUpOfANodeThatTurnedPersistentByItselfStartsOver) {
  with_node(adaptive(), [&](RpcNode& n, NodeParts& parts) {
    // Puts the node by hand into the state that a successful firewall check leaves behind.
    n.io->ephemeral = false;
    n.io->firewalled = n.firewalled = false;
    n.nat.confirmed_port = n.bound_port;
    n.public_address = Ipv4Peer{"20.0.0.1", n.bound_port};
    n.remembered_host = "20.0.0.1";
    node::on_wakeup(n);
    EXPECT_TRUE(n.io->ephemeral);
    EXPECT_TRUE(n.io->firewalled);
    EXPECT_TRUE(n.firewalled);
    EXPECT_FALSE(n.nat.confirmed_port.has_value());
    EXPECT_FALSE(n.public_address.has_value());
    // Must be forgotten: a remembered host equal to the new verdict would make the next stability
    // check wait instead of testing the firewall again.
    EXPECT_FALSE(n.remembered_host.has_value());
    EXPECT_EQ(n.stable_countdown, 3 * n.stable_base);
    const NetworkState state = parts.network.borrow();
    EXPECT_TRUE(state.ephemeral);
    EXPECT_TRUE(state.firewalled);
  });
}

TEST_F(UpkeepTest, AdaptiveSwitchAndTheNetworkStateWatch) {
  with_node(adaptive(), [&](RpcNode& n, NodeParts& parts) {
    // A copy that keeps its own mark of what it has seen; marking it unchanged makes has_changed
    // report just what happens from here on.
    auto watch = parts.network;
    watch.mark_unchanged();
    node::publish_network_state(n);
    EXPECT_FALSE(watch.has_changed());  // nothing changed, nobody woken

    node::set_adaptive(n, false);
    EXPECT_TRUE(watch.has_changed());
    EXPECT_FALSE(watch.borrow_and_update().adaptive);

    // Zeroed so that the value checked below must come from set_adaptive. It restarts with one
    // period, where a stability check or a wake-up leaves three.
    n.stable_countdown = 0;
    node::set_adaptive(n, true);  // ephemeral: adaptive again, one stability period
    EXPECT_TRUE(n.adaptive);
    EXPECT_EQ(n.stable_countdown, n.stable_base);
    EXPECT_TRUE(watch.borrow_and_update().adaptive);

    // Turned persistent by itself, then switched off: ephemeral again, still open.
    n.io->ephemeral = false;
    n.io->firewalled = n.firewalled = false;
    n.public_address = Ipv4Peer{"20.0.0.1", 7000};
    node::set_adaptive(n, false);
    EXPECT_TRUE(n.io->ephemeral);
    EXPECT_FALSE(n.public_address.has_value());
    EXPECT_FALSE(n.io->firewalled);
    const NetworkState state = watch.borrow_and_update();
    EXPECT_TRUE(state.ephemeral);
    EXPECT_FALSE(state.adaptive);
    EXPECT_FALSE(state.firewalled);

    // A persistent node is not made adaptive.
    n.io->ephemeral = false;
    node::set_adaptive(n, true);
    EXPECT_FALSE(n.adaptive);
  });
}

TEST_F(UpkeepTest, ReflexiveAnswer) {
  struct Case {
    const char* name;
    bool firewalled;
    std::vector<Ipv4Peer> samples;
    size_t reporters;
    std::optional<uint16_t> confirmed;
    std::optional<Ipv4Peer> address;
    uint64_t firewall;
  };
  const Ipv4Peer a{"20.0.0.1", 7000};
  // A firewalled node needs three samples and three reporters before it answers something other
  // than 0. Agreeing ports then give the address with 2, differing ports the host with port 0 and
  // 3. An open node answers 1, with an address if the confirmed port equals the sampled one.
  const Case cases[] = {
      {"firewalled, two samples", true, {a, a}, 3, std::nullopt, std::nullopt, 0},
      {"firewalled, two reporters", true, {a, a, a}, 2, std::nullopt, std::nullopt, 0},
      {"firewalled, consistent", true, {a, a, a}, 3, std::nullopt, a, 2},
      {"firewalled, ports differ: random", true, {a, {"20.0.0.1", 7001}, {"20.0.0.1", 7002}}, 3, std::nullopt,
       Ipv4Peer{"20.0.0.1", 0}, 3},
      {"open, confirmed on that port", false, {a}, 1, 7000, a, 1},
      {"open, confirmed on another port", false, {a}, 1, 7001, std::nullopt, 1},
      {"open, nothing confirmed", false, {a}, 1, std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_node(reachable(), [&](RpcNode& n, NodeParts&) {
      // Changed on the node and not on io, so the answer has to follow this flag.
      n.firewalled = c.firewalled;
      for (const auto& s : c.samples) sample(n, s);
      for (size_t i = 0; i < c.reporters; ++i) n.nat.reporters.push_back({"10.0.0.1", uint16_t(1000 + i)});
      n.nat.confirmed_port = c.confirmed;
      const ReflexiveAnswer answer = node::reflexive(n);
      EXPECT_EQ(answer.address, c.address);
      EXPECT_EQ(answer.firewall, c.firewall);
    });
  }
}

TEST_F(UpkeepTest, WildcardNodeTakesTheMostReportedAddressWhenTheBootstrapEnds) {
  NodeOptions options;  // wildcard host, persistent
  options.ephemeral = false;
  const Ipv4Peer a{"20.0.0.1", 7000}, b{"20.0.0.2", 7000};
  for (bool with_samples : {true, false}) {
    SCOPED_TRACE(with_samples);
    with_node(options, [&](RpcNode& n, NodeParts& parts) {
      ASSERT_TRUE(n.id_from_samples);
      const Bytes32 before = node::own_id(n);
      // a has three votes and b two, and b comes first, so taking the first sample would give the
      // wrong address.
      if (with_samples) n.bootstrap_samples = {b, a, a, b, a};
      node::id_from_bootstrap_samples(n);
      // The flag is cleared with or without samples, so the choice is made once. Without samples
      // the id from start-up stays and no address is published.
      EXPECT_FALSE(n.id_from_samples);
      EXPECT_EQ(node::own_id(n), with_samples ? peer::node_id(a) : before);
      EXPECT_EQ(parts.network.borrow().public_address, with_samples ? std::optional(a) : std::nullopt);
      // No more samples are collected.
      io::datagram::ResponseMessage m;
      m.from = Ipv4Peer{"10.0.0.1", 1};
      m.response.to = b;
      node::on_message(n, std::move(m));
      EXPECT_TRUE(n.bootstrap_samples.empty());
    });
  }
}

// The running loop: a table node that has gone is pinged on the eighth tick and leaves the table
// once the ping has run out of tries.
TEST_F(UpkeepTest, RunningNodeDropsANodeThatStoppedAnswering) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto first = co_await node::start(reachable());
    EXPECT_TRUE(first.has_value());
    if (!first) co_return;
    NodeOptions options = reachable();
    options.bootstrap = {fmt::format("127.0.0.1:{}", first->port)};
    auto second = co_await node::start(std::move(options));
    EXPECT_TRUE(second.has_value());
    if (!second) co_return;
    RpcHandle handle = RpcHandle::of(*second);
    EXPECT_TRUE((co_await handle::wait_bootstrapped(handle)).has_value());
    // Doubles as a barrier: the answer comes through the node's loop, so a clock step has taken
    // effect once it arrives. A closed channel gives 99, which matches neither expected size.
    auto table_size = [&]() -> asio::awaitable<uint64_t> {
      auto [tx, rx] = rt::oneshot<uint64_t>();
      handle.commands.send(cmd::TableSize{std::move(tx)});
      co_return (co_await rx.recv()).value_or(99);  // answered after every input due before it
    };
    EXPECT_EQ(co_await table_size(), 1u);

    EXPECT_TRUE((co_await handle_state::destroy(RpcHandle::of(*first))).has_value());
    // Joining makes sure the first node is gone before time moves, so it cannot answer the ping.
    co_await first->task.join();
    for (int i = 0; i < 8; ++i) {
      // Eight separate steps, because a single jump of 40 s would count as one wake-up. After the
      // eighth the ping is out but the node is still in the table.
      clock->advance(5s);
      EXPECT_EQ(co_await table_size(), 1u);
    }
    for (int i = 0; i < 4; ++i) {  // the ping's four tries, 1 s each
      // One step per try, with the loop run in between, so that a try can expire and the next one
      // start its own wait.
      clock->advance(1s);
      (void)co_await table_size();
    }
    EXPECT_EQ(co_await table_size(), 0u);
    EXPECT_TRUE((co_await handle_state::destroy(handle)).has_value());
    co_await second->task.join();
  }());
}

}  // namespace upkeep_test
