// The LAN dial on a loopback test network (a passive puncher that reflects the probes, a DHT node
// that answers them, a candidate that stays silent for its 2 s, one that answers just as its 2 s
// run out) and the race of a dial against a hole punch, whose sides here finish when and how each
// case says, on a test clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "meshquill-dht/peerdht/connect/lan.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/event_log.hpp"
#include "support/testnet.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace lan_dial_tests {

using namespace meshquill_dht;
using namespace meshquill_dht::peerdht;
using namespace std::chrono_literals;
using connect::lan::PunchResult;

// ---- the race, with sides that finish on cue ----

struct Side {
  rt::Duration at;
  bool success;  // the dial answers / the punch finds a path (else: nothing / "holepunch failed")
};

struct Seen {
  bool lan_dropped = false;
  bool punch_dropped = false;
};

// Built here, not brace-initialised inside a coroutine (a g++ 12 fault with string members).
PathAddress path_address(const std::string& host, uint16_t port) {
  PathAddress a;
  a.host = host;
  a.port = port;
  return a;
}

Ipv4Peer peer_at(const std::string& host, uint16_t port) {
  Ipv4Peer p;
  p.host = host;
  p.port = port;
  return p;
}

PunchOutcome outcome_from(const std::string& host) {
  PunchOutcome out;
  out.address = path_address(host, 1000);
  out.address_copy = out.address;
  return out;
}

asio::awaitable<std::optional<PunchOutcome>> fake_dial(Side side, std::shared_ptr<Seen> seen) {
  auto slept = co_await rt::sleep(side.at);
  if (!slept) {
    seen->lan_dropped = true;
    co_return std::nullopt;
  }
  if (!side.success) co_return std::nullopt;
  co_return outcome_from("10.0.0.5");
}

asio::awaitable<PunchResult> fake_punch(Side side, std::shared_ptr<Seen> seen) {
  auto slept = co_await rt::sleep(side.at);
  if (!slept) {
    seen->punch_dropped = true;
    co_return std::unexpected(PeerDhtError(PeerDhtError::HolepunchAborted{}));
  }
  if (!side.success) co_return std::unexpected(PeerDhtError(PeerDhtError::HolepunchFailed{}));
  co_return outcome_from("20.0.0.12");
}

TEST(LanPunchRace, TheDialIsLookedAtFirstAndAFailedPunchWaitsForIt) {
  struct Case {
    const char* name;
    Side lan;
    Side punch;
    const char* result;  // the winning host, or the error text
    rt::Duration ends;
    // Whether the side was cut short (none: two sides of the same turn, either way is right).
    std::optional<bool> lan_dropped;
    std::optional<bool> punch_dropped;
  };
  const auto either = std::nullopt;
  const std::vector<Case> cases = {
      {"the dial answers first", {1s, true}, {5s, true}, "10.0.0.5", 1s, false, true},
      {"the punch finds a path first", {5s, true}, {1s, true}, "20.0.0.12", 1s, true, false},
      {"both in the same turn: the dial", {2s, true}, {2s, true}, "10.0.0.5", 2s, false, either},
      {"a failure in the same turn: the dial", {2s, true}, {2s, false}, "10.0.0.5", 2s, false, either},
      {"a dial without an answer never shortens the punch", {1s, false}, {20s, true}, "20.0.0.12", 20s, false, false},
      {"a dial without an answer, then the punch's error", {1s, false}, {20s, false}, "holepunch failed", 20s, false,
       false},
      {"a failed punch, then the dial's answer", {6s, true}, {1s, false}, "10.0.0.5", 6s, false, false},
      {"a failed punch, then a dial without an answer", {6s, false}, {1s, false}, "holepunch failed", 6s, false, false},
      {"neither, in the same turn", {3s, false}, {3s, false}, "holepunch failed", 3s, false, false},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto seen = std::make_shared<Seen>();
      const rt::TimePoint start = clock->now();
      auto dial = fake_dial(c.lan, seen);
      auto punch = fake_punch(c.punch, seen);
      PunchResult got = co_await connect::lan::race(std::move(dial), std::move(punch));
      EXPECT_EQ(got ? got->address.host : got.error().message(), c.result) << c.name;
      EXPECT_EQ(clock->now() - start, c.ends) << c.name;
      // Both sides have ended when the race hands back its result.
      if (c.lan_dropped) {
        EXPECT_EQ(seen->lan_dropped, *c.lan_dropped) << c.name;
      }
      if (c.punch_dropped) {
        EXPECT_EQ(seen->punch_dropped, *c.punch_dropped) << c.name;
      }
    }());
  }
}

TEST(LanPunchRace, FirstAnswerTakesTheFirstSideWhenBothAnswerTogether) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    const auto answer_at = [](rt::Duration at, bool answers) -> asio::awaitable<bool> {
      auto slept = co_await rt::sleep(at);
      co_return slept.has_value() && answers;
    };
    using W = connect::lan::Winner;
    struct Case {
      rt::Duration first_at;
      bool first;
      rt::Duration second_at;
      bool second;
      W winner;
    };
    const std::vector<Case> cases = {
        {1s, true, 1s, true, W::First},      // together: the first
        {1s, false, 1s, true, W::Second},    // the first has nothing
        {2s, true, 1s, true, W::Second},     // the second is earlier
        {1s, false, 3s, false, W::Neither},  // neither, once the later one is done
    };
    for (const auto& c : cases) {
      const rt::TimePoint start = clock->now();
      auto first = answer_at(c.first_at, c.first);
      auto second = answer_at(c.second_at, c.second);
      const W got = co_await connect::lan::first_answer(std::move(first), std::move(second));
      EXPECT_EQ(got, c.winner);
      const rt::Duration took = clock->now() - start;
      const rt::Duration expected = c.winner == W::First    ? c.first_at
                                    : c.winner == W::Second ? c.second_at
                                                            : std::max(c.first_at, c.second_at);
      EXPECT_EQ(took, expected);
    }
  }());
}

// ---- the dial on a loopback network ----

PeerDhtHandle peer_handle(const tidewisp::testing::TestNet& net, size_t i) {
  return PeerDhtHandle{rpc::RpcHandle::of(net.nodes.at(i)), net.services.at(i).router, net.services.at(i).local};
}

holepuncher::BindArgs loopback(const asio::any_io_executor& ex) {
  return holepuncher::BindArgs{socket_pool::SocketPool{"127.0.0.1"}, driftsock::DriftRuntime(ex, driftsock::Settings{})};
}

connect::lan::LanDialContext dial_context(std::vector<Ipv4Peer> candidates) {
  connect::lan::LanDialContext ctx;
  ctx.candidates = std::move(candidates);
  ctx.remote_firewall = Firewall::Consistent;
  ctx.stream_id = 77;
  ctx.server_payload.firewall = 2;
  ctx.server_payload.drift = DriftInfo{};
  ctx.server_payload.drift->id = 9;
  return ctx;
}

class LanDialTest : public ::testing::Test {
 protected:
  tw_test::EventLog log{"meshquill_dht::peerdht::connect_lan=debug,meshquill::_events::holepunch=info"};
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};

  template <class F>
  void on_network(F body) {
    runtime.block_on([&]() -> asio::awaitable<void> {
      const tidewisp::testing::TestNetOptions options{.nodes = 3, .host = "127.0.0.1"};
      auto net = co_await tidewisp::testing::start_testnet(options);
      co_await body(net);
      co_await tidewisp::testing::stop_testnet(net);
    }());
  }

  // Moves the clock `step` at a time to `until` after `start`, running the queue in between.
  asio::awaitable<void> step_to(rt::TimePoint start, rt::Duration until, rt::Duration step = 1ms) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
      const rt::Duration gone = clock->now() - start;
      if (gone >= until) co_return;
      clock->advance(std::min(step, until - gone));
    }
  }
};

TEST_F(LanDialTest, AServerPuncherThatReflectsTheProbeAnswersThroughThePuncher) {
  on_network([&](tidewisp::testing::TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The server's side: a passive puncher, as a server keeps one while it waits for a client.
    holepuncher::EventChannel server_events = holepuncher::event_channel();
    auto server = co_await holepuncher::create(Firewall::Unknown, loopback(ex), server_events.tx, false);
    CO_ASSERT_TRUE(server.has_value());
    const driftsock::SocketAddr at = *driftsock::local_addr(server->sockets.front().socket);
    const Ipv4Peer candidate = peer_at("127.0.0.1", at.port);

    auto ctx = dial_context({candidate});
    auto found = co_await connect::lan::lan_dial(peer_handle(net, 0), std::move(ctx), loopback(ex));
    CO_ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->address, path_address("127.0.0.1", at.port));
    EXPECT_EQ(found->address_copy, found->address);
    EXPECT_EQ(found->stream_id, 77u);
    CO_ASSERT_TRUE(found->server_drift.has_value());
    EXPECT_EQ(found->server_drift->id, 9u);
    // The outcome holds the dial's punch socket open after its puncher has gone.
    CO_ASSERT_TRUE(found->socket.has_value());
    EXPECT_TRUE(driftsock::local_addr(*found->socket).has_value());
    EXPECT_EQ(log.lines_with("lan dial: probing candidates", fmt::format("[127.0.0.1:{}]", at.port)).size(), 1u);
    EXPECT_EQ(log.lines_with("lan dial: candidate answered", "puncher").size(), 1u);
    EXPECT_EQ(log.count("punch successful"), 1u);
    EXPECT_EQ(log.count("no candidate answered"), 0u);
    server->destroy();
  });
}

TEST_F(LanDialTest, ASilentCandidateCostsTwoSecondsThenANodeAnswersWithoutASocket) {
  on_network([&](tidewisp::testing::TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket silent(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const Ipv4Peer quiet = peer_at("127.0.0.1", silent.local_endpoint().port());
    const Ipv4Peer node = net.address(2);
    const rt::TimePoint start = clock->now();
    auto ctx = dial_context({quiet, node});
    auto dial = rt::spawn(ex, connect::lan::lan_dial(peer_handle(net, 0), std::move(ctx), loopback(ex)));
    co_await step_to(start, 1999ms);
    EXPECT_FALSE(dial.is_finished());
    EXPECT_EQ(log.count("candidate answered"), 0u);
    co_await step_to(start, 2000ms);
    // The node answers over loopback; the clock stands still meanwhile.
    auto found = co_await dial.join();
    CO_ASSERT_TRUE(found.has_value());
    CO_ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->address, path_address(node.host, node.port));
    EXPECT_FALSE((*found)->socket.has_value());
    EXPECT_EQ(log.lines_with("lan dial: candidate answered", "node", std::to_string(node.port)).size(), 1u);
    EXPECT_EQ(log.count("punch successful"), 1u);
    silent.close();
  });
}

// A candidate whose answer comes in the same turn as its 2 s deadline. The candidate, a plain
// socket here, stays silent until the clock is a millisecond short of the deadline and then
// reflects one probe to the puncher, a number of executor turns before or after the clock moves
// on: the sweep runs from answers that are in before the deadline to answers that come after it,
// and so across the deadline's own turn, where the probe takes the answer after its time-out
// has fired. What the probe took from the puncher is returned; an answer it did not take is still
// in the puncher's event channel; none is lost between the two.
TEST_F(LanDialTest, AnAnswerInTheDeadlinesTurnIsReturned) {
  on_network([&](tidewisp::testing::TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto loopback_at = [](uint16_t port) {
      return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    };
    int returned = 0;
    int left = 0;
    for (int turns = -12; turns <= 12; ++turns) {
      auto made = co_await lan_probe::make_prober(peer_handle(net, 0), Firewall::Consistent, loopback(ex));
      CO_ASSERT_TRUE(made.has_value());
      lan_probe::LanProber prober = std::move(*made);
      CO_ASSERT_FALSE(prober.puncher.sockets.empty());
      const auto puncher_at = driftsock::local_addr(prober.puncher.sockets.front().socket);
      CO_ASSERT_TRUE(puncher_at.has_value());
      asio::ip::udp::socket candidate(ex, loopback_at(0));
      const Ipv4Peer at = peer_at("127.0.0.1", candidate.local_endpoint().port());
      const rt::TimePoint start = clock->now();
      auto probing = rt::spawn(ex, connect::lan::probe_candidate(prober, at));
      co_await step_to(start, connect::lan::CANDIDATE_TIME - 1ms, 10ms);
      CO_ASSERT_FALSE(probing.is_finished());
      const auto reflect = [&] {
        const uint8_t probe[1] = {0};
        candidate.send_to(asio::buffer(probe), loopback_at(puncher_at->port));
      };
      if (turns < 0) reflect();
      for (int i = 0; i < std::abs(turns); ++i) co_await asio::post(ex, asio::use_awaitable);
      clock->advance(1ms);
      if (turns >= 0) reflect();
      auto answer = co_await probing.join();
      CO_ASSERT_TRUE(answer.has_value());
      // By now the puncher has passed on what it heard, unless the probe took it.
      for (int i = 0; i < 200; ++i) co_await asio::post(ex, asio::use_awaitable);
      const bool in_channel = prober.events.try_recv().has_value();
      EXPECT_NE(answer->has_value(), in_channel)
          << turns << " turns: " << (in_channel ? "an answer returned twice" : "an answer taken and lost");
      if (answer->has_value()) {
        ++returned;
        EXPECT_EQ((*answer)->addr.port, at.port) << turns;
        EXPECT_TRUE((*answer)->socket.has_value()) << turns;
      }
      left += in_channel;
    }
    // The sweep did cross the deadline.
    EXPECT_GT(returned, 0);
    EXPECT_GT(left, 0);
  });
}

TEST_F(LanDialTest, AnEmptyListMakesTheProberAndAnswersNothing) {
  on_network([&](tidewisp::testing::TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ctx = dial_context({});
    auto found = co_await connect::lan::lan_dial(peer_handle(net, 0), std::move(ctx), loopback(ex));
    EXPECT_FALSE(found.has_value());
    EXPECT_EQ(log.lines_with("lan dial: probing candidates", "[]").size(), 1u);
    EXPECT_EQ(log.count("lan dial: no candidate answered"), 1u);
    EXPECT_EQ(log.count("prober unavailable"), 0u);
    EXPECT_EQ(log.count("punch successful"), 0u);
  });
}

TEST_F(LanDialTest, ACandidateThatIsNotAnAddressCostsNoWaiting) {
  on_network([&](tidewisp::testing::TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const rt::TimePoint start = clock->now();
    const Ipv4Peer named = peer_at("localhost", 49737);
    auto ctx = dial_context({named});
    auto found = co_await connect::lan::lan_dial(peer_handle(net, 0), std::move(ctx), loopback(ex));
    EXPECT_FALSE(found.has_value());
    EXPECT_EQ(clock->now(), start);
    EXPECT_EQ(log.count("lan dial: no candidate answered"), 1u);
  });
}

}  // namespace lan_dial_tests
