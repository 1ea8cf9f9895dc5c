/*
 * Feeds address samples to a NatWindow and checks which host and port it settles on. Each sample
 * is recorded twice, once as host with port and once as host with port 0, through two ring slots
 * that hold indices into the entries. An entry's hits are weighed against a threshold that grows
 * with the sample count, which is why a host can win while its port does not.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "meshquill-dht/rpc/nat_window.hpp"

namespace {

using meshquill_dht::rpc::NatWindow;

// No host and port 0 stand for no agreement; a host with port 0 means that only the host was
// agreed on.
struct Verdict {
  std::optional<std::string> host;
  uint16_t port = 0;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};
// GoogleTest picks this up by its name, so failed comparisons print "host:port".
void PrintTo(const Verdict& v, std::ostream* os) { *os << v.host.value_or("none") << ":" << v.port; }

Verdict verdict(const NatWindow& w) { return {w.top_host(), w.top_port()}; }

TEST(NatWindow, ThresholdFollowsTheSampleCountUntilTheRingIsFull) {
  NatWindow w;
  // Up to 15 samples this is three quarters of the count, rounded up: 5 samples need 4 hits, 15
  // need 12. The sixteenth raises it to 13, where it stays.
  const uint32_t expected[] = {1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 12, 13, 13, 13};
  for (uint32_t i = 0; i < std::size(expected); ++i) {
    w.add_sample(fmt::format("1.1.1.{}", i), 1000);
    EXPECT_EQ(w.threshold(), expected[i]) << "sample " << i + 1;
    EXPECT_EQ(w.sample_count(), std::min(i + 1, 16u));
  }
}

TEST(NatWindow, VerdictForAgreeingAndSplitSamples) {
  NatWindow first;
  first.add_sample("5.6.7.8", 4000);
  EXPECT_EQ(verdict(first), (Verdict{"5.6.7.8", 4000}));

  // Same host, different ports: only the host agrees.
  NatWindow ports;
  ports.add_sample("5.6.7.8", 4000);
  ports.add_sample("5.6.7.8", 4001);
  EXPECT_EQ(verdict(ports), (Verdict{"5.6.7.8", 0}));

  // Two samples need two hits, and here each host has one.
  NatWindow split;
  split.add_sample("5.6.7.8", 4000);
  split.add_sample("9.9.9.9", 4000);
  EXPECT_EQ(verdict(split), (Verdict{}));
}

// A full ring whose 16 observations hold `same_addr` times A, `same_host` times A's host with
// another port each, and other hosts for the rest, A's observations coming in a row last.
NatWindow full_ring(int same_addr, int same_host) {
  // The order matters because a sample is matched only against the few latest ones: A's samples
  // must follow each other to add up in one entry.
  NatWindow w;
  const int others = 16 - same_addr - same_host;
  for (int i = 0; i < others; ++i) w.add_sample(fmt::format("9.9.9.{}", i), 1);
  for (int i = 0; i < same_host; ++i) w.add_sample("5.6.7.8", uint16_t(2000 + i));
  for (int i = 0; i < same_addr; ++i) w.add_sample("5.6.7.8", 4000);
  return w;
}

TEST(NatWindow, FullRingNeedsThirteenHits) {
  // The middle case has 12 hits for the address but 12 + 1 = 13 for the host, so the host passes
  // and the port does not. Without that extra sample both stay at 12.
  struct Case {
    int same_addr, same_host;
    Verdict expected;
  } cases[] = {
      {13, 0, {"5.6.7.8", 4000}},
      {12, 1, {"5.6.7.8", 0}},
      {12, 0, {}},
  };
  for (const auto& c : cases) {
    const NatWindow w = full_ring(c.same_addr, c.same_host);
    EXPECT_EQ(w.threshold(), 13u);
    EXPECT_EQ(verdict(w), c.expected) << c.same_addr << "/" << c.same_host;
  }
}

TEST(NatWindow, SeventeenthObservationOverwritesTheFirstSlots) {
  NatWindow w;
  for (int i = 0; i < 16; ++i) w.add_sample(fmt::format("1.1.1.{}", i), 7);
  // Saved first, because the next sample overwrites these two slots and the old entries could no
  // longer be found through them.
  const uint32_t first_addr = w.ring()[0], first_host = w.ring()[1];
  EXPECT_EQ(w.entries()[first_addr].hits, 1u);
  w.add_sample("2.2.2.2", 7);
  EXPECT_EQ(w.entries()[first_addr].hits, 0u);
  EXPECT_EQ(w.entries()[first_host].hits, 0u);
  EXPECT_EQ(w.entries()[w.ring()[0]].text, "2.2.2.2");
  EXPECT_EQ(w.entries()[w.ring()[0]].port, 7);
  EXPECT_EQ(w.entries()[w.ring()[1]].port, 0);
  // Sixteen samples fill all 32 slots, so the seventeenth wraps round to slots 0 and 1 and leaves
  // the cursor at 2.
  EXPECT_EQ(w.cursor(), 2u);
  EXPECT_EQ(w.ring().size(), 32u);
}

TEST(NatWindow, OnlyTheFourLatestObservationsAreSearched) {
  NatWindow w;
  // The last sample repeats the first from five back, out of reach, so it gets a second entry.
  // Checking for port 9 below leaves out the host entries.
  for (const char* host : {"1.0.0.1", "1.0.0.2", "1.0.0.3", "1.0.0.4", "1.0.0.5", "1.0.0.1"}) w.add_sample(host, 9);
  size_t a_entries = 0;
  for (const auto& e : w.entries())
    if (e.text == "1.0.0.1" && e.port == 9) {
      ++a_entries;
      EXPECT_EQ(e.hits, 1u);
    }
  EXPECT_EQ(a_entries, 2u);

  // Four back is still found.
  NatWindow near;
  for (const char* host : {"1.0.0.1", "1.0.0.2", "1.0.0.3", "1.0.0.4", "1.0.0.1"}) near.add_sample(host, 9);
  // Slot 8 is the address slot of the fifth sample, 4 * 2.
  EXPECT_EQ(near.entries()[near.ring()[8]].hits, 2u);
  EXPECT_EQ(near.ring()[8], near.ring()[0]);
}

TEST(NatWindow, LeaderKeepsTheLeadUntilOvertaken) {
  NatWindow w;
  w.add_sample("1.0.0.1", 9);
  w.add_sample("1.0.0.2", 9);  // a tie at one hit each: the first stays leading
  EXPECT_EQ(w.entries()[*w.leading_address()].text, "1.0.0.1");
  // Two hits against one: a strict majority over the leader is what moves the lead.
  w.add_sample("1.0.0.2", 9);
  EXPECT_EQ(w.entries()[*w.leading_address()].text, "1.0.0.2");
}

}  // namespace
