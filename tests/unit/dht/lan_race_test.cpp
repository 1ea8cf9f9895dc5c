// The connector's race of the DHT leg against the LAN leg, with legs that report in the same turn
// (each on its own cue, the DHT leg's given first) and real secret streams on 127.0.0.1 as what
// they found: which report the race looks at first is drawn from the Dht's random source, and
// that decides the outcome wherever the rules let the first look end the race.

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "dht/connect.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "unit/dht/scripted_random.hpp"
#include "unit/dht/secret_pairs.hpp"

namespace {

namespace mq = meshquill_dht;
using dht::EstablishedConnection;
using dht::lan_race::DhtLegResult;

constexpr std::uint32_t DHT_STREAM = 1;  // details_id of what each leg found
constexpr std::uint32_t LAN_STREAM = 2;

// A leg's find, told apart by its details id.
EstablishedConnection found(mq::SecretStream stream, std::uint32_t leg) {
  return EstablishedConnection{.stream = std::move(stream), .drift = std::nullopt, .remote_public_key = {},
                               .details_id = leg, .details = {}, .path = std::nullopt, .lease = nullptr};
}

asio::awaitable<DhtLegResult> dht_leg_on_cue(rt::WatchReceiver<bool> cue, DhtLegResult result) {
  (void)co_await cue.changed();
  co_return std::move(result);
}

asio::awaitable<std::optional<EstablishedConnection>> lan_leg_on_cue(rt::WatchReceiver<bool> cue,
                                                                     std::optional<EstablishedConnection> found) {
  (void)co_await cue.changed();
  co_return std::move(found);
}

enum class DhtEnd { Stream, FinalError, Error };

TEST(LanRace, WhenBothLegsReportTogetherTheDrawnOneIsLookedAtFirst) {
  struct Case {
    const char* name;
    DhtEnd dht;
    bool lan_stream;
    std::uint32_t draw;  // 0: the DHT leg's report first, 1: the LAN leg's
    std::optional<std::uint32_t> stream;  // the leg whose stream comes out; none: the error below
    const char* error;
  };
  const char* firewall = "PEER_CONNECTION_FAILED: Could not connect to peer";
  const std::vector<Case> cases = {
      {"two streams, DHT drawn", DhtEnd::Stream, true, 0, DHT_STREAM, nullptr},
      {"two streams, LAN drawn", DhtEnd::Stream, true, 1, LAN_STREAM, nullptr},
      {"a final DHT error drawn before the LAN stream", DhtEnd::FinalError, true, 0, std::nullopt, firewall},
      {"the LAN stream drawn before a final DHT error", DhtEnd::FinalError, true, 1, LAN_STREAM, nullptr},
      // Here the order does not matter: a non-final error waits for the LAN leg, and a LAN leg
      // without a stream waits for the DHT leg.
      {"a DHT error drawn before the LAN stream", DhtEnd::Error, true, 0, LAN_STREAM, nullptr},
      {"the LAN stream drawn before a DHT error", DhtEnd::Error, true, 1, LAN_STREAM, nullptr},
      {"a DHT stream drawn before nothing on the LAN", DhtEnd::Stream, false, 0, DHT_STREAM, nullptr},
      {"nothing on the LAN drawn before a DHT stream", DhtEnd::Stream, false, 1, DHT_STREAM, nullptr},
  };
  for (const auto& c : cases) {
    // The checks in the task run on a worker thread, out of a scoped trace's reach: each names
    // its case.
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
    dht_test::ScriptedRandom random{c.draw};
    std::vector<driftsock::native::stream::SharedState> states;
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto pairs = co_await dht_test::two_secret_pairs(runtime);
      EXPECT_TRUE(pairs.has_value()) << "case: " << c.name;
      if (!pairs) co_return;
      states = pairs->states;

      DhtLegResult dht_result{std::unexpected(dht::coded_error_message(mq::PeerDhtError(mq::PeerDhtError::PeerNotFound{}))), false};
      if (c.dht == DhtEnd::Stream) {
        dht_result = DhtLegResult{found(std::move(pairs->first.a), DHT_STREAM), true};
      } else if (c.dht == DhtEnd::FinalError) {
        dht_result = DhtLegResult{std::unexpected(dht::coded_error_message(mq::PeerDhtError(mq::PeerDhtError::FirewallRejected{}))), true};
      }
      std::optional<EstablishedConnection> lan_found;
      if (c.lan_stream) lan_found.emplace(found(std::move(pairs->second.a), LAN_STREAM));

      dht::Dht d{std::make_shared<dht::DhtState>()};
      d.state->random = &random;
      auto [dht_go, dht_cue] = rt::watch_channel<bool>(false);
      auto [lan_go, lan_cue] = rt::watch_channel<bool>(false);
      auto dht_side = dht_leg_on_cue(std::move(dht_cue), std::move(dht_result));
      auto lan_side = lan_leg_on_cue(std::move(lan_cue), std::move(lan_found));
      auto ex = co_await asio::this_coro::executor;
      auto racing = rt::spawn(ex, dht::lan_race::race(d, std::move(dht_side), std::move(lan_side)));
      // Both legs end in this one turn; the race looks only after both have reported.
      dht_go.send(true);
      lan_go.send(true);
      auto joined = co_await racing.join();
      EXPECT_TRUE(joined.has_value()) << "case: " << c.name;
      if (!joined) co_return;
      auto& got = *joined;
      EXPECT_EQ(random.left(), 0u) << "case: " << c.name << ": one draw for the pair";
      if (c.stream) {
        EXPECT_TRUE(got.has_value()) << "case: " << c.name << ": " << got.error().message();
        if (got) {
          EXPECT_EQ(got->details_id, *c.stream) << "case: " << c.name;
        }
      } else {
        EXPECT_FALSE(got.has_value()) << "case: " << c.name;
        if (!got) {
          EXPECT_EQ(got.error().message(), c.error) << "case: " << c.name;
        }
      }
    }());
    EXPECT_TRUE(tw_test::settle(states));
  }
}

}  // namespace
