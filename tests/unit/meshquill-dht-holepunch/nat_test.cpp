#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meshquill-dht/nat.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace meshquill_dht::nat {
namespace {

// "A:1" -> host A, port 1.
Ipv4Peer peer(const std::string& text) {
  const auto colon = text.find(':');
  return Ipv4Peer{text.substr(0, colon), static_cast<uint16_t>(std::stoi(text.substr(colon + 1)))};
}

// Feeds each sample from a reporter of its own.
Nat fed(const std::vector<std::string>& samples) {
  Nat nat;
  uint16_t reporter = 1;
  for (const auto& s : samples) nat.add_sample(peer(s), Ipv4Peer{"9.9.9.9", reporter++});
  return nat;
}

struct Worked {
  std::vector<std::string> samples;
  Firewall firewall;
  bool settled;
};

TEST(NatClassification, WorkedOutcomes) {
  const std::vector<Worked> table = {
      {{"A:1", "A:1", "A:1"}, Firewall::Consistent, true},
      {{"A:1", "A:2", "A:3"}, Firewall::Random, false},
      {{"A:1", "A:2", "A:3", "A:4"}, Firewall::Random, true},
      {{"A:1", "A:1", "A:2"}, Firewall::Unknown, false},
      {{"A:1", "A:1", "A:2", "A:3"}, Firewall::Random, true},
      {{"A:1", "A:1", "B:1", "B:1"}, Firewall::Consistent, true},
      {{"A:1", "A:1", "B:1", "C:1"}, Firewall::Unknown, true},
      {{"A:1", "A:1", "B:1", "C:1", "D:1"}, Firewall::Random, true},
      // The first two samples never classify nor settle.
      {{"A:1", "A:1"}, Firewall::Unknown, false},
      {{"A:1", "B:2"}, Firewall::Unknown, false},
  };
  for (const Worked& w : table) {
    SCOPED_TRACE(::testing::PrintToString(w.samples));
    Nat nat = fed(w.samples);
    EXPECT_EQ(nat.firewall, w.firewall);
    EXPECT_EQ(nat.settled(), w.settled);
    EXPECT_EQ(nat.sampled, w.samples.size());
  }
}

TEST(NatClassification, ReportersCountOnceByHostAndDecimalPort) {
  Nat nat;
  nat.add_sample(peer("A:1"), peer("10.0.0.1:5"));
  nat.add_sample(peer("A:1"), peer("10.0.0.1:5"));  // same reporter: nothing changes
  EXPECT_EQ(nat.sampled, 1u);
  EXPECT_EQ(nat.address_tally.front().hits, 1u);
  nat.add_sample(peer("A:1"), peer("10.0.0.1:50"));  // another port is another reporter
  nat.add_sample(peer("A:1"), peer("10.0.0.2:5"));
  EXPECT_EQ(nat.sampled, 3u);
  EXPECT_EQ(nat.firewall, Firewall::Consistent);
  EXPECT_EQ(nat.reporters.size(), 3u);
}

TEST(NatClassification, TallyKeepsOrderOfEqualHitsAndHostTallyHasPortZero) {
  std::vector<TallyEntry> t;
  Nat::tally(t, "A", 1);
  Nat::tally(t, "B", 1);
  Nat::tally(t, "C", 1);
  Nat::tally(t, "C", 1);  // C passes both
  Nat::tally(t, "B", 1);  // B reaches 2: C got there first and stays in front
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], (TallyEntry{"C", 2, 1}));
  EXPECT_EQ(t[1], (TallyEntry{"B", 2, 1}));
  EXPECT_EQ(t[2], (TallyEntry{"A", 1, 1}));

  Nat nat = fed({"A:1", "A:2"});
  ASSERT_EQ(nat.host_tally.size(), 1u);
  EXPECT_EQ(nat.host_tally[0], (TallyEntry{"A", 2, 0}));
}

TEST(NatClassification, PublicAddresses) {
  // Three hits for A:1, one each for B:7 and C:9: the two best.
  Nat one_each = fed({"A:1", "A:1", "A:1", "B:7", "C:9"});
  EXPECT_EQ(one_each.firewall, Firewall::Consistent);
  EXPECT_EQ(one_each.public_addresses, (std::vector<Ipv4Peer>{peer("A:1"), peer("B:7")}));
  // B:7 with two hits is in, C:9 with one is not.
  Nat two = fed({"A:1", "A:1", "A:1", "B:7", "B:7", "C:9"});
  EXPECT_EQ(two.public_addresses, (std::vector<Ipv4Peer>{peer("A:1"), peer("B:7")}));
  // A random NAT tells its host only, with port 0.
  Nat random = fed({"A:1", "A:2", "A:3"});
  EXPECT_EQ(random.public_addresses, (std::vector<Ipv4Peer>{peer("A:0")}));
  // Unknown: none.
  Nat unknown = fed({"A:1", "A:1", "A:2"});
  EXPECT_FALSE(unknown.public_addresses.has_value());
}

TEST(NatClassification, SettledClassStillChangesUntilClosed) {
  Nat nat = fed({"A:1", "A:1", "B:1", "C:1"});
  EXPECT_EQ(nat.firewall, Firewall::Unknown);
  EXPECT_TRUE(nat.settled());
  nat.add_sample(peer("B:1"), peer("8.8.8.8:1"));  // B reaches 2: second entry above 1 hit
  EXPECT_EQ(nat.firewall, Firewall::Consistent);
  ASSERT_TRUE(nat.public_addresses.has_value());

  Nat closed = fed({"A:1", "A:1"});
  closed.closed = true;
  closed.add_sample(peer("A:1"), peer("8.8.8.8:1"));
  closed.add_sample(peer("A:1"), peer("8.8.8.8:2"));
  EXPECT_EQ(closed.sampled, 4u);
  EXPECT_EQ(closed.address_tally.front().hits, 4u);  // still tallied
  EXPECT_EQ(closed.firewall, Firewall::Unknown);     // but frozen
  EXPECT_FALSE(closed.public_addresses.has_value());
  EXPECT_TRUE(closed.settled());  // the settle test still runs
}

TEST(NatClassification, SettleWakesWaitersOnce) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    Nat nat;
    auto ex = co_await asio::this_coro::executor;
    auto waiter = rt::spawn(ex, SettleSignal::wait(nat.signal));
    auto waiter2 = rt::spawn(ex, SettleSignal::wait(nat.signal));
    EXPECT_FALSE(waiter.is_finished());
    EXPECT_TRUE(nat.signal->set());
    EXPECT_FALSE(nat.signal->set());
    EXPECT_TRUE((co_await waiter.join()).has_value());
    EXPECT_TRUE((co_await waiter2.join()).has_value());
    // A late waiter returns at once.
    co_await SettleSignal::wait(nat.signal);
  }());
}

}  // namespace
}  // namespace meshquill_dht::nat
