// The request dispatcher over its two channels, with a stand-in for the node actor that answers
// the node-id query, and the node task that watches the node's loop and the dispatcher.

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "diag/diag.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/peerdht/node.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/runtime.hpp"
#include "unit/meshquill-dht-rpc/io_fixture.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace {

using namespace meshquill_dht;
using namespace std::chrono_literals;
namespace pnode = meshquill_dht::peerdht::node;
using persistent::StoreStats;

// The dispatcher's own events among those captured.
std::vector<std::string> dispatcher_events(const rpc_test::DiagCapture& capture) {
  std::vector<std::string> out;
  for (const auto& l : capture.lines)
    if (l.find("meshquill_dht::peerdht::node") != std::string::npos) out.push_back(l);
  return out;
}

// What the requester is sent for one request.
enum class Sent { Error1Unanswered, Nothing, Reply };
struct Answer {
  Sent sent = Sent::Nothing;
  uint64_t error = 0;
  std::optional<std::vector<uint8_t>> value;
};

struct Harness {
  rt::UnboundedSender<rpc::IncomingRequest> requests;
  rt::UnboundedSender<pnode::StatsQuery> stats;
  rpc::CommandReceiver node_commands;  // what the dispatcher asks of the node
  std::optional<pnode::Dispatcher> dispatcher;

  Harness() {
    auto [rq_tx, rq_rx] = rt::unbounded_channel<rpc::IncomingRequest>();
    auto [st_tx, st_rx] = rt::unbounded_channel<pnode::StatsQuery>();
    auto [cmd_tx, cmd_rx] = rt::unbounded_channel<rpc::NodeCommand>();
    auto [net_tx, net_rx] = rt::watch_channel<rpc::NetworkState>(rpc::NetworkState{});
    requests = std::move(rq_tx);
    stats = std::move(st_tx);
    node_commands = std::move(cmd_rx);
    rpc::RpcHandle node{.session = std::nullopt,
                        .commands = std::move(cmd_tx),
                        .table = std::make_shared<SharedRoutingTable>(Bytes32{}),
                        .suspended = std::make_shared<std::atomic<bool>>(false),
                        .network = std::move(net_rx)};
    dispatcher.emplace(pnode::Dispatcher{.node = std::move(node),
                                         .router = std::make_shared<peerdht::Router>(),
                                         .routers = {},
                                         .requests = std::move(rq_rx),
                                         .stats = std::move(st_rx),
                                         .limits = {}});
  }

  rt::OneshotReceiver<rpc::HandlerAnswer> send(uint64_t command, std::optional<Bytes32> target = std::nullopt,
                                               std::optional<std::vector<uint8_t>> value = std::nullopt) {
    auto [tx, rx] = rt::oneshot<rpc::HandlerAnswer>();
    rpc::IncomingRequest r;
    r.request.command = command;
    r.request.target = target;
    r.request.token = Bytes32{};
    r.request.value = std::move(value);
    r.from = Ipv4Peer{"10.0.0.7", 1234};
    r.responder = rpc::RequestResponder(std::move(tx));
    requests.send(std::move(r));
    return std::move(rx);
  }
};

asio::awaitable<Answer> answer_of(rt::OneshotReceiver<rpc::HandlerAnswer> rx) {
  auto got = co_await rx.recv();
  if (!got) co_return Answer{Sent::Error1Unanswered, 1, std::nullopt};
  if (!*got) co_return Answer{};
  co_return Answer{Sent::Reply, (*got)->error, std::move((*got)->value)};
}

template <class F>
void run(F body) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on(body());
}

TEST(RequestDispatcher, AnswersEachCommandAsItsTableSays) {
  rpc_test::DiagCapture capture;
  run([&]() -> asio::awaitable<void> {
    Harness h;
    auto ex = co_await asio::this_coro::executor;
    auto task = meshquill_dht::spawn_unit::spawn_on(ex, pnode::serve_requests(std::move(*h.dispatcher)));
    const std::vector<uint8_t> data{'a', 'b'};
    struct Case {
      const char* name;
      uint64_t command;
      std::optional<Bytes32> target;
      std::optional<std::vector<uint8_t>> value;
      Sent sent;
      uint64_t error;
    };
    const std::vector<Case> cases{
        {"unknown command", 11, std::nullopt, std::nullopt, Sent::Reply, 1},
        {"far unknown command", 1ull << 40, std::nullopt, std::nullopt, Sent::Reply, 1},
        {"plugin", commands::PLUGIN, std::nullopt, std::nullopt, Sent::Nothing, 0},
        {"find peer without target", commands::FIND_PEER, std::nullopt, std::nullopt, Sent::Error1Unanswered, 1},
        {"find peer", commands::FIND_PEER, Bytes32{}, std::nullopt, Sent::Reply, 0},
        {"immutable put", commands::IMMUTABLE_PUT, crypto::hash32(data), data, Sent::Reply, 0},
        {"handshake without a router", commands::PEER_HANDSHAKE, Bytes32{}, std::nullopt, Sent::Error1Unanswered, 1},
    };
    for (const auto& c : cases) {
      auto rx = h.send(c.command, c.target, c.value);
      const Answer a = co_await answer_of(std::move(rx));
      EXPECT_EQ(a.sent, c.sent) << c.name;
      EXPECT_EQ(a.error, c.error) << c.name;
      EXPECT_EQ(a.value, std::nullopt) << c.name;
    }
    h.requests = {};
    co_await task.join();
  });
  // One event per request, before it is handled; the unknown command names its id.
  const auto events = dispatcher_events(capture);
  ASSERT_EQ(events.size(), 7u);
  EXPECT_NE(events[0].find("request: unknown command"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("cmd=11"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("10.0.0.7:1234"), std::string::npos) << events[0];
  EXPECT_NE(events[2].find("request: PLUGIN"), std::string::npos) << events[2];
  EXPECT_NE(events[3].find("request: FIND_PEER"), std::string::npos) << events[3];
  EXPECT_NE(events[6].find("request: PEER_HANDSHAKE"), std::string::npos) << events[6];
}

TEST(RequestDispatcher, StatisticsComeFirstAndStartAtZero) {
  run([&]() -> asio::awaitable<void> {
    Harness h;
    const std::vector<uint8_t> data{'a', 'b'};
    // Both wait before the dispatcher starts: the query is answered before the put.
    auto put = h.send(commands::IMMUTABLE_PUT, crypto::hash32(data), data);
    auto [tx, rx] = rt::oneshot<StoreStats>();
    h.stats.send(std::move(tx));
    auto ex = co_await asio::this_coro::executor;
    auto task = meshquill_dht::spawn_unit::spawn_on(ex, pnode::serve_requests(std::move(*h.dispatcher)));
    auto first = co_await rx.recv();
    EXPECT_EQ(first.value(), StoreStats{});
    co_await answer_of(std::move(put));
    auto after = co_await pnode::query_stats(h.stats);
    EXPECT_EQ(after.value(), (StoreStats{.records = 0, .targets = 0, .mutables = 0, .immutables = 1, .servers = 0}));
    h.requests = {};
    co_await task.join();
    const auto gone = co_await pnode::query_stats(h.stats);
    EXPECT_FALSE(gone.has_value());
  });
}

TEST(RequestDispatcher, RequestsAreServedAfterTheStatisticsChannelCloses) {
  run([&]() -> asio::awaitable<void> {
    Harness h;
    auto ex = co_await asio::this_coro::executor;
    auto task = meshquill_dht::spawn_unit::spawn_on(ex, pnode::serve_requests(std::move(*h.dispatcher)));
    h.stats = {};
    for (int i = 0; i < 3; ++i) {
      auto rx = h.send(commands::LOOKUP, Bytes32{});
      const Answer a = co_await answer_of(std::move(rx));
      EXPECT_EQ(a.sent, Sent::Reply);
    }
    h.requests = {};
    co_await task.join();
  });
}

TEST(RequestDispatcher, AnnounceIsDeclinedWhenTheNodeGivesNoId) {
  run([&]() -> asio::awaitable<void> {
    Harness h;
    auto ex = co_await asio::this_coro::executor;
    auto task = meshquill_dht::spawn_unit::spawn_on(ex, pnode::serve_requests(std::move(*h.dispatcher)));
    // The node answers the id query with none, then goes away.
    const std::vector<uint8_t> value{0};
    auto announce = h.send(commands::ANNOUNCE, Bytes32{}, value);
    auto command = co_await h.node_commands.recv();
    CO_ASSERT_TRUE(command.has_value());
    std::get<rpc::cmd::NodeId>(*command).reply.send(std::nullopt);
    const Answer first = co_await answer_of(std::move(announce));
    EXPECT_EQ(first.sent, Sent::Error1Unanswered);
    h.node_commands = {};
    auto unannounce = h.send(commands::UNANNOUNCE, Bytes32{}, value);
    const Answer second = co_await answer_of(std::move(unannounce));
    EXPECT_EQ(second.sent, Sent::Error1Unanswered);
    h.requests = {};
    co_await task.join();
  });
}

TEST(RequestDispatcher, StoredValuesAgeOnTheRuntimesClock) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    Harness h;
    auto ex = co_await asio::this_coro::executor;
    auto task = meshquill_dht::spawn_unit::spawn_on(ex, pnode::serve_requests(std::move(*h.dispatcher)));
    const std::vector<uint8_t> data{'a', 'g', 'e'};
    const Bytes32 target = crypto::hash32(data);
    auto put = h.send(commands::IMMUTABLE_PUT, target, data);
    co_await answer_of(std::move(put));
    struct Step {
      std::chrono::seconds advance;
      bool served;
    };
    for (const Step step : {Step{1199s, true}, Step{1s, false}}) {
      clock->advance(step.advance);
      auto get = h.send(commands::IMMUTABLE_GET, target);
      const Answer a = co_await answer_of(std::move(get));
      EXPECT_EQ(a.value.has_value(), step.served) << step.advance.count();
    }
    h.requests = {};
    co_await task.join();
  }());
}

// --- node task ---

asio::awaitable<void> ends_when_released(rt::OneshotReceiver<int> rx) { co_await rx.recv(); }
asio::awaitable<void> fails_when_released(rt::OneshotReceiver<int> rx) {
  co_await rx.recv();
  throw std::runtime_error("loop failed");
}

TEST(NodeTask, EndsWithTheFirstTaskToEnd) {
  struct Case {
    const char* name;
    bool loop_first;
    bool loop_fails;
    bool ok;
  };
  for (const Case c : {Case{"loop ends", true, false, true}, Case{"loop fails", true, true, false},
                       Case{"dispatcher ends", false, false, true}}) {
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [loop_tx, loop_rx] = rt::oneshot<int>();
      auto [disp_tx, disp_rx] = rt::oneshot<int>();
      auto loop = rt::spawn(ex, c.loop_fails ? fails_when_released(std::move(loop_rx)) : ends_when_released(std::move(loop_rx)));
      auto dispatcher = rt::spawn(ex, ends_when_released(std::move(disp_rx)));
      rt::SeededRandom random(3);
      auto watcher = rt::spawn(ex, pnode::node_task(std::move(loop), std::move(dispatcher), random));
      if (c.loop_first) loop_tx = {};
      else disp_tx = {};
      auto result = co_await watcher.join();
      CO_ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->has_value(), c.ok) << c.name;
      if (!c.ok) {
        EXPECT_EQ(result->error().message(), "channel closed") << c.name;
      }
      // The other task was let go, not aborted: it still ends by itself.
      loop_tx = {};
      disp_tx = {};
    });
  }
}

}  // namespace
