// The request dispatcher over its two channels, with a stand-in for the node actor that answers
// the node-id query, and the node task that watches the node's loop and the dispatcher.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <asio/this_coro.hpp>

#include "diag/diag.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/peerdht/node.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/random.hpp"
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

// Takes the dispatcher's next question to the node, which must be for its id, and answers `id`.
asio::awaitable<void> give_id(rpc::CommandReceiver& node_commands, std::optional<Bytes32> id) {
  auto command = co_await node_commands.recv();
  if (!command || !std::holds_alternative<rpc::cmd::NodeId>(*command)) throw std::runtime_error("no id query");
  std::get<rpc::cmd::NodeId>(*command).reply.send(id);
}

// ANNOUNCE and UNANNOUNCE values signed over the id that a missing one would most likely stand in
// for (all zeros): served once the node gives that id, declined while it gives none or cannot be
// asked.
TEST(RequestDispatcher, AnnounceIsDeclinedWhenTheNodeGivesNoId) {
  run([&]() -> asio::awaitable<void> {
    Harness h;
    auto ex = co_await asio::this_coro::executor;
    auto task = meshquill_dht::spawn_unit::spawn_on(ex, pnode::serve_requests(std::move(*h.dispatcher)));
    std::array<uint8_t, 32> seed{};
    seed.fill(5);
    const KeyPair kp = KeyPair::from_seed(seed);
    const Bytes32 target = crypto::hash32(kp.public_key);
    const Bytes32 zeros{};
    auto signed_value = [&](uint64_t command) {
      AnnounceMessage m;
      m.peer = PeerRecord{kp.public_key, {}};
      const auto encoded = compact_encoding::encode_peer_record(*m.peer).value();
      const auto& ns = command == commands::ANNOUNCE ? crypto::lazy_ns_announce() : crypto::lazy_ns_unannounce();
      // The harness sends every request with the token of 32 zero bytes.
      m.signature = crypto::sign(kp, crypto::announce_signable(ns, target, zeros, Bytes32{}, encoded, {}));
      return compact_encoding::encode_announce(m).value();
    };
    struct Step {
      uint64_t command;
      std::optional<Bytes32> id;  // what the node gives
      Sent sent;
    };
    for (const Step step : {Step{commands::ANNOUNCE, std::nullopt, Sent::Error1Unanswered},
                            Step{commands::ANNOUNCE, zeros, Sent::Reply},
                            Step{commands::UNANNOUNCE, std::nullopt, Sent::Error1Unanswered},
                            Step{commands::UNANNOUNCE, zeros, Sent::Reply}}) {
      auto rx = h.send(step.command, target, signed_value(step.command));
      co_await give_id(h.node_commands, step.id);
      const Answer a = co_await answer_of(std::move(rx));
      EXPECT_EQ(a.sent, step.sent) << step.command << (step.id ? " with the id" : " without an id");
      EXPECT_EQ(a.error, step.sent == Sent::Reply ? 0u : 1u);
    }
    // The node has gone: it cannot be asked.
    h.node_commands = {};
    auto announce = h.send(commands::ANNOUNCE, target, signed_value(commands::ANNOUNCE));
    const Answer gone = co_await answer_of(std::move(announce));
    EXPECT_EQ(gone.sent, Sent::Error1Unanswered);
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

// A stand-in for the node's loop or its dispatcher: ends once `release` is let go, throwing when
// it `fails`, and reports on `ended` whether it was let go (true) or aborted (false).
asio::awaitable<void> stand_in(rt::OneshotReceiver<int> release, rt::OneshotSender<bool> ended, bool fails) {
  auto got = co_await release.recv();
  const bool let_go = got.has_value() || got.error() != rt::RecvError::Cancelled;
  ended.send(let_go);
  if (fails && let_go) throw std::runtime_error("loop failed");
}

// Draws the same low bit every time.
class FixedDraw final : public rt::Random {
 public:
  explicit FixedDraw(uint8_t bit) : bit_(bit) {}
  void fill(std::span<uint8_t> out) override {
    std::fill(out.begin(), out.end(), uint8_t{0});
    if (!out.empty()) out[0] = bit_;
  }

 private:
  uint8_t bit_;
};

// The node task ends with the first of the loop and the dispatcher to end: success when that one
// returned, "channel closed" when it failed. When both have ended by the time it looks, a draw
// picks which one counts. It lets the other task go on: that one still ends by itself, unaborted.
TEST(NodeTask, EndsWithTheFirstTaskToEndAndLetsTheOtherGo) {
  enum class First { Loop, Dispatcher, Both };
  struct Case {
    const char* name;
    First first;
    bool loop_fails;
    uint8_t draw;  // 0: the loop is looked at first, 1: the dispatcher
    bool ok;
  };
  for (const Case c : {Case{"loop ends", First::Loop, false, 0, true},
                       Case{"loop fails", First::Loop, true, 1, false},
                       Case{"dispatcher ends", First::Dispatcher, false, 0, true},
                       Case{"both, loop looked at first", First::Both, true, 0, false},
                       Case{"both, dispatcher looked at first", First::Both, true, 1, true}}) {
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [loop_tx, loop_rx] = rt::oneshot<int>();
      auto [disp_tx, disp_rx] = rt::oneshot<int>();
      auto [loop_end_tx, loop_end_rx] = rt::oneshot<bool>();
      auto [disp_end_tx, disp_end_rx] = rt::oneshot<bool>();
      auto loop = rt::spawn(ex, stand_in(std::move(loop_rx), std::move(loop_end_tx), c.loop_fails));
      auto dispatcher = rt::spawn(ex, stand_in(std::move(disp_rx), std::move(disp_end_tx), false));
      if (c.first == First::Both) {
        loop_tx = {};
        disp_tx = {};
        const auto loop_end = co_await loop_end_rx.recv();
        const auto disp_end = co_await disp_end_rx.recv();
        EXPECT_TRUE(loop_end == true && disp_end == true) << c.name;
      }
      FixedDraw random(c.draw);
      auto watcher = rt::spawn(ex, pnode::node_task(std::move(loop), std::move(dispatcher), random));
      if (c.first == First::Loop) loop_tx = {};
      if (c.first == First::Dispatcher) disp_tx = {};
      auto result = co_await watcher.join();
      CO_ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->has_value(), c.ok) << c.name;
      if (!c.ok) {
        EXPECT_EQ(result->error().message(), "channel closed") << c.name;
      }
      if (c.first == First::Both) co_return;
      // The other one is still running, and ends when let go, not aborted.
      auto& other_tx = c.first == First::Loop ? disp_tx : loop_tx;
      auto& other_end = c.first == First::Loop ? disp_end_rx : loop_end_rx;
      auto& first_end = c.first == First::Loop ? loop_end_rx : disp_end_rx;
      const auto first_ended = co_await first_end.recv();
      EXPECT_TRUE(first_ended == true) << c.name;
      EXPECT_FALSE(other_end.try_recv().has_value()) << c.name;
      other_tx = {};
      const auto other_ended = co_await other_end.recv();
      EXPECT_TRUE(other_ended == true) << c.name;
    });
  }
}

}  // namespace
