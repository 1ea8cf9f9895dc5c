#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "events.hpp"
#include "meshquill-dht/holepuncher/holepuncher.hpp"
#include "meshquill-dht/holepuncher/recv_adapter.hpp"
#include "meshquill-dht/holepuncher/sampling.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/run_until.hpp"
#include "support/watchdog.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace meshquill_dht::holepuncher {
namespace {

using namespace std::chrono_literals;
using nat_sampler::NatSample;

NatSample sample(const char* host, uint16_t port, uint16_t reporter) {
  return NatSample{Ipv4Peer{host, port}, Ipv4Peer{"9.9.9.9", reporter}};
}

// Lets go of a channel end.
template <class S>
void drop(S& s) {
  S gone = std::move(s);
}

// A puncher without sockets, as far as its own state goes.
Holepuncher bare(bool initiator, EventSender events) {
  Holepuncher p;
  p.is_initiator = initiator;
  p.event_sender = std::move(events);
  p.connected = std::make_shared<std::atomic<bool>>(false);
  return p;
}

size_t aborted_events(EventReceiver& rx) {
  size_t n = 0;
  while (auto e = rx.try_recv()) n += std::holds_alternative<Aborted>(*e);
  return n;
}

class PuncherTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
};

TEST(Puncher, AbortSendsAbortedOnceAndNothingAfterConnected) {
  auto [tx, rx] = event_channel();
  {
    Holepuncher p = bare(true, tx);
    p.punching = true;
    p.abort();
    p.abort();
    EXPECT_TRUE(p.destroyed);
    EXPECT_FALSE(p.punching);
    EXPECT_TRUE(p.nat.closed);
    EXPECT_TRUE(p.nat.settled());
  }
  EXPECT_EQ(aborted_events(rx), 1u);

  {
    Holepuncher p = bare(true, tx);
    p.connected->store(true);
    p.abort();
    EXPECT_TRUE(p.destroyed);
  }
  EXPECT_EQ(aborted_events(rx), 0u);

  // Dropping a puncher, initiator or not, never reports Aborted.
  { Holepuncher server = bare(false, tx); }
  { Holepuncher client = bare(true, tx); }
  EXPECT_EQ(aborted_events(rx), 0u);
}

TEST(Puncher, UpdateRemoteKeepsVerifiedHosts) {
  auto [tx, rx] = event_channel();
  Holepuncher p = bare(true, tx);
  p.update_remote(true, Firewall::Consistent, {{"1.1.1.1", 1}, {"2.2.2.2", 2}}, std::string("2.2.2.2"));
  EXPECT_EQ(p.remote_addresses,
            (std::vector<RemoteAddress>{{"1.1.1.1", 1, false}, {"2.2.2.2", 2, true}}));
  EXPECT_TRUE(p.remote_punching);
  EXPECT_EQ(p.remote_firewall, Firewall::Consistent);
  // A verified host matching none of the new addresses: the old verified host stays verified,
  // on any port; the list is replaced, not merged.
  p.update_remote(false, Firewall::Random, {{"2.2.2.2", 9}, {"3.3.3.3", 3}}, std::string("4.4.4.4"));
  EXPECT_EQ(p.remote_addresses,
            (std::vector<RemoteAddress>{{"2.2.2.2", 9, true}, {"3.3.3.3", 3, false}}));
  EXPECT_FALSE(p.remote_punching);
  EXPECT_EQ(p.remote_firewall, Firewall::Random);
}

TEST(Puncher, DrainSamplesTakesWhatIsQueuedAndSettlesOnTheEnd) {
  auto [tx, rx] = event_channel();
  Holepuncher p = bare(false, tx);
  p.drain_samples();  // nothing installed: nothing happens
  auto [stx, srx] = rt::unbounded_channel<NatSample>();
  p.samples = std::move(srx);
  stx.send(sample("5.5.5.5", 7, 1));
  stx.send(sample("5.5.5.5", 7, 2));
  p.drain_samples();
  EXPECT_EQ(p.nat.sampled, 2u);
  EXPECT_TRUE(p.samples.has_value());
  EXPECT_FALSE(p.nat.settled());
  drop(stx);
  p.drain_samples();
  EXPECT_FALSE(p.samples.has_value());
  EXPECT_TRUE(p.nat.settled());
  p.drain_samples();
  EXPECT_EQ(p.nat.sampled, 2u);
}

TEST_F(PuncherTest, AnalyzeVerdicts) {
  struct Case {
    std::vector<NatSample> samples;
    Firewall remote;
    bool allow_reopen;
    bool expected;
    rt::Duration took;
  };
  const std::vector<NatSample> consistent = {sample("5.5.5.5", 7, 1), sample("5.5.5.5", 7, 2), sample("5.5.5.5", 7, 3)};
  const std::vector<NatSample> random = {sample("5.5.5.5", 1, 1), sample("5.5.5.5", 2, 2), sample("5.5.5.5", 3, 3),
                                         sample("5.5.5.5", 4, 4)};
  const std::vector<NatSample> unknown = {sample("5.5.5.5", 1, 1), sample("5.5.5.5", 1, 2), sample("5.5.5.5", 2, 3)};
  const std::vector<Case> table = {
      {consistent, Firewall::Random, false, true, 0s},
      {random, Firewall::Open, false, true, 0s},
      {random, Firewall::Random, false, false, 0s},
      {random, Firewall::Random, true, false, 500ms},
      {random, Firewall{7}, true, false, 500ms},  // beyond random counts as random
      // The channel ends after three samples: settled as UNKNOWN, which is never stable.
      {unknown, Firewall::Consistent, false, false, 0s},
      {unknown, Firewall::Open, true, false, 500ms},
  };
  for (const Case& c : table) {
    auto [tx, rx] = event_channel();
    Holepuncher p = bare(true, tx);
    p.remote_firewall = c.remote;
    auto [stx, srx] = rt::unbounded_channel<NatSample>();
    for (const NatSample& s : c.samples) stx.send(s);
    drop(stx);
    p.samples = std::move(srx);
    const auto before = clock->now();
    const bool verdict = runtime.block_on(analyze(p, c.allow_reopen));
    EXPECT_EQ(verdict, c.expected);
    EXPECT_EQ(clock->now() - before, c.took);
    EXPECT_TRUE(p.nat.settled());
  }
}

TEST_F(PuncherTest, AnalyzeStopsTakingSamplesOnceSettledAndWaitsWithoutASource) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = event_channel();
    Holepuncher p = bare(true, tx);
    p.remote_firewall = Firewall::Consistent;
    auto [stx, srx] = rt::unbounded_channel<NatSample>();
    for (uint16_t r = 1; r <= 5; ++r) stx.send(sample("5.5.5.5", 7, r));
    p.samples = std::move(srx);
    EXPECT_TRUE(co_await analyze(p, false));
    EXPECT_EQ(p.nat.sampled, 3u);  // settled as consistent at the third
    EXPECT_EQ(p.samples->size(), 2u);

    // No source: waits on the settle signal until someone settles.
    Holepuncher q = bare(true, tx);
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<bool>(false);
    auto waiter = rt::spawn(ex, [](Holepuncher& q, std::shared_ptr<bool> done) -> asio::awaitable<void> {
      co_await analyze(q, false);
      *done = true;
    }(q, done));
    co_await rt::sleep(10s);
    EXPECT_FALSE(*done);
    q.nat.settle();
    (void)co_await waiter.join();
    EXPECT_TRUE(*done);
  }());
}

// With no sample source the analysis waits on the settle signal until its caller gives up. The
// caller here reads a cancellation from the waits' results, as the runtime's waits report it, not
// from an exception: once its wait is cancelled the analysis must end, not wait again (every
// later wait would end at once, and the loop would never yield). Such a spin holds the only
// worker, so a real-time watchdog bounds the test: it fails it and sets the settle flag, which
// lets the loop out.
asio::awaitable<bool> analyze_reading_results(Holepuncher& p) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await analyze(p, false);
}

TEST(Puncher, AnalyzeWithoutASourceEndsWhenItsCallerGivesUp) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  auto [tx, rx] = event_channel();
  Holepuncher p = bare(true, tx);
  tw_test::Watchdog watchdog(30s, "the analysis kept waiting after its settle wait was cancelled",
                             [signal = p.nat.signal] { signal->set(); });
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto limited = rt::spawn(ex, rt::timeout(5s, analyze_reading_results(p)));
    co_await tw_test::run_until([] { return false; }, 1000);
    EXPECT_FALSE(limited.is_finished());
    clock->advance(5s);
    {
      auto ended = co_await tw_test::run_until([&] { return limited.is_finished(); }, 10000);
      CO_ASSERT_TRUE(ended);
    }
    auto verdict = co_await limited.join();
    CO_ASSERT_TRUE(verdict.has_value());
    EXPECT_FALSE(verdict->has_value());  // the time ran out, no verdict
    EXPECT_FALSE(p.nat.settled());
  }());
}

TEST_F(PuncherTest, SamplingForwarderCountsAndEnds) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Three samples, then the sampler ends: {3, finished}, and the puncher's channel ends after
    // the third sample.
    {
      auto [tx, rx] = event_channel();
      Holepuncher p = bare(false, tx);
      auto [stx, srx] = rt::unbounded_channel<NatSample>();
      p.samples = std::move(srx);
      auto status = sampling::interpose(p, ex);
      for (uint16_t r = 1; r <= 3; ++r) stx.send(sample("5.5.5.5", 7, r));
      drop(stx);
      auto last = co_await status.wait_for([](const sampling::SamplingStatus& s) { return s.finished; });
      EXPECT_EQ(last, (sampling::SamplingStatus{3, true}));
      for (uint16_t r = 1; r <= 3; ++r) EXPECT_EQ(co_await p.samples->recv(), sample("5.5.5.5", 7, r));
      EXPECT_FALSE((co_await p.samples->recv()).has_value());
    }
    // The server lets go of its watch: the forwarder ends and the puncher's channel closes.
    {
      auto [tx, rx] = event_channel();
      Holepuncher p = bare(false, tx);
      auto [stx, srx] = rt::unbounded_channel<NatSample>();
      p.samples = std::move(srx);
      std::optional<rt::WatchReceiver<sampling::SamplingStatus>> status = sampling::interpose(p, ex);
      stx.send(sample("5.5.5.5", 7, 1));
      auto one = co_await status->wait_for([](const sampling::SamplingStatus& s) { return s.forwarded == 1; });
      EXPECT_EQ(one, (sampling::SamplingStatus{1, false}));
      status.reset();
      EXPECT_EQ(co_await p.samples->recv(), sample("5.5.5.5", 7, 1));
      EXPECT_FALSE((co_await p.samples->recv()).has_value());
      EXPECT_TRUE(stx.is_closed());
    }
    // The puncher stopped listening: samples are still counted, and dropped.
    {
      auto [tx, rx] = event_channel();
      Holepuncher p = bare(false, tx);
      auto [stx, srx] = rt::unbounded_channel<NatSample>();
      p.samples = std::move(srx);
      auto status = sampling::interpose(p, ex);
      p.samples.reset();
      stx.send(sample("5.5.5.5", 7, 1));
      stx.send(sample("5.5.5.5", 7, 2));
      drop(stx);
      auto last = co_await status.wait_for([](const sampling::SamplingStatus& s) { return s.finished; });
      EXPECT_EQ(last, (sampling::SamplingStatus{2, true}));
    }
    // No sampler: a watch that already reads {0, finished} and is closed.
    {
      auto [tx, rx] = event_channel();
      Holepuncher p = bare(false, tx);
      auto status = sampling::interpose(p, ex);
      EXPECT_EQ(status.borrow(), (sampling::SamplingStatus{0, true}));
      EXPECT_FALSE(co_await status.changed());
      EXPECT_FALSE(p.samples.has_value());
    }
  }());
}

}  // namespace
}  // namespace meshquill_dht::holepuncher
