#include <gtest/gtest.h>

#include <vector>

#include "driftsock/native/stream/incoming.hpp"
#include "driftsock/native/stream/mtu.hpp"
#include "test_sender.hpp"

namespace {

using namespace std::chrono_literals;
using driftsock::native::PacketBuf;
using driftsock::native::SocketAddr;
using driftsock::native::stream::MtuState;
using driftsock::native::stream::StreamState;
namespace mtu = driftsock::native::stream::mtu;
namespace incoming = driftsock::native::stream::incoming;
using tw_test::data_packet;
using tw_test::Instant;

const Instant T0{std::chrono::seconds(1000)};

struct MtuFixture : ::testing::Test {
  StreamState s;
  void SetUp() override { s.remote_addr = SocketAddr::v4(192, 0, 2, 1, 9000); }
  // A full-size DATA packet at the current MTU.
  PacketBuf full(std::uint32_t seq) { return data_packet(seq, s.mtu - s.overhead()); }
};

TEST_F(MtuFixture, FirstFullPacketBecomesTheFirstProbe) {
  PacketBuf p = full(0);
  ASSERT_EQ(p.size(), 1172u);
  p[20] = 0x11;
  p[1171] = 0x22;
  ASSERT_TRUE(mtu::probeify(s, p));
  EXPECT_EQ(p.size(), 1204u);  // a 1232-byte IP datagram
  EXPECT_EQ(p[3], 32);
  for (std::size_t i = 20; i < 52; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(p[52], 0x11);  // the payload follows the padding
  EXPECT_EQ(p[1203], 0x22);
  EXPECT_EQ(s.mtu_state, MtuState::Search);
  EXPECT_FALSE(s.mtu_probe_due);

  // A resent probe goes out plain again.
  mtu::strip_padding(p);
  EXPECT_EQ(p.size(), 1172u);
  EXPECT_EQ(p[3], 0);
  EXPECT_EQ(p[20], 0x11);
}

TEST_F(MtuFixture, OverIpv6TheOverheadIsLarger) {
  s.remote_addr.reset();  // no address counts as IPv6
  PacketBuf p = full(0);
  ASSERT_EQ(p.size(), 1152u);
  ASSERT_TRUE(mtu::probeify(s, p));
  EXPECT_EQ(p.size() + 48, 1232u);
}

TEST_F(MtuFixture, PacketsThatCannotCarryAProbe) {
  // A small packet would need 1104 bytes of padding: the probe stays due.
  PacketBuf small = data_packet(0, 100);
  EXPECT_FALSE(mtu::probeify(s, small));
  EXPECT_EQ(small.size(), 120u);
  EXPECT_EQ(s.mtu_state, MtuState::Search);
  EXPECT_TRUE(s.mtu_probe_due);
  // An END never becomes a probe (and never starts a search).
  StreamState t;
  PacketBuf end = data_packet(0, 1152);
  end[2] = 0x02;
  EXPECT_FALSE(mtu::probeify(t, end));
  EXPECT_EQ(t.mtu_state, MtuState::Base);
  // A packet exactly at the probe size needs no padding and is no probe.
  PacketBuf exact = data_packet(1, 1232 - 48);
  EXPECT_FALSE(mtu::probeify(s, exact));
  EXPECT_TRUE(s.mtu_probe_due);
  // The next full one is.
  PacketBuf next = full(2);
  EXPECT_TRUE(mtu::probeify(s, next));
}

TEST_F(MtuFixture, ThreeFailedProbesEndTheSearch) {
  for (std::uint32_t i = 1; i <= 3; ++i) {
    PacketBuf p = full(i);
    ASSERT_TRUE(mtu::probeify(s, p));
    mtu::on_probe_failed(s);
    EXPECT_EQ(s.mtu_probe_failures, i);
  }
  EXPECT_EQ(s.mtu_state, MtuState::SearchComplete);
  EXPECT_FALSE(s.mtu_probe_due);
  EXPECT_EQ(s.mtu, 1200u);
  PacketBuf p = full(9);
  EXPECT_FALSE(mtu::probeify(s, p));
  EXPECT_EQ(p.size(), 1172u);
  // Until the remote address changes: then a new search starts at 1232.
  mtu::reset(s);
  EXPECT_EQ(s.mtu_state, MtuState::Base);
  EXPECT_TRUE(mtu::probeify(s, p));
  EXPECT_EQ(p.size() + 28, 1232u);
}

TEST_F(MtuFixture, CleanPathSearchesUpTo1500) {
  std::vector<std::uint64_t> probes;
  std::uint32_t seq = 0;
  for (int step = 0; step < 12 && s.mtu_state != MtuState::SearchComplete; ++step) {
    PacketBuf p = full(seq);
    ASSERT_TRUE(mtu::probeify(s, p)) << step;
    probes.push_back(p.size() + 28);
    tw_test::record_sent(s, seq, std::move(p), T0, true);
    s.next_seq = seq + 1;
    incoming::on_packet(s, seq + 1, {}, T0 + 10ms);
    ++seq;
  }
  EXPECT_EQ(probes, (std::vector<std::uint64_t>{1232, 1264, 1296, 1328, 1360, 1392, 1424, 1456, 1488, 1500}));
  EXPECT_EQ(s.mtu, 1500u);
  EXPECT_EQ(s.mtu_state, MtuState::SearchComplete);
  EXPECT_EQ(s.max_payload, 1452u);
  PacketBuf after = full(seq);
  EXPECT_FALSE(mtu::probeify(s, after));
}

TEST(MtuPadding, StripCases) {
  struct Case {
    std::size_t size;
    std::uint8_t offset;
    std::size_t expect_size;
  };
  const Case cases[] = {
      {20 + 32 + 100, 32, 120},  // padding and payload: the padding goes
      {20 + 32, 32, 20},         // ends with the padding: only the header stays
      {20 + 10, 32, 30},         // ends inside the padding: bytes kept, offset cleared
      {20 + 100, 0, 120},        // no padding
      {10, 5, 10},               // shorter than a header: untouched
  };
  for (const Case& c : cases) {
    PacketBuf p(c.size);
    if (c.size >= 4) p[3] = c.offset;
    mtu::strip_padding(p);
    EXPECT_EQ(p.size(), c.expect_size);
    if (c.size >= 20) EXPECT_EQ(p[3], 0);
  }
}

}  // namespace
