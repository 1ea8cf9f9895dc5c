// The connection loop over an in-memory connection on the test clock: the canned replies and
// every time limit (head deadline, the wait for a follow-up request, the body limits, the
// closing drain of safe mode).
#include <gtest/gtest.h>

#include <string>

#include <asio/this_coro.hpp>

#include "echo_handler.hpp"
#include "filemanager/conn.hpp"
#include "mem_stream.hpp"
#include "states.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace {

using namespace filemanager;
using namespace std::chrono_literals;

using tw_test::normal_state;
using tw_test::safe_state;

const std::string kGet = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";

// Runs `script` as the peer of one served connection on an auto-advancing test clock.
template <class Script>
void on_connection(std::shared_ptr<FilemanagerState> state, Script script) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto [stream, peer] = tw_test::mem_pair();
    auto server = rt::spawn(co_await asio::this_coro::executor,
                            conn::serve_connection(std::move(stream), state, tw_test::echo_handler));
    co_await script(peer, *clock);
  }());
}

TEST(CannedReplies, Bytes) {
  struct Case {
    CannedReply kind;
    std::string normal;
    std::size_t length;
  };
  const Case cases[] = {
      {CannedReply::BadRequest, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n", 47},
      {CannedReply::HeaderTooLarge, "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n", 67},
      {CannedReply::RequestTimeout, "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n", 51},
      {CannedReply::Silent, "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conn::canned_reply_bytes(c.kind, false), c.normal);
    EXPECT_EQ(c.normal.size(), c.length);
  }
  EXPECT_EQ(conn::canned_reply_bytes(CannedReply::RequestTimeout, true),
            "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n"
            "X-Frame-Options: DENY\r\n\r\n");
  EXPECT_EQ(conn::canned_reply_bytes(CannedReply::Silent, true), "");
  EXPECT_EQ(conn::kContinue.size(), 25u);
}

TEST(ConnectionTimes, SilentClientIsDroppedAtTheHeadDeadline) {
  for (const auto& [state, head_limit] : {std::pair{normal_state(), 60s}, std::pair{safe_state(), 10s}}) {
    const rt::Duration limit = head_limit;
    on_connection(state, [limit](tw_test::MemPeer& peer, rt::TestClock& clock) -> asio::awaitable<void> {
      const auto t0 = clock.now();
      EXPECT_EQ(co_await peer.read_all(), "");
      EXPECT_EQ(clock.now() - t0, limit);
    });
  }
}

TEST(ConnectionTimes, PartialHeadGets408AtTheHeadDeadline) {
  on_connection(normal_state(), [](tw_test::MemPeer& peer, rt::TestClock& clock) -> asio::awaitable<void> {
    const auto t0 = clock.now();
    peer.send("GET / HTTP/1.1\r\nHost: x\r\n");
    co_await rt::sleep(30s);
    peer.send("X-More: 1\r\n");  // data does not move the head deadline
    EXPECT_EQ(co_await peer.read_all(), conn::canned_reply_bytes(CannedReply::RequestTimeout, false));
    EXPECT_EQ(clock.now() - t0, 60s);
  });
  on_connection(safe_state(), [](tw_test::MemPeer& peer, rt::TestClock& clock) -> asio::awaitable<void> {
    const auto t0 = clock.now();
    peer.send("GET / HTTP/1.1\r\n");
    EXPECT_EQ(co_await peer.read_at_least(1), conn::canned_reply_bytes(CannedReply::RequestTimeout, true));
    EXPECT_EQ(clock.now() - t0, 10s);
  });
}

TEST(ConnectionTimes, KeptConnectionWaitsFiveSecondsForTheNextRequest) {
  on_connection(normal_state(), [](tw_test::MemPeer& peer, rt::TestClock& clock) -> asio::awaitable<void> {
    peer.send(kGet);
    const std::string first = co_await peer.read_until("GET /a");
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    EXPECT_NE(first.find("Keep-Alive: timeout=5\r\n"), std::string::npos);
    const auto t0 = clock.now();
    EXPECT_EQ(co_await peer.read_all(), "");
    EXPECT_EQ(clock.now() - t0, 5s);
  });
  // The next head must be whole within the head time-out of the end of the previous request.
  on_connection(normal_state(), [](tw_test::MemPeer& peer, rt::TestClock& clock) -> asio::awaitable<void> {
    peer.send(kGet);
    co_await peer.read_until("GET /a");
    const auto t0 = clock.now();
    co_await rt::sleep(4s);
    peer.send("GET /b HTTP/1.1\r\n");
    EXPECT_EQ(co_await peer.read_all(), conn::canned_reply_bytes(CannedReply::RequestTimeout, false));
    EXPECT_EQ(clock.now() - t0, 60s);
  });
}

TEST(ConnectionTimes, BodyLimits) {
  const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
  // Safe mode: 10 s without data ends the body read with 408; data moves the limit on.
  on_connection(safe_state(), [&post](tw_test::MemPeer& peer, rt::TestClock& clock) -> asio::awaitable<void> {
    peer.send(post + "ab");
    co_await rt::sleep(9s);
    const auto t_data = clock.now();
    peer.send("cd");
    const std::string reply = co_await peer.read_at_least(1);
    EXPECT_EQ(reply, conn::canned_reply_bytes(CannedReply::RequestTimeout, true));
    EXPECT_EQ(clock.now() - t_data, 10s);
  });
  // Normal mode: no idle limit, but the whole body must come within 300 s.
  on_connection(normal_state(), [&post](tw_test::MemPeer& peer, rt::TestClock& clock) -> asio::awaitable<void> {
    const auto t0 = clock.now();
    peer.send(post + "ab");
    for (int i = 0; i < 5; ++i) {  // 7 of the 10 bytes within 250 s
      co_await rt::sleep(50s);
      peer.send("c");
    }
    EXPECT_EQ(co_await peer.read_all(), conn::canned_reply_bytes(CannedReply::RequestTimeout, false));
    EXPECT_EQ(clock.now() - t0, 300s);
  });
}

TEST(ConnectionTimes, SafeModeDrainsUntilTenSecondsOfSilence) {
  on_connection(safe_state(), [](tw_test::MemPeer& peer, rt::TestClock& clock) -> asio::awaitable<void> {
    peer.send("BREW / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(co_await peer.read_all(), conn::canned_reply_bytes(CannedReply::BadRequest, true));
    // The server still reads: every piece within 10 s of the last one is taken.
    for (int i = 0; i < 3; ++i) {
      co_await rt::sleep(9s);
      EXPECT_TRUE(peer.to_server->send("more"));
    }
    co_await rt::sleep(11s);
    EXPECT_FALSE(peer.to_server->send("late"));
  });
  on_connection(normal_state(), [](tw_test::MemPeer& peer, rt::TestClock& clock) -> asio::awaitable<void> {
    peer.send("BREW / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(co_await peer.read_all(), conn::canned_reply_bytes(CannedReply::BadRequest, false));
    EXPECT_FALSE(peer.to_server->send("late"));
  });
}

}  // namespace
