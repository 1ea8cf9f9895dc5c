/*
 * Checks which punching strategy gets chosen and what it sends, when, from which socket and at
 * which TTL, without touching a network. A fake prober takes the puncher's place: run() reads its
 * classes, addresses and flags and calls back into send, open_socket and abort, which record what
 * happened. The clock runs in Auto mode, so the strategies' pauses pass on it without a test
 * advancing it. A test sets the prober's public fields first, calls punch() and then reads the
 * recorded sends and aborts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "meshquill-dht/holepuncher/probes.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::holepuncher::probes {
namespace {

using namespace std::chrono_literals;

struct Sent {
  rt::Duration at;
  size_t socket;
  SocketAddr to;
  bool ttl5;
};

// A puncher that records what a strategy does, with the time since the start.
class FakeProber : public Prober {
 public:
  // The start time is taken here, so a prober has to be made just before its punch. The fixture's
  // clock is shared, and in a loop the previous case has already moved it by ten seconds or more.
  explicit FakeProber(rt::TestClock& clock) : clock_(clock), start_(clock.now()) {}

  bool destroyed() const override { return destroyed_; }
  bool punching() const override { return punching_; }
  void start_punching() override { punching_ = true; }
  Firewall local_firewall() const override { return local; }
  Firewall remote_firewall() const override { return remote; }
  const std::vector<RemoteAddress>& remote_addresses() const override { return remotes; }
  bool is_initiator() const override { return initiator; }
  size_t socket_count() const override { return sockets; }
  // An index past the last socket is dropped without a record, so it does not count towards
  // stop_after either.
  void send(size_t index, const SocketAddr& to, bool ttl5) override {
    if (index >= sockets) return;
    sent.push_back(Sent{clock_.now() - start_, index, to, ttl5});
    // The test for equality fires at exactly that send, and 0 switches it off. Opening probes from
    // open_socket pass through here too and are counted.
    if (stop_after && sent.size() == stop_after) punching_ = false;
  }
  // Adds the socket before sending, so the opening probe goes out under the new index: starting
  // from one socket, the first call sends from index 1. With no binds left it returns false and
  // changes nothing.
  asio::awaitable<bool> open_socket(const SocketAddr& target) override {
    if (binds_left == 0) co_return false;
    --binds_left;
    ++sockets;
    send(sockets - 1, target, true);
    co_return true;
  }
  // Counts its calls instead of ignoring repeats, so a strategy that aborted twice would be
  // noticed.
  void abort() override {
    ++aborts;
    aborted_at = clock_.now() - start_;
    destroyed_ = true;
    punching_ = false;
  }

  Firewall local = Firewall::Consistent;
  Firewall remote = Firewall::Consistent;
  std::vector<RemoteAddress> remotes;
  bool initiator = true;
  size_t sockets = 1;
  size_t binds_left = 1000;
  size_t stop_after = 0;  // clears punching after this many sends
  std::vector<Sent> sent;
  int aborts = 0;
  rt::Duration aborted_at{};
  bool destroyed_ = false;
  bool punching_ = false;

 private:
  rt::TestClock& clock_;
  rt::TimePoint start_;
};

class ProbesTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};

  // The fixed seed makes the drawn ports the same on each run. The call returns once the strategy
  // has ended, so its records are complete by then.
  bool punch(FakeProber& p) {
    rt::SeededRandom random(7);
    return runtime.block_on(run(p, random));
  }
};

SocketAddr addr(uint8_t last, uint16_t port) { return SocketAddr::v4(10, 0, 0, last, port); }

TEST(ProbeChoice, ByClasses) {
  // The target flag decides only where one side is random: without it such a pair gets None, while
  // consistent or open pairs get Consistent either way. Two random sides, or an unknown one, get
  // None even with a target.
  struct Case {
    Firewall local, remote;
    bool target;
    Strategy expected;
  };
  const std::vector<Case> table = {
      {Firewall::Consistent, Firewall::Consistent, false, Strategy::Consistent},
      {Firewall::Open, Firewall::Consistent, false, Strategy::Consistent},
      {Firewall::Consistent, Firewall::Open, true, Strategy::Consistent},
      {Firewall::Consistent, Firewall::Random, true, Strategy::RandomPort},
      {Firewall::Consistent, Firewall::Random, false, Strategy::None},
      {Firewall::Open, Firewall::Random, true, Strategy::RandomPort},
      {Firewall::Random, Firewall::Consistent, true, Strategy::ManySocket},
      {Firewall::Random, Firewall::Open, true, Strategy::ManySocket},
      {Firewall::Random, Firewall::Consistent, false, Strategy::None},
      {Firewall::Random, Firewall::Random, true, Strategy::None},
      {Firewall::Unknown, Firewall::Consistent, true, Strategy::None},
      {Firewall::Consistent, Firewall::Unknown, true, Strategy::None},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(::testing::Message() << int(c.local) << "/" << int(c.remote) << "/" << c.target);
    EXPECT_EQ(choose(c.local, c.remote, c.target), c.expected);
  }
}

TEST(ProbeChoice, RandomPortStaysInItsRangeAndSpreads) {
  rt::SeededRandom random(1);
  uint16_t lo = 65535, hi = 0;
  for (int i = 0; i < 20000; ++i) {
    const uint16_t p = random_port(random);
    lo = std::min(lo, p);
    hi = std::max(hi, p);
  }
  // With 20000 draws over 64536 ports, about 31 are expected among the lowest hundred and about 42
  // above 65400, so a narrower or shifted range would show.
  EXPECT_GE(lo, 1000);
  EXPECT_LT(lo, 1100);
  EXPECT_GT(hi, 65400);
}

// A random source that always gives the same bytes.
class FixedRandom : public rt::Random {
 public:
  explicit FixedRandom(uint8_t b) : b_(b) {}
  void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), b_); }

 private:
  uint8_t b_;
};

TEST(ProbeChoice, RandomPortFormulaAtItsEnds) {
  FixedRandom zeros(0), ones(0xff), half(0x80);
  EXPECT_EQ(random_port(zeros), 1000);
  EXPECT_EQ(random_port(ones), 65535);  // u just below 1: 64535 + 1000
  // Repeated 0x80 bytes give the fraction 128/255, about 0.50196. That share of the range is 32394
  // whole ports, and adding 1000 gives 33394.
  EXPECT_EQ(random_port(half), 33394);
}

TEST_F(ProbesTest, RefusesWithoutStartingWhenDestroyedOrWithoutAddresses) {
  FakeProber none(*clock);
  EXPECT_FALSE(punch(none));
  EXPECT_FALSE(none.punching_);

  FakeProber destroyed(*clock);
  destroyed.remotes = {{"10.0.0.1", 5, true}};
  destroyed.destroyed_ = true;
  EXPECT_FALSE(punch(destroyed));
  EXPECT_FALSE(destroyed.punching_);

  // Both random: no strategy, but punching is left set.
  FakeProber random(*clock);
  // This also returns false, but only after start_punching, so the return value alone does not
  // tell whether punching was set.
  random.local = random.remote = Firewall::Random;
  random.remotes = {{"10.0.0.1", 5, true}};
  EXPECT_FALSE(punch(random));
  EXPECT_TRUE(random.punching_);
  EXPECT_TRUE(random.sent.empty());
  EXPECT_EQ(random.aborts, 0);
}

TEST_F(ProbesTest, ConsistentRoundsProbeUnverifiedAddressesInRoundsZeroFourEight) {
  for (bool initiator : {true, false}) {
    SCOPED_TRACE(initiator);
    FakeProber p(*clock);
    p.initiator = initiator;
    // The last host does not parse as an address and must be skipped. Had it been probed, its
    // sends would land in the verified list below and break the count of ten.
    p.remotes = {{"10.0.0.1", 5, false}, {"10.0.0.2", 6, true}, {"bad host", 7, false}};
    EXPECT_TRUE(punch(p));
    // The side that is not the initiator starts one second later, which shifts its whole schedule,
    // the abort included.
    const rt::Duration offset = initiator ? 0s : 1s;
    std::vector<rt::Duration> unverified, verified;
    for (const Sent& s : p.sent) {
      EXPECT_EQ(s.socket, 0u);
      EXPECT_FALSE(s.ttl5);
      (s.to == addr(1, 5) ? unverified : verified).push_back(s.at - offset);
    }
    EXPECT_EQ(unverified, (std::vector<rt::Duration>{0s, 4s, 8s}));
    ASSERT_EQ(verified.size(), 10u);
    for (size_t i = 0; i < verified.size(); ++i) EXPECT_EQ(verified[i], std::chrono::seconds(i));
    EXPECT_EQ(p.aborts, 1);
    // Ten rounds start at 0s to 9s, and the pause after the last one is still taken before the
    // abort.
    EXPECT_EQ(p.aborted_at, 10s + offset);
  }
}

TEST_F(ProbesTest, ConsistentWithOpenRemoteAndNothingVerified) {
  FakeProber p(*clock);
  p.remote = Firewall::Open;
  p.remotes = {{"10.0.0.1", 5, false}};
  EXPECT_TRUE(punch(p));
  // With nothing verified, only rounds 0, 4 and 8 have an address to probe; the rounds between
  // still take their second.
  ASSERT_EQ(p.sent.size(), 3u);
  EXPECT_EQ(p.sent[2].at, 8s);
}

TEST_F(ProbesTest, ConsistentStopsWhenPunchingClears) {
  FakeProber p(*clock);
  p.remotes = {{"10.0.0.2", 6, true}};
  p.stop_after = 2;
  // The result tells that a strategy ran, not that it got through: it is true even though punching
  // was cleared.
  EXPECT_TRUE(punch(p));
  EXPECT_EQ(p.sent.size(), 2u);
  EXPECT_EQ(p.aborts, 1);
  EXPECT_EQ(p.aborted_at, 1s);  // no pause after the round in which punching stopped
}

TEST_F(ProbesTest, RandomPortSteps) {
  FakeProber p(*clock);
  p.remote = Firewall::Random;
  p.remotes = {{"10.0.0.1", 5, false}, {"10.0.0.2", 6, true}};
  EXPECT_TRUE(punch(p));
  ASSERT_EQ(p.sent.size(), 1750u);
  for (size_t i = 0; i < p.sent.size(); ++i) {
    const Sent& s = p.sent[i];
    // 1750 steps of 20 ms make 35 s. The last probe leaves at 34.98 s, and one more pause leads to
    // the abort.
    ASSERT_EQ(s.at, std::chrono::milliseconds(20 * i));
    EXPECT_EQ(s.socket, 0u);
    EXPECT_FALSE(s.ttl5);
    EXPECT_GE(s.to.port, 1000);
    EXPECT_EQ(s.to.ip, addr(2, 0).ip);
  }
  EXPECT_EQ(p.aborts, 1);
  EXPECT_EQ(p.aborted_at, 35s);
}

TEST_F(ProbesTest, ManySocketsOpensUpTo256ThenTtlPassThenPlainProbes) {
  FakeProber p(*clock);
  p.local = Firewall::Random;
  p.remotes = {{"10.0.0.2", 6, true}};
  EXPECT_TRUE(punch(p));
  EXPECT_EQ(p.sockets, 256u);
  // 255 opening probes at once, each from its new socket at TTL 5.
  for (size_t i = 0; i < 255; ++i) {
    EXPECT_EQ(p.sent[i].at, 0s);
    EXPECT_EQ(p.sent[i].socket, i + 1);
    EXPECT_TRUE(p.sent[i].ttl5);
  }
  ASSERT_EQ(p.sent.size(), 255u + 1750u);
  for (size_t step = 0; step < 1750; ++step) {
    const Sent& s = p.sent[255 + step];
    // The steps begin 100 ms after the opening probes, which all left at 0s.
    ASSERT_EQ(s.at, 100ms + std::chrono::milliseconds(20 * step));
    // Step 255 uses the last socket at TTL 5, and step 256 returns to socket 0 with a plain probe.
    EXPECT_EQ(s.socket, step % 256);
    EXPECT_EQ(s.ttl5, step < 256);
    EXPECT_EQ(s.to, addr(2, 6));
  }
  EXPECT_EQ(p.aborts, 1);
}

TEST_F(ProbesTest, ManySocketsStopsOpeningAtAFailedBind) {
  FakeProber p(*clock);
  p.local = Firewall::Random;
  p.remotes = {{"10.0.0.2", 6, true}};
  // Together with the socket present from the start this makes four, and the fourth bind fails.
  // The strategy carries on with what it has.
  p.binds_left = 3;
  EXPECT_TRUE(punch(p));
  ASSERT_EQ(p.sockets, 4u);
  ASSERT_EQ(p.sent.size(), 3u + 1750u);
  // With 4 sockets, steps 1 to 4 go at TTL 5, from step 5 on plain.
  for (size_t step = 0; step < 8; ++step) {
    EXPECT_EQ(p.sent[3 + step].socket, step % 4);
    EXPECT_EQ(p.sent[3 + step].ttl5, step < 4);
  }
}

TEST_F(ProbesTest, ManySocketsEndsWithoutAbortWhenStoppedWhileOpening) {
  FakeProber p(*clock);
  p.local = Firewall::Random;
  p.remotes = {{"10.0.0.2", 6, true}};
  // The fifth opening probe clears punching while sockets are still being opened. Unlike a stop
  // between consistent rounds, this ends without an abort.
  p.stop_after = 5;
  EXPECT_TRUE(punch(p));
  EXPECT_EQ(p.sent.size(), 5u);
  EXPECT_EQ(p.aborts, 0);
}

}  // namespace
}  // namespace meshquill_dht::holepuncher::probes
