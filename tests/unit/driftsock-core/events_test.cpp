/*
 * Drives one stream state through an acknowledged MTU probe, a failed one, a BBR mode change and a
 * retransmission timeout, and checks the log line each step leaves. A capturing writer collects
 * the formatted lines, and each check looks for target and message in them. The steps share the
 * state, so their order shapes the numbers in the text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/diag.hpp"
#include "driftsock/native/congestion/bbr.hpp"
#include "driftsock/native/stream/mtu.hpp"
#include "driftsock/native/stream/rto.hpp"
#include "test_sender.hpp"

namespace {

using namespace std::chrono_literals;
using driftsock::native::SocketAddr;
using driftsock::native::stream::MtuState;
using driftsock::native::stream::StreamState;
namespace mtu = driftsock::native::stream::mtu;
namespace rto = driftsock::native::stream::rto;
using tw_test::Instant;

const Instant T0{std::chrono::seconds(1000)};

// The installed writer keeps a pointer to this object, so the destructor resets diag before the
// lines go away. Do not copy a Capture.
struct Capture {
  std::vector<std::string> lines;
  explicit Capture(const char* filter) {
    diag::Options o;
    o.colour = false;
    o.writer = [this](std::string_view l) { lines.emplace_back(l); };
    diag::install(diag::Filter::parse(filter), std::move(o));
  }
  ~Capture() { diag::reset(); }
  // Both pieces must occur in the same line, which ties a message to its target.
  bool has(const std::string& a, const std::string& b = "") const {
    for (const auto& l : lines) {
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(CoreEvents, MessagesTargetsAndFields) {
  Capture cap("driftsock=trace");
  StreamState s;
  s.remote_addr = SocketAddr::v4(10, 1, 2, 3, 4444);
  s.mtu_state = MtuState::Search;
  mtu::on_probe_acked(s);
  mtu::on_probe_failed(s);
  driftsock::native::congestion::bbr::enter_probe_bw(s.bbr, T0);
  // This one outstanding packet is the unacked=1 in the timeout line.
  tw_test::record_sent(s, 0, tw_test::data_packet(0, 10), T0);
  rto::on_timeout(s, T0 + 1s);

  EXPECT_TRUE(cap.has("driftsock::native::stream::mtu", "mtu: probe acked old_mtu=1200 new_mtu=1232 state=Search"));
  EXPECT_TRUE(cap.has("driftsock::native::stream::loss", "mtu: probe failed (retransmit) failures=1 max=3"));
  EXPECT_TRUE(cap.has("driftsock::native::congestion::bbr::mode", "bbr: mode transition from=Startup to=ProbeBw"));
  EXPECT_TRUE(cap.has("driftsock::native::stream::timers",
                      "stream rto fired local_id=0 remote_addr=Some(10.1.2.3:4444) rto_ms=1000 timeouts=1 unacked=1"));
}

}  // namespace
