// Iterative queries over real nodes on 127.0.0.1: a network of 30 bootstrapped nodes, and a node
// whose only contacts are dead.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include <asio/this_coro.hpp>
#include <fmt/ranges.h>

#include "driftsock/native/socket.hpp"
#include "meshquill-dht/peer.hpp"
#include "meshquill-dht/rpc/node.hpp"
#include "rt/runtime.hpp"
#include "support/testnet.hpp"

namespace {

using namespace meshquill_dht;
using namespace meshquill_dht::rpc;
using namespace std::chrono_literals;
using tidewisp::testing::TestNet;

template <class T, class Make>
asio::awaitable<T> ask(const CommandSender& commands, Make make) {
  auto [tx, rx] = rt::oneshot<T>();
  if (!commands.send(make(std::move(tx)))) throw std::runtime_error("node gone");
  auto answer = co_await rx.recv();
  if (!answer) throw std::runtime_error("reply channel closed");
  co_return std::move(*answer);
}

asio::awaitable<QueryResult> find(const CommandSender& commands, const Bytes32& target,
                                  std::optional<uint64_t> session = std::nullopt) {
  auto make = [&](Reply<QueryResult> reply) {
    return NodeCommand(cmd::FindQuery{.session = session, .target = target, .reply = std::move(reply)});
  };
  co_return co_await ask<QueryResult>(commands, make);
}

asio::awaitable<uint64_t> table_size(const CommandSender& commands) {
  auto make = [](Reply<uint64_t> reply) { return NodeCommand(cmd::TableSize{std::move(reply)}); };
  co_return co_await ask<uint64_t>(commands, make);
}

// XOR distance as a comparable value.
Bytes32 distance(const Bytes32& a, const Bytes32& b) {
  Bytes32 d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

TEST(QueryNetwork, BootstrapFillsEveryTableAndQueriesFindTheClosestNodes) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    constexpr size_t N = 30;
    const tidewisp::testing::TestNetOptions options{.nodes = N, .host = "127.0.0.1"};
    TestNet net = co_await tidewisp::testing::start_testnet(options);
    // Every table holds at least a full closest set; the nodes that joined early also hear of
    // every later one that asks them.
    std::vector<uint64_t> sizes;
    for (size_t i = 0; i < N; ++i) sizes.push_back(co_await table_size(net.nodes[i].commands));
    for (size_t i = 0; i < N; ++i) EXPECT_GE(sizes[i], 20u) << "node " << i;
    fmt::print("table sizes: {}\n", fmt::join(sizes, " "));

    std::mt19937_64 random(20);  // seeded: a failure replays
    std::vector<size_t> overlaps;
    for (int round = 0; round < 8; ++round) {
      Bytes32 target;
      for (auto& b : target) b = uint8_t(random());
      std::vector<Bytes32> ids;
      for (size_t i = 0; i < N; ++i) ids.push_back(net.id(i));
      std::sort(ids.begin(), ids.end(),
                [&](const Bytes32& a, const Bytes32& b) { return distance(a, target) < distance(b, target); });

      const size_t from = random() % N;
      auto result = co_await find(net.nodes[from].commands, target);
      EXPECT_TRUE(result.has_value());
      if (!result) continue;
      // The asking node answers nobody's query of its own, so the best the query can do is the
      // 20 closest of the others.
      std::vector<Bytes32> expected;
      for (const auto& id : ids)
        if (id != net.id(from) && expected.size() < 20) expected.push_back(id);
      EXPECT_FALSE(result->empty());
      if (result->empty()) continue;
      EXPECT_EQ(result->front().id, expected.front()) << "round " << round;
      std::set<Bytes32> found;
      for (const auto& reply : *result) found.insert(reply.id.value_or(Bytes32{}));
      const size_t overlap =
          std::count_if(expected.begin(), expected.end(), [&](const Bytes32& id) { return found.contains(id); });
      EXPECT_EQ(result->size(), 20u);
      // Tables list their nodes by bucket, not sorted by distance, and an answer is read only up
      // to its first node that is no longer closer: a far member of the set may be missed.
      EXPECT_GE(overlap, 16u) << "round " << round;
      overlaps.push_back(overlap);
      for (size_t i = 1; i < result->size(); ++i)
        EXPECT_LT(distance(*(*result)[i - 1].id, target), distance(*(*result)[i].id, target));
    }
    fmt::print("overlap with the 20 closest: {}\n", fmt::join(overlaps, " "));
    co_await tidewisp::testing::stop_testnet(net);
  }());
}

TEST(QueryNetwork, QueriesAgainstDeadNodesEndWithinTheirTimeOuts) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Bound ports of this machine where nobody answers.
    std::vector<io::DriftSocket> silent;
    NodeOptions options;
    options.host = "127.0.0.1";
    options.firewalled = false;
    options.ephemeral = false;
    for (int i = 0; i < 3; ++i) {
      silent.push_back(driftsock::native::socket::create());
      EXPECT_TRUE(driftsock::native::socket::bind(silent.back(), io::SocketAddr::v4(127, 0, 0, 1, 0), ex).has_value());
      options.bootstrap.push_back(fmt::format("127.0.0.1:{}", driftsock::native::socket::local_addr(silent.back())->port));
    }
    const auto start = clock->now();
    auto running = co_await node::start(std::move(options));
    EXPECT_TRUE(running.has_value());
    if (!running) co_return;
    const CommandSender commands = running->commands;

    // The bootstrap query ends once every contact has used up its four one-second tries.
    auto wait = [](Reply<SmallResult> reply) { return NodeCommand(cmd::WaitBootstrapped{std::move(reply)}); };
    EXPECT_TRUE((co_await ask<SmallResult>(commands, wait)).has_value());
    EXPECT_GE(clock->now() - start, 4s);
    EXPECT_LT(clock->now() - start, 5s);

    // A query seeded only with the dead contacts ends the same way, with nothing found.
    const auto before = clock->now();
    auto result = co_await find(commands, Bytes32{});
    EXPECT_TRUE(result.has_value() && result->empty());
    EXPECT_LT(clock->now() - before, 5s);

    // Ended by its session's cancel, a query answers ChannelClosed; dropped by a suspend, Suspended.
    auto [cancelled_tx, cancelled_rx] = rt::oneshot<QueryResult>();
    commands.send(cmd::FindQuery{.session = 77, .target = Bytes32{}, .reply = std::move(cancelled_tx)});
    commands.send(cmd::CancelOwner{77});
    auto cancelled = co_await cancelled_rx.recv();
    EXPECT_TRUE(cancelled.has_value() && !cancelled->has_value() &&
                cancelled->error().is<NodeError::ChannelClosed>());
    auto [dropped_tx, dropped_rx] = rt::oneshot<QueryResult>();
    commands.send(cmd::FindQuery{.session = std::nullopt, .target = Bytes32{}, .reply = std::move(dropped_tx)});
    auto [done_tx, done_rx] = rt::oneshot<std::monostate>();
    commands.send(cmd::Suspend{DoneSignal{std::move(done_tx)}});
    auto dropped = co_await dropped_rx.recv();
    EXPECT_TRUE(dropped.has_value() && !dropped->has_value() &&
                dropped->error().is<NodeError::Suspended>());
    // Suspended, the node refuses new queries at once.
    auto refused = co_await find(commands, Bytes32{});
    EXPECT_TRUE(!refused.has_value() && refused.error().is<NodeError::Suspended>());

    auto destroy = [](Reply<SmallResult> reply) { return NodeCommand(cmd::Destroy{std::move(reply)}); };
    co_await ask<SmallResult>(commands, destroy);
    co_await running->task.join();
    for (auto& s : silent) driftsock::native::socket::close(s);
  }());
}

}  // namespace
