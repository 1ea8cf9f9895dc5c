// Events that are ready at one wake-up are served from a point drawn at random: the helper
// itself, two reports queued together (the LAN race's legs), and a probe run whose deadline
// falls on a burst time. And a probe run that gets its answer from a real responder.

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "dht/check_order.hpp"
#include "dht/prober.hpp"
#include "lan/responder.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "support/event_log.hpp"
#include "unit/dht/scripted_random.hpp"

namespace {

using dht_test::ScriptedRandom;

// The same bytes for every draw: the same start point at every wake-up.
class SameDrawRandom final : public rt::Random {
 public:
  explicit SameDrawRandom(std::uint8_t b) : b_(b) {}
  void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), b_); }

 private:
  std::uint8_t b_;
};

TEST(CheckOrder, TheFirstReadyEventFromTheDrawnStart) {
  struct Case {
    std::initializer_list<bool> ready;
    std::uint32_t draw;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {{true, true}, 0, 0},           {{true, true}, 1, 1},             // a tie follows the draw
      {{true, true, true}, 2, 2},     {{false, true, true}, 0, 1},      // not ready: the next one
      {{true, false, false}, 1, 0},   {{true, false, true}, 2, 2},      // the order wraps round
      {{false, false, false}, 1, {}}, {{false, true}, 0, 1},
  };
  for (const auto& c : cases) {
    ScriptedRandom random{c.draw};
    EXPECT_EQ(dht::first_ready(c.ready, random), c.want) << "draw " << c.draw;
    EXPECT_EQ(random.left(), 0u);
  }
}

// Two reports that are queued together come out in the drawn order; one alone draws nothing.
TEST(CheckOrder, TwoQueuedReportsAreServedInTheDrawnOrder) {
  rt::Runtime runtime;
  runtime.block_on([&]() -> asio::awaitable<void> {
    for (std::uint32_t draw : {0u, 1u}) {
      auto [tx, rx] = rt::unbounded_channel<int>();
      tx.send(1);
      tx.send(2);
      ScriptedRandom random{draw, 1};
      std::optional<int> held;
      auto first = co_await dht::recv_in_drawn_order(rx, held, random);
      auto second = co_await dht::recv_in_drawn_order(rx, held, random);
      EXPECT_EQ(first.value_or(0), draw == 0 ? 1 : 2);
      EXPECT_EQ(second.value_or(0), draw == 0 ? 2 : 1);
      EXPECT_EQ(random.left(), 1u);  // one draw for the pair
      tx.send(3);
      auto alone = co_await dht::recv_in_drawn_order(rx, held, random);
      EXPECT_EQ(alone.value_or(0), 3);
      EXPECT_EQ(random.left(), 1u);
    }
  }());
}

// The deadline falls on the third burst's time. Started at the deadline (or at the datagram,
// which is not ready, and so on to the deadline) the run ends after two bursts; started at the
// burst, the third burst goes out first.
TEST(CheckOrder, AProbeRunsDeadlineAndBurstDueTogetherFollowTheDraw) {
  struct Case {
    std::uint8_t byte;  // below(3) gives 0, 1 and 2 for these bytes
    std::size_t bursts;
  };
  for (const Case c : {Case{0, 2}, Case{1, 3}, Case{2, 2}}) {
    tw_test::EventLog events("pondrake_lan::prober=debug");
    auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
    SameDrawRandom random(c.byte);
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto config = lan::LanDiscoveryConfig::defaults();
      config.port = 1;  // nothing answers
      config.deadline = std::chrono::milliseconds(750);
      auto found = co_await dht::prober::probe(config, lan::Digest{}, {}, random);
      EXPECT_FALSE(found.has_value());
    }());
    const std::string want = "lan: no reply within 750ms after " + std::to_string(c.bursts) + " requests on 0 interfaces";
    EXPECT_EQ(events.count(want), 1u) << "byte " << int(c.byte);
  }
}

// The probe goes to a responder on this machine (sent to its unicast address in place of the
// group), which answers for the served key; the run returns the responder's source address with
// the port from the answer, before its deadline and without the clock moving.
TEST(Prober, ReturnsTheAddressOfTheFirstValidAnswer) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto config = lan::LanDiscoveryConfig::defaults();
    config.port = 0;
    config.interfaces = std::make_shared<const lan::InterfaceLister>([] { return std::vector<lan::Ipv4Octets>{}; });
    auto responder = lan::responder::start(ex, config);
    EXPECT_TRUE(responder.has_value());
    if (!responder) co_return;
    const std::array<std::uint8_t, 32> key{7};
    lan::responder::serve(*responder, lan::key_digest(key), 40001);
    config.group = {127, 0, 0, 1};
    config.port = responder->port;
    const auto t0 = clock->now();
    const std::vector<lan::Ipv4Octets> loopback{lan::Ipv4Octets{127, 0, 0, 1}};
    auto found = co_await dht::prober::probe(config, lan::key_digest(key), loopback);
    EXPECT_EQ(found, (std::optional<dht::SocketAddrV4>(dht::SocketAddrV4{{127, 0, 0, 1}, 40001})));
    EXPECT_EQ(clock->now(), t0);
    co_await responder->stop();
  }());
}

}  // namespace
