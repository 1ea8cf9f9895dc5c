// The HTTP server on loopback with raw sockets and curl: pipelining, the head limit, the refusals,
// "expect", HTTP/1.0 versus keep-alive, chunked bodies and the 10 MiB cap.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "echo_handler.hpp"
#include "filemanager/conn.hpp"
#include "live_server.hpp"
#include "raw_client.hpp"
#include "states.hpp"

namespace {

using namespace filemanager;
using tw_test::RawClient;

class HttpServer : public ::testing::Test {
 protected:
  // Built anew with the fixture for each test. Without a clock argument the server answers without
  // a call to start(), which the tests that pass a clock make themselves.
  tw_test::LiveServer server{tw_test::normal_state(), tw_test::echo_handler};

  std::string canned(CannedReply kind) { return conn::canned_reply_bytes(kind, false); }
  // A missing reply becomes a text that matches no expected body, so the comparison fails with a
  // readable message instead of reading an empty optional. Otherwise the body starts 4 bytes after
  // the start of the blank-line marker.
  std::string body_of(const std::optional<std::string>& reply) {
    if (!reply) return "<none>";
    return reply->substr(reply->find("\r\n\r\n") + 4);
  }
};

TEST_F(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  RawClient c(server.port());
  // Both requests go out in one send, so the second can arrive together with the first and must
  // not be lost with the bytes read for it.
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body_of(c.read_response()), "GET /a");
  EXPECT_EQ(body_of(c.read_response()), "GET /b");
  // A body the handler does not read is drained: the next request starts after it.
  ASSERT_TRUE(c.send("GET /c HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcdGET /d HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body_of(c.read_response()), "GET /c");
  // If the 4 body bytes were left in the stream, this request would begin with "abcdGET" and be
  // refused.
  EXPECT_EQ(body_of(c.read_response()), "GET /d");
  // Empty lines before a request are skipped.
  ASSERT_TRUE(c.send("\r\n\r\nGET /e HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body_of(c.read_response()), "GET /e");
}

TEST_F(HttpServer, HeadLimitIs16384Bytes) {
  // Builds a head of exactly the given size, final blank line included. The fixed start takes 35
  // bytes and the end 4, so 16384 needs 16345 bytes of padding. A total below 39 would make the
  // subtraction wrap round.
  auto head_of = [](std::size_t total) {
    const std::string start = "GET /big HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
  };
  RawClient fits(server.port());
  ASSERT_TRUE(fits.send(head_of(16384)));
  EXPECT_EQ(body_of(fits.read_response()), "GET /big");
  RawClient over(server.port());
  ASSERT_TRUE(over.send(head_of(16385)));
  EXPECT_EQ(over.read_until_close(), canned(CannedReply::HeaderTooLarge));
  // Without a terminator: refused once more than 16384 bytes have come.
  RawClient endless(server.port());
  // The server cannot wait for the end of this head to judge its size, because the end never
  // comes.
  ASSERT_TRUE(endless.send("GET / HTTP/1.1\r\n" + std::string(20000, 'x')));
  EXPECT_EQ(endless.read_until_close(), canned(CannedReply::HeaderTooLarge));
}

TEST_F(HttpServer, RefusedHeads) {
  struct Case {
    std::string bytes;
    std::string reply;
  };
  // A lone line feed is not one of the empty lines that are skipped before a request. HTTP/1.1
  // needs a Host header, and method names are case-sensitive. CONNECT is dropped without a reply.
  const Case cases[] = {
      {"\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", canned(CannedReply::BadRequest)},
      {"GET / HTTP/1.1\r\n\r\n", canned(CannedReply::BadRequest)},
      {"get / HTTP/1.1\r\nHost: x\r\n\r\n", canned(CannedReply::BadRequest)},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: x\r\n", ""},  // the peer ends its side with half a head: no reply
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.bytes));
    // Ends the client's side so that the server sees the half head as cut off and need not wait
    // for the rest of it.
    client.shutdown_write();
    EXPECT_EQ(client.read_until_close(), c.reply);
  }
}

TEST_F(HttpServer, Expectations) {
  {
    RawClient c(server.port());
    // The expectation is matched in any case. The body is held back until the interim reply has
    // come, as a waiting client would do.
    ASSERT_TRUE(c.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\n"));
    EXPECT_EQ(c.read_response(), std::string(conn::kContinue));
    ASSERT_TRUE(c.send("hello"));
    EXPECT_EQ(body_of(c.read_response()), "POST /p 5");
  }
  {
    RawClient c(server.port());
    // The body is sent without waiting, yet the reply must be the refusal alone, followed by a
    // close.
    ASSERT_TRUE(c.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: something\r\n\r\nhello"));
    const std::string reply = c.read_until_close();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 417 Expectation Failed\r\n")) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
  }
  {  // HTTP/1.0 ignores the expectation: the reply is the final one.
    RawClient c(server.port());
    ASSERT_TRUE(c.send("POST /p HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello"));
    // Reading up to the close takes in everything the server sent, so a 200 at the very start
    // proves that no interim reply came before it.
    const std::string reply = c.read_until_close();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("POST /p 5"));
  }
}

TEST_F(HttpServer, Http10ClosesUnlessAskedToKeepAlive) {
  {
    RawClient c(server.port());
    ASSERT_TRUE(c.send("GET /a HTTP/1.0\r\n\r\n"));
    const auto reply = c.read_response();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    RawClient c(server.port());
    ASSERT_TRUE(c.send("GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
    const auto reply = c.read_response();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n"), std::string::npos);
    // Keeping the connection is decided for each request: this one no longer asks for it, so the
    // server closes after the reply.
    ASSERT_TRUE(c.send("GET /b HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(body_of(c.read_response()), "GET /b");
    EXPECT_TRUE(c.closed_by_server());
  }
  {  // HTTP/1.1 closes when asked to.
    RawClient c(server.port());
    // The header is a list: its items are compared without the spaces around them and in any case,
    // so the second one counts as "close".
    ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: x\r\nConnection: Upgrade , CLOSE\r\n\r\n"));
    ASSERT_TRUE(c.read_response());
    EXPECT_TRUE(c.closed_by_server());
  }
}

TEST_F(HttpServer, ChunkedBodies) {
  const std::string head = "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  {
    RawClient c(server.port());
    // The handler sees 5 + 3 = 8 bytes. The chunk extension "a=b" and the trailer line are
    // accepted but are not part of the body.
    ASSERT_TRUE(c.send(head + "5;a=b\r\nhello\r\n3\r\nabc\r\n0\r\nX-Note: 1\r\n\r\n"));
    EXPECT_EQ(body_of(c.read_response()), "POST /p 8");
  }
  // In order: a space after the size, a bare line feed after the size, data longer than its size,
  // a size that is not hexadecimal, and a trailer line without a colon.
  for (const char* bad : {"5 \r\nhello\r\n0\r\n\r\n", "5\nhello\r\n0\r\n\r\n", "5\r\nhelloX\r\n0\r\n\r\n",
                          "g\r\n", "0\r\nnot a header\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    RawClient c(server.port());
    ASSERT_TRUE(c.send(head + bad));
    // The head itself was valid, so the fault is found while the body is read. The whole output is
    // compared, which shows that no other reply was sent first.
    EXPECT_EQ(c.read_until_close(), canned(CannedReply::BadRequest));
  }
}

TEST_F(HttpServer, TenMebibyteCap) {
  // 10 * 1024 * 1024. A body of exactly this size passes and one more byte is refused.
  const std::size_t cap = 10485760;
  {
    RawClient c(server.port());
    ASSERT_TRUE(c.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n" + std::string(cap, 'x')));
    EXPECT_EQ(body_of(c.read_response()), "POST /p 10485760");
  }
  {
    RawClient c(server.port());
    ASSERT_TRUE(c.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10485761\r\n\r\n" + std::string(cap + 1, 'x')));
    const auto reply = c.read_response();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << *reply;
    EXPECT_EQ(body_of(reply), "Request entity too large");
    EXPECT_TRUE(c.closed_by_server());
  }
}

// The time limits on real sockets, on a test clock that moves once the server only waits.
TEST(HttpServerTimes, IdleDropAndPartialHead) {
  {
    auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
    // With a clock passed in, the server waits for start(). The request is thus in the socket
    // before the clock can move, and the elapsed time can be compared exactly.
    tw_test::LiveServer server{tw_test::normal_state(), tw_test::echo_handler, clock};
    RawClient c(server.port());
    ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto t0 = clock->now();
    server.start();
    ASSERT_TRUE(c.read_response());
    EXPECT_TRUE(c.closed_by_server());  // nothing more within 5 s of the reply
    EXPECT_EQ(clock->now() - t0, std::chrono::seconds(5));
  }
  {
    auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
    tw_test::LiveServer server{tw_test::normal_state(), tw_test::echo_handler, clock};
    RawClient c(server.port());
    // The second head lacks its final blank line. Since part of it has come, the 60 s limit for a
    // head applies and not the 5 s allowed to an idle connection, and the client is told with a
    // reply before the close.
    ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n"));
    const auto t0 = clock->now();
    server.start();
    ASSERT_TRUE(c.read_response());
    EXPECT_EQ(c.read_until_close(), conn::canned_reply_bytes(CannedReply::RequestTimeout, false));
    EXPECT_EQ(clock->now() - t0, std::chrono::seconds(60));
  }
}

// Safe mode serves 32 connections at once; the 33rd is established by the system but waits,
// unanswered, until one of the 32 ends.
TEST(HttpServerSafeMode, ThirtyThirdConnectionWaits) {
  tw_test::LiveServer server{tw_test::safe_state(), tw_test::echo_handler};
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 32; ++i) {
    auto c = std::make_unique<RawClient>(server.port());
    ASSERT_TRUE(c->send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c->read_response());  // served, so it holds a permit
    // An unfinished head keeps the connection busy. Left idle after its reply, it could be dropped
    // after 5 s and free its place too early.
    ASSERT_TRUE(c->send("GET /next HTTP/1.1\r\n"));
    held.push_back(std::move(c));
  }
  RawClient waiting(server.port());
  // Being connected proves nothing about being served: the system completes the connection while
  // it is still queued at the listener.
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send("GET /33 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Looks only at this moment and does not wait for a reply that must not come.
  EXPECT_FALSE(waiting.readable_now());
  // Ending one held connection is what lets the waiting one in, and its request has been in the
  // socket since before.
  held.front()->close();
  const auto reply = waiting.read_response();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ends_with("GET /33"));
  EXPECT_NE(reply->find("\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"), std::string::npos);
}

TEST(HttpServerClose, EndsEveryConnectionAndTheListener) {
  tw_test::LiveServer server{tw_test::normal_state(), tw_test::echo_handler};
  RawClient open(server.port());
  // The connection is left in the middle of its second head, so close() has to end one that is
  // still waiting for input.
  ASSERT_TRUE(open.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\n"));
  ASSERT_TRUE(open.read_response());
  server.close();
  EXPECT_TRUE(open.closed_by_server());
  // A refused connection shows that the listener is gone too, not just the connections it had
  // accepted.
  EXPECT_FALSE(RawClient(server.port()).connected());
  server.close();  // a second close has nothing to do
}

TEST(HttpServerListen, ErrorMessages) {
  using filemanager::server::listen_error_message;
  // The named errors carry the address and port, with an IPv6 address written without brackets.
  // Another error such as ENOBUFS falls back to the system's own text and has no address.
  const std::pair<int, std::string> cases[] = {
      {EACCES, "Error: listen EACCES: permission denied ::1:80"},
      {EADDRINUSE, "Error: listen EADDRINUSE: address already in use ::1:80"},
      {EADDRNOTAVAIL, "Error: listen EADDRNOTAVAIL: address not available ::1:80"},
      {ENOBUFS, "Error: listen " + std::error_code(ENOBUFS, std::system_category()).message()},
  };
  for (const auto& [err, text] : cases) {
    // The same error number is tried in both the standard and the asio category, as the message
    // must not depend on which one the error carries.
    EXPECT_EQ(listen_error_message(std::error_code(err, std::system_category()), "::1", 80), text);
    EXPECT_EQ(listen_error_message(std::error_code(err, asio::error::get_system_category()), "::1", 80), text);
  }
}

// curl as the client: connection reuse, HTTP/1.0, chunked uploads and "expect" on large bodies.
class HttpServerCurl : public HttpServer {
 protected:
  void SetUp() override {
    // A skip returns before dir_ is set. TearDown still runs then, and removing an empty path does
    // nothing.
    if (tw_test::run_command("command -v curl").empty()) GTEST_SKIP() << "curl is not installed (scripts/setup installs it)";
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("tw-fm-curl-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file_of(std::size_t size) {
    const auto path = dir_ / std::to_string(size);
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before its path is handed to curl.
    std::ofstream(path, std::ios::binary) << std::string(size, 'z');
    return path.string();
  }
  std::string curl(const std::string& args) {
    // Progress output is off but errors are kept and joined to the output, so a failed transfer
    // shows up in the comparison. The time limit keeps a stuck transfer from hanging the test.
    return tw_test::run_command("curl -s -S --max-time 60 " + args + " 2>&1");
  }

  std::filesystem::path dir_;
};

TEST_F(HttpServerCurl, Requests) {
  // One curl run fetches both addresses and prints the bodies with nothing between them.
  EXPECT_EQ(curl(server.url("/a") + " " + server.url("/b")), "GET /aGET /b");
  EXPECT_EQ(curl("--http1.0 " + server.url("/old")), "GET /old");
  // The header makes curl send the file chunked instead of announcing its length.
  EXPECT_EQ(curl("-H 'Transfer-Encoding: chunked' --data-binary @" + file_of(70000) + " " + server.url("/up")),
            "POST /up 70000");
  // curl announces "Expect: 100-continue" for bodies of this size.
  EXPECT_EQ(curl("--data-binary @" + file_of(10485760) + " " + server.url("/cap")), "POST /cap 10485760");
  // One byte over the cap. The body is thrown away and only the status code is printed.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' --data-binary @" + file_of(10485761) + " " + server.url("/cap")),
            "413");
}

}  // namespace
