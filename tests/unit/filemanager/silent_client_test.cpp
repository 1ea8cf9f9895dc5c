// Clients that do not read their replies, or pipeline their requests, on loopback: a write that
// the client takes nothing of for the write time-out drops the connection and frees its place
// under the connection cap, and the kernel holds little of the replies to such a client, so that
// time-out starts soon; pipelined requests are all answered, however many; and a request the
// server sends no reply to gives its place back after the head time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "echo_handler.hpp"
#include "filemanager/conn.hpp"
#include "filemanager/server.hpp"
#include "live_server.hpp"
#include "raw_client.hpp"
#include "states.hpp"

namespace {

using namespace filemanager;
namespace fs = std::filesystem;
using tw_test::RawClient;

constexpr std::uint64_t kBigFile = 64ull << 20;
const std::string kAuth = "Authorization: Basic YWRtaW46czNjcmV0\r\n";  // admin:s3cret

std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth + "\r\n";
}

// Every place under the cap taken by a client that sent its request and then reads nothing, and
// a late client's request behind them. All of it is in the sockets before the server starts on
// an auto-advancing clock, so the clock moves only when the server has nothing left to do but wait.
struct HeldPlaces {
  std::vector<std::unique_ptr<RawClient>> held;
  std::optional<std::string> late_reply;  // nothing when the late client's stream ended first
  rt::Duration waited{};                  // test time from the start to the late client's reply
};

HeldPlaces hold_places_then_ask(tw_test::LiveServer& server, const rt::TestClock& clock, std::size_t places,
                                const std::string& held_request, int held_receive_buffer,
                                std::string_view late_request) {
  HeldPlaces out;
  for (std::size_t i = 0; i < places; ++i) {
    auto c = std::make_unique<RawClient>(server.port(), held_receive_buffer);
    EXPECT_TRUE(c->send(held_request)) << i;
    out.held.push_back(std::move(c));
  }
  RawClient late(server.port());
  EXPECT_TRUE(late.send(late_request));
  late.shutdown_write();
  const auto t0 = clock.now();
  server.start();
  out.late_reply = late.read_response();
  out.waited = clock.now() - t0;
  return out;
}

// A folder with a large (sparse) file and a small one, served by the real request handler.
class SilentClients : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tw-silent-" + std::to_string(::getpid()) + (GetParam() ? "-safe" : "-normal"));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "big.bin").close();
    fs::resize_file(dir / "big.bin", kBigFile);
    std::ofstream(dir / "small.txt") << "small";
  }

  void TearDown() override { fs::remove_all(dir); }

  std::shared_ptr<FilemanagerState> state() const {
    StateOptions o;
    o.root = dir.string();
    if (GetParam()) o.canonical_root = fs::canonical(dir);
    o.password = jsval::Value("s3cret");
    return make_state(std::move(o));
  }
  std::size_t cap() const { return GetParam() ? server::kSafeModeConnections : server::kNormalModeConnections; }

  fs::path dir;
};

// Every place under the cap is held by a client that asked for a large file, with a second
// request pipelined behind it, and stopped reading after the head. A client that comes next waits, and is answered once the held writes have
// waited the write time-out (on the test clock: nothing else moves it).
TEST_P(SilentClients, WriteTimeoutFreesTheirPlaces) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  auto st = state();
  const rt::Duration write_timeout = st->write_timeout;
  tw_test::LiveServer server{st, conn::handle_request, clock};
  server.start();
  std::vector<std::unique_ptr<RawClient>> silent;
  for (std::size_t i = 0; i < cap(); ++i) {
    auto c = std::make_unique<RawClient>(server.port(), 4096);
    ASSERT_TRUE(c->send(get("/big.bin") + get("/small.txt")));
    // One at a time through the gate (safe mode answers a ninth concurrent login with 429).
    const auto head = c->read_head();
    ASSERT_TRUE(head && head->starts_with("HTTP/1.1 200 OK\r\n")) << i;
    silent.push_back(std::move(c));
  }
  RawClient late(server.port());
  ASSERT_TRUE(late.send(get("/small.txt")));
  EXPECT_FALSE(late.readable_now());
  clock->advance(write_timeout);
  const auto reply = late.read_response();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << *reply;
  EXPECT_TRUE(reply->ends_with("\r\n\r\nsmall")) << *reply;
  // The first of them was dropped with its download cut short.
  EXPECT_LT(silent.front()->read_until_close().size(), kBigFile);
}

// Every place under the cap is held by a client that asks for a large file, pipelines a second
// request and reads nothing (a 4 KiB receive buffer); a late client waits behind them. All of it
// is in the sockets before the server starts, so the auto-advancing clock moves only when every
// server task waits: the held writes time out together and then the late client is answered.
// Each held client then reads until the close. What it gets is all the kernel had taken of its
// reply, and that stays within a place's share of 64 MB: the kernel holds little for a client
// that reads nothing, so the write time-out counts from the moment that client stopped reading.
TEST_P(SilentClients, KernelHoldsLittleForClientsThatNeverRead) {
  constexpr std::size_t kShareOfPlace = (64u << 20) / server::kNormalModeConnections;
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
  auto st = state();
  const rt::Duration write_timeout = st->write_timeout;
  tw_test::LiveServer server{st, conn::handle_request, clock};
  const HeldPlaces p =
      hold_places_then_ask(server, *clock, cap(), get("/big.bin") + get("/small.txt"), 4096, get("/small.txt"));
  ASSERT_TRUE(p.late_reply);
  EXPECT_TRUE(p.late_reply->ends_with("\r\n\r\nsmall")) << *p.late_reply;
  // Later when a loaded machine leaves the server waiting on its file reads long enough for the
  // clock to jump past the next write time-outs as well.
  EXPECT_GE(p.waited, write_timeout);
  std::size_t most = 0;
  std::size_t total = 0;
  for (std::size_t i = 0; i < p.held.size(); ++i) {
    const std::string got = p.held[i]->read_until_close();
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << got.substr(0, 200);
    most = std::max(most, got.size());
    total += got.size();
  }
  EXPECT_LE(most, kShareOfPlace) << "the most a held client was sent before its drop; all of them: " << total;
}

// A client sends many requests at once and reads nothing until the server is done with them:
// every one is answered, and the connection stays open.
TEST_P(SilentClients, PipelinedBurstIsAnsweredInFull) {
  tw_test::LiveServer server{GetParam() ? tw_test::safe_state() : tw_test::normal_state(), tw_test::echo_handler};
  RawClient c(server.port());
  std::string burst;
  for (int i = 0; i < 150; ++i) burst += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(c.send(burst));
  for (int i = 0; i < 150; ++i) {
    const auto r = c.read_response();
    ASSERT_TRUE(r) << i;
    ASSERT_TRUE(r->ends_with("GET /" + std::to_string(i))) << *r;
  }
  ASSERT_TRUE(c.send("GET /last HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto last = c.read_response();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->ends_with("GET /last")) << *last;
  // A client that waits for each reply before it sends the next.
  RawClient patient(server.port());
  for (int i = 0; i < 110; ++i) {
    ASSERT_TRUE(patient.send("GET /p HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(patient.read_response()) << i;
  }
}

// Clients that keep a window of requests in flight and read every reply in full, the way apt
// pipelines, on the real file manager: all 1000 requests are answered on one connection. A stray
// empty line before some of the requests changes nothing.
TEST_P(SilentClients, ClientsKeepingRequestsInFlightGetEveryReply) {
  tw_test::LiveServer server{state(), conn::handle_request};
  constexpr int kRequests = 1000;
  for (const int in_flight : {10, 2}) {
    SCOPED_TRACE(in_flight);
    RawClient c(server.port());
    int sent = 0;
    auto send_next = [&] { return c.send(std::string(sent++ % 7 == 3 ? "\r\n" : "") + get("/small.txt")); };
    for (int i = 0; i < in_flight; ++i) ASSERT_TRUE(send_next());
    for (int answered = 0; answered < kRequests; ++answered) {
      const auto r = c.read_response();
      ASSERT_TRUE(r) << "after " << answered << " replies";
      ASSERT_TRUE(r->starts_with("HTTP/1.1 200 OK\r\n")) << *r;
      ASSERT_NE(r->find("\r\nConnection: keep-alive\r\n"), std::string::npos) << *r;
      ASSERT_TRUE(r->ends_with("\r\n\r\nsmall")) << *r;
      if (sent < kRequests) ASSERT_TRUE(send_next());
    }
  }
}

// Outside safe mode a HEAD gets no reply at all. Every place under the cap is taken by a client
// that sent one and then stays silent; a client that comes next is answered once the held
// connections have waited the head time-out, the time a kept connection has for its next request.
// Every request is in its socket before the server starts, so the test clock moves only when the
// server has nothing left to do but wait.
TEST(RequestsWithoutReply, GiveTheirPlacesBackAfterTheHeadTimeout) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
  StateOptions o;
  o.root = ".";
  o.password = jsval::Value("s3cret");
  auto st = make_state(std::move(o));
  const rt::Duration head_timeout = st->head_timeout;
  tw_test::LiveServer server{st, conn::handle_request, clock};
  const HeldPlaces p = hold_places_then_ask(server, *clock, server::kNormalModeConnections,
                                            "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth + "\r\n", 0,
                                            "GET /p HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(p.late_reply);
  EXPECT_TRUE(p.late_reply->starts_with("HTTP/1.1 401 Unauthorized\r\n")) << *p.late_reply;
  EXPECT_EQ(p.waited, head_timeout);
  // The held ones got nothing and were closed.
  for (const auto& c : p.held) EXPECT_TRUE(c->closed_by_server());
}

INSTANTIATE_TEST_SUITE_P(Modes, SilentClients, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Safe") : std::string("Normal"); });

}  // namespace
