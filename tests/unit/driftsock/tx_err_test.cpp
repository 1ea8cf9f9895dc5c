/*
 * Exercises the reporting of datagrams that could not be sent: how often a warning may appear, and
 * what is counted. A WarnGate is driven directly with made-up millisecond times; then oversized
 * and ordinary packets go through tx_err::send on a loopback socket that is its own destination.
 * That second test compares tx_err::totals() before and after, so it does not need the totals to
 * start at zero, and captures log lines through a temporary sink.
 */
#include "driftsock/native/tx_err.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "diag/diag.hpp"
#include "driftsock/native/socket.hpp"
#include "driftsock/native/tx_err_async.hpp"
#include "driftsock/native/udp.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace driftsock::native;

TEST(TxErr, WarningAtMostOncePerFiveSeconds) {
  struct Step {
    std::uint64_t at_ms;
    bool warns;
  };
  // A refused claim does not restart the interval: 5000 is 4999 ms after the warning at 1 and is
  // refused, yet 5001 passes.
  const Step steps[] = {{1, true}, {10, false}, {999, false}, {5000, false}, {5001, true}, {10000, false}, {10001, true}};
  tx_err::WarnGate gate;
  for (const Step& s : steps) EXPECT_EQ(gate.claim(s.at_ms), s.warns) << s.at_ms;
}

TEST(TxErr, FailedSendsAreCountedAndReportedOnce) {
  std::mutex mu;
  std::vector<std::string> lines;
  diag::install(diag::Filter::parse("drift::tx=warn"), {false, [&](std::string_view l) {
                                                          std::lock_guard lk(mu);
                                                          lines.emplace_back(l);
                                                        }});
  rt::Runtime runtime{rt::RuntimeOptions{1}};
  DriftSocket s = socket::create();
  ASSERT_TRUE(socket::bind(s, SocketAddr::v4(127, 0, 0, 1, 0), runtime.executor()));
  auto before = tx_err::totals();
  const SocketAddr to = *socket::local_addr(s);
  int ok = runtime.block_on([&]() -> asio::awaitable<int> {
    int sent = 0;
    // Larger than any UDP datagram can be: every one of these fails.
    for (int i = 0; i < 10; ++i) sent += co_await tx_err::send(PacketBuf(70000), to, socket::udp_of(s), "stream");
    sent += co_await tx_err::send(PacketBuf(100), to, socket::udp_of(s), "stream");
    co_return sent;
  }());
  // The sink refers to this test's locals, so it must be gone before they are.
  diag::reset();
  EXPECT_EQ(ok, 1);
  auto after = tx_err::totals();
  EXPECT_EQ(after.dropped - before.dropped, 10u);
  EXPECT_EQ(after.dropped_bytes - before.dropped_bytes, 700000u);
  EXPECT_EQ(after.sent - before.sent, 1u);
  EXPECT_EQ(after.sent_bytes - before.sent_bytes, 100u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("datagrams not sent"), std::string::npos);
  EXPECT_NE(lines[0].find("what=\"stream\""), std::string::npos);
  // The one line comes from the first failure, hence a total of one more than before.
  EXPECT_NE(lines[0].find("dropped=" + std::to_string(before.dropped + 1)), std::string::npos);
}

}  // namespace
