#include <gtest/gtest.h>

#include "events.hpp"
#include "meshquill-dht/peerdht/connect/holepunch.hpp"

namespace meshquill_dht::peerdht::connect::holepunch {
namespace {

TEST(PunchOutcome, CopiesTheHandshakeAndTheServersDriftPart) {
  holepunch_test::EventLog log;
  HandshakeResult hs;
  hs.handshake_key.fill(7);
  hs.holepunch_secret.fill(1);
  hs.tx.fill(2);
  HandshakePayload server;
  server.drift = DriftInfo{1, true, 42, 0};

  PunchOutcome punched = trace_punch_successful(hs, server, 9, driftsock::SocketAddr::v4(10, 1, 2, 3, 4000), std::nullopt);
  EXPECT_EQ(punched.address, (PathAddress{"10.1.2.3", 4000}));
  EXPECT_EQ(punched.address_copy, punched.address);
  EXPECT_EQ(punched.server_drift, server.drift);
  EXPECT_EQ(punched.handshake_key, hs.handshake_key);
  EXPECT_EQ(punched.stream_id, 9u);
  ASSERT_TRUE(punched.handshake.has_value());
  EXPECT_EQ(punched.handshake->holepunch_secret, hs.holepunch_secret);
  EXPECT_EQ(punched.handshake->tx, hs.tx);
  // A LAN answer through the node's own socket: no socket, the same announcement.
  EXPECT_FALSE(punched.socket.has_value());
  EXPECT_EQ(log.count("punch successful"), 1u);
  EXPECT_EQ(log.count("from=10.1.2.3:4000"), 1u);

  // No Drift part stays absent; an IPv6 source keeps its IPv6 text in both fields.
  driftsock::SocketAddr v6;
  v6.ip.v6 = true;
  v6.ip.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  v6.port = 5;
  PunchOutcome six = trace_punch_successful(hs, HandshakePayload{}, 1, v6, std::nullopt);
  EXPECT_FALSE(six.server_drift.has_value());
  EXPECT_EQ(six.address, (PathAddress{"2001:db8::1", 5}));
  EXPECT_EQ(six.address_copy, six.address);
}

}  // namespace
}  // namespace meshquill_dht::peerdht::connect::holepunch
