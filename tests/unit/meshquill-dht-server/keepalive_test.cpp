// The keepalive of a listening server: its schedule alone under a fake `now`, then the real task
// on a loopback test network whose clock the test moves, cycle by cycle.

#include <gtest/gtest.h>

#include <charconv>

#include "meshquill-dht/compact_encoding/announce_record.hpp"
#include "meshquill-dht/server/keepalive.hpp"
#include "unit/meshquill-dht-server/server_fixture.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace {

using namespace server_test;
namespace ka = meshquill_dht::server::keepalive;
using Verdict = ka::Schedule::Verdict;

const rt::TimePoint kT0 = rt::TimePoint{} + 1000h;

TEST(KeepaliveSchedule, FewRelaysBackOffThreeSixTwelveTwentyFourFortyEightThenSixty) {
  const std::vector<uint32_t> factors{1, 2, 4, 8, 16, 20, 20, 20};
  for (uint64_t c = 0; c < factors.size(); ++c) EXPECT_EQ(ka::backoff_factor(c), factors[c]) << c;

  // Two relays that always answer, and re-announces that keep bringing two: cycles every 3 s.
  ka::Schedule schedule(3s, 100, kT0);
  rt::TimePoint now = kT0;
  rt::TimePoint last = kT0;
  std::vector<int64_t> gaps;
  while (gaps.size() < 8) {
    now += 3s;
    const Verdict v = schedule.after_cycle(now, 2, 2);
    if (v == Verdict::Continue) continue;
    ASSERT_EQ(v, Verdict::TooFewRelays);
    gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(now - last).count());
    schedule.reannounced(v, 2, now);
    last = now;
  }
  EXPECT_EQ(gaps, (std::vector<int64_t>{3, 6, 12, 24, 48, 60, 60, 60}));
  EXPECT_EQ(schedule.counter(), 8u);

  // A re-announce that brings three resets the counter: the next wait is 3 s again.
  now += 60s;
  ASSERT_EQ(schedule.after_cycle(now, 2, 2), Verdict::TooFewRelays);
  schedule.reannounced(Verdict::TooFewRelays, 3, now);
  EXPECT_EQ(schedule.counter(), 0u);
  EXPECT_EQ(schedule.wait(), 3s);
}

TEST(KeepaliveSchedule, HealthyRelaysWaitAHundredCyclesAndASilentOneEndsThePeriod) {
  ka::Schedule schedule(3s, 100, kT0);
  rt::TimePoint now = kT0;
  for (int cycle = 1; cycle < 100; ++cycle) {
    now += 3s;
    // Five relays of which three answer is healthy: three are all the server needs.
    ASSERT_EQ(schedule.after_cycle(now, cycle % 2 ? 3 : 5, 5), Verdict::Continue) << cycle;
  }
  now += 3s;
  EXPECT_EQ(schedule.after_cycle(now, 3, 3), Verdict::PeriodOver);
  schedule.reannounced(Verdict::PeriodOver, 3, now);
  EXPECT_EQ(schedule.cycle(), 0u);

  // Silent relays end a period at once, whatever the counter was: back to 0.
  for (int i = 0; i < 3; ++i) {
    now += schedule.wait();
    ASSERT_EQ(schedule.after_cycle(now, 0, 0), Verdict::TooFewRelays);
    schedule.reannounced(Verdict::TooFewRelays, 1, now);
  }
  EXPECT_EQ(schedule.counter(), 3u);
  now += 3s;
  EXPECT_EQ(schedule.after_cycle(now, 2, 3), Verdict::SilentRelays);
  schedule.reannounced(Verdict::SilentRelays, 1, now);
  EXPECT_EQ(schedule.counter(), 0u);
  // One relay of one that does not answer is silent as well.
  now += 3s;
  EXPECT_EQ(schedule.after_cycle(now, 0, 1), Verdict::SilentRelays);
}

TEST(KeepaliveSchedule, TwoRelaysAtCounterTwoWaitTwelveSecondsFromThePeriodStart) {
  ka::Schedule schedule(3s, 100, kT0);
  rt::TimePoint now = kT0;
  for (int i = 0; i < 2; ++i) {
    now += 3s;
    schedule.reannounced(Verdict::TooFewRelays, 2, now);
  }
  ASSERT_EQ(schedule.wait(), 12s);
  const rt::TimePoint start = now;
  // Cycles end a little after their 3 s sleeps: the first one past 12 s re-announces.
  for (auto at : {3100ms, 6200ms, 9300ms}) EXPECT_EQ(schedule.after_cycle(start + at, 2, 2), Verdict::Continue);
  EXPECT_EQ(schedule.after_cycle(start + 12400ms, 2, 2), Verdict::TooFewRelays);
}

TEST(KeepaliveSchedule, DroppedRelaysAreThoseWhoseAddressLeftTheList) {
  const HolepunchRelay a{{"10.0.0.1", 49737}, {"1.2.3.4", 1}};
  const HolepunchRelay b{{"10.0.0.2", 49737}, {"1.2.3.4", 1}};
  const HolepunchRelay b_moved{{"10.0.0.2", 49738}, {"1.2.3.4", 1}};
  const HolepunchRelay a_seen_elsewhere{{"10.0.0.1", 49737}, {"5.6.7.8", 9}};
  struct Case {
    std::vector<HolepunchRelay> old, fresh;
    std::vector<Ipv4Peer> dropped;
  };
  const std::vector<Case> cases{
      {{a, b}, {b, a}, {}},
      {{a}, {a_seen_elsewhere}, {}},  // only the relay's own address counts
      {{a, b}, {a, b_moved}, {b.relay_address}},
      {{a, b}, {}, {a.relay_address, b.relay_address}},
      {{}, {a}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ka::dropped_relays(c.old, c.fresh), c.dropped);
}

// The relay count of the last re-announce, or `initial` before the first.
size_t relays_now(Lines& lines, size_t initial) {
  auto done = lines.matching("server: re-announce relays=");
  if (done.empty()) return initial;
  const std::string& l = done.back();
  const size_t at = l.find("relays=") + 7;
  size_t n = 0;
  std::from_chars(l.data() + at, l.data() + l.size(), n);
  return n;
}

size_t reannounce_calls(Lines& lines) {
  return lines.count("server: re-announce relays=") + lines.count("server: re-announce failed");
}

// One keepalive cycle: the clock moves 3 s, the cycle's pings come back, and a re-announce that
// the cycle calls for finishes before the next step.
asio::awaitable<void> one_cycle(Fixture& f, size_t initial_relays) {
  const size_t pings = f.lines->count("server: relay ping");
  const size_t early = f.lines->count("early re-announce");
  const size_t announced = reannounce_calls(*f.lines);
  const size_t relays = relays_now(*f.lines, initial_relays);
  f.clock->advance(3s);
  co_await until([&] { return f.lines->count("server: relay ping") >= pings + relays; });
  co_await until([] { return false; }, 3000);  // the verdict
  if (f.lines->count("early re-announce") > early || reannounce_calls(*f.lines) > announced) {
    co_await until([&] { return reannounce_calls(*f.lines) > announced; });
    co_await until([] { return false; }, 3000);  // the new relays reach the actor, the next sleep starts
  }
}

std::vector<int64_t> gaps_in_seconds(const std::vector<rt::TimePoint>& times, rt::TimePoint from) {
  std::vector<int64_t> out;
  for (auto t : times) {
    out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - from).count());
    from = t;
  }
  return out;
}

TEST(KeepaliveNetwork, AServerWithFewRelaysReannouncesAfterThreeSixTwelveTwentyFourFortyEightSixtySeconds) {
  Fixture f;
  f.run(
      [&](TestNet& net) -> asio::awaitable<void> {
        const rt::TimePoint listening = f.clock->now();
        Server s = co_await listening_server(net, 1);
        CO_ASSERT_FALSE(s.relays.empty());
        CO_ASSERT_TRUE(s.relays.size() < 3);
        for (int cycle = 0; cycle < 60; ++cycle) co_await one_cycle(f, s.relays.size());
        const auto times = f.lines->times("server: too few relays, early re-announce");
        EXPECT_EQ(gaps_in_seconds(times, listening), (std::vector<int64_t>{3, 6, 12, 24, 48, 60}));
        EXPECT_EQ(f.lines->count("server: re-announce relays="), 6u);
        EXPECT_EQ(f.lines->count("server: early re-announce"), 0u);
      },
      2);
}

TEST(KeepaliveNetwork, AHealthyServerReannouncesOnceEveryHundredCycles) {
  Fixture f;
  f.run([&](TestNet& net) -> asio::awaitable<void> {
    Server s = co_await listening_server(net, 1);
    CO_ASSERT_EQ(s.relays.size(), 3u);
    for (int cycle = 0; cycle < 99; ++cycle) co_await one_cycle(f, 3);
    EXPECT_EQ(f.lines->count("server: relay ping", "ok=true"), 99u * 3);
    EXPECT_EQ(reannounce_calls(*f.lines), 0u);
    co_await one_cycle(f, 3);
    EXPECT_EQ(f.lines->count("server: re-announce relays=3"), 1u);
    EXPECT_EQ(f.lines->count("early re-announce"), 0u);
    // Same relays as before: nothing to withdraw, the actor holds the new list.
    auto held = co_await server::handle::current_relays(s.shared->commands);
    EXPECT_EQ(held.size(), 3u);
  });
}

// Moves the clock in half-second steps until `done` holds; false after `limit` of test time.
template <class P>
asio::awaitable<bool> advance_until(Fixture& f, P done, rt::Duration limit = 120s) {
  for (rt::Duration waited{}; waited < limit; waited += 500ms) {
    if (co_await until(done, 3000)) co_return true;
    f.clock->advance(500ms);
  }
  co_return done();
}

TEST(KeepaliveNetwork, WhenTheNodesHoldingTheAnnouncementStopTheServerAnnouncesAgainAndIsFound) {
  Fixture f;
  f.run(
      [&](TestNet& net) -> asio::awaitable<void> {
        const size_t server_node = 1;
        Server s = co_await listening_server(net, server_node);
        CO_ASSERT_FALSE(s.relays.empty());
        std::vector<Ipv4Peer> stopped;
        for (const auto& r : s.relays) {
          for (size_t i = 0; i < net.nodes.size(); ++i) {
            if (i != server_node && net.address(i) == r.relay_address) {
              co_await tidewisp::testing::stop_node(net, i);
              stopped.push_back(r.relay_address);
            }
          }
        }
        CO_ASSERT_FALSE(stopped.empty());

        {
          auto awaited_ = co_await advance_until(f, [&] { return f.lines->count("server: re-announce relays=") > 0; });
          CO_ASSERT_TRUE(awaited_);
        }
        EXPECT_EQ(f.lines->count("server: early re-announce"), 1u);
        EXPECT_GE(f.lines->count("server: relay ping", "ok=false"), stopped.size());
        auto held = co_await server::handle::current_relays(s.shared->commands);
        CO_ASSERT_FALSE(held.empty());
        for (const auto& r : held)
          for (const auto& gone : stopped) EXPECT_FALSE(r.relay_address == gone);

        // A LOOKUP from a node that still runs finds the server's key again.
        size_t asker = 0;
        while (asker == server_node || (asker < net.stopped.size() && net.stopped[asker])) ++asker;
        auto ex = co_await asio::this_coro::executor;
        auto query = rt::spawn(ex, rpc::handle::query_all(rpc::RpcHandle::of(net.nodes.at(asker)), std::nullopt,
                                                          std::nullopt, s.target, commands::LOOKUP, false));
        {
          auto awaited_ = co_await advance_until(f, [&] { return query.is_finished(); });
          CO_ASSERT_TRUE(awaited_);
        }
        auto replies = co_await query.join();
        CO_ASSERT_TRUE(replies && *replies);
        bool found = false;
        for (const auto& reply : **replies) {
          if (!reply.value) continue;
          auto decoded = compact_encoding::decode_lookup_reply(*reply.value);
          if (!decoded) continue;
          for (const auto& peer : decoded->peers) found = found || peer.public_key == s.key.public_key;
        }
        EXPECT_TRUE(found);
      },
      10);
}

TEST(KeepaliveNetwork, TheKeepaliveEndsWhenTheServerCloses) {
  Fixture f;
  f.run([&](TestNet& net) -> asio::awaitable<void> {
    Server s = co_await listening_server(net, 1);
    co_await one_cycle(f, s.relays.size());
    const size_t pings = f.lines->count("server: relay ping");
    EXPECT_EQ(pings, s.relays.size());
    // Everything released in the actor, the way a close ends: the next cycle finds no relay list
    // and the task ends instead of announcing a closed server.
    s.shared->commands.send(server::CloseAll{});
    for (int i = 0; i < 30; ++i) co_await one_cycle(f, 0);
    EXPECT_EQ(f.lines->count("server: relay ping"), pings);
    EXPECT_EQ(reannounce_calls(*f.lines), 0u);
    {
      std::lock_guard lk(s.shared->keepalive_mutex);
      CO_ASSERT_TRUE(s.shared->keepalive.has_value());
      EXPECT_TRUE(s.shared->keepalive->is_finished());
    }
  });
}

}  // namespace
