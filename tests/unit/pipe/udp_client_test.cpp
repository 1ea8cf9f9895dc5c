// The client's UDP session between an inbox of local datagrams and an in-memory tunnel stream, the
// local UDP listener with several sessions answering from its socket, and its end on a socket
// error.

#include <gtest/gtest.h>

#include <atomic>

#include <netdb.h>

#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "frames.hpp"
#include "gated_flush.hpp"
#include "log_capture.hpp"
#include "mem_duplex.hpp"
#include "pipe/udp_frame.hpp"
#include "pipe/udp_proxy.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace {

using namespace pipes;
using Bytes = std::vector<std::uint8_t>;
using asio::ip::udp;
using tw_test::FlushGate;
using tw_test::GatedFlush;
using tw_test::read_frames;

const std::string kPeer = "127.0.0.1:5000";

ConnectOp opened_now(dht::BoxedDuplex s) { co_return std::move(s); }
ConnectOp refused_now(std::string text) {
  co_return std::unexpected(driftsock::IoError(driftsock::IoKind::Other, std::move(text)));
}

struct Session {
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  std::shared_ptr<tw_test::CapturedLines> lines = std::make_shared<tw_test::CapturedLines>();
  cli::Logger logger = tw_test::capture_logger(lines);

  // The local socket the session answers from.
  static std::shared_ptr<udp::socket> local_socket(const asio::any_io_executor& ex) {
    return std::make_shared<udp::socket>(ex, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  }
  // A session's way to that socket; the sends are served while `serving` runs (not at all when
  // it is not started).
  rt::TaskHandle<void> serving;
  SocketSender sender(const asio::any_io_executor& ex, bool serve = false) {
    auto [tx, queue] = udp_proxy::socket_sends();
    if (serve) serving = rt::spawn(ex, serve_sends_on(local_socket(ex), std::move(queue)));
    return tx;
  }
  static asio::awaitable<void> serve_sends_on(std::shared_ptr<udp::socket> socket,
                                              rt::UnboundedReceiver<OutgoingDatagram> queue) {
    co_await udp_proxy::serve_sends(*socket, queue);
  }
};

const udp::endpoint kSource(asio::ip::make_address_v4("127.0.0.1"), 9);

// A written frame only marks the stream for flushing: while the flush waits, the next datagram
// is written all the same.
TEST(UdpClientSession, AFlushUnderWayDoesNotHoldBackTheNextDatagram) {
  Session s;
  auto gate = std::make_shared<FlushGate>();
  s.runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = tw_test::mem_pair();
    auto [tx, rx] = rt::unbounded_channel<Datagram>();
    tx.send(Bytes{1, 2, 3});
    auto session = rt::spawn(ex, udp_client::run(s.logger, kPeer, kSource, s.sender(ex), std::move(rx),
                                                 opened_now(std::make_unique<GatedFlush>(std::move(client), gate))));
    const auto first = co_await read_frames(*server, 1);
    EXPECT_EQ(first, (std::vector<Bytes>{Bytes{1, 2, 3}}));
    tx.send(Bytes{4, 5});
    auto second = co_await rt::timeout(std::chrono::seconds(5), read_frames(*server, 1));
    EXPECT_EQ(second, std::optional(std::vector<Bytes>{Bytes{4, 5}}));
    EXPECT_GE(gate->started.load(), 1);
    if (!second) session.abort();  // held behind its flush, it would never see the inbox close
    { auto closed = std::move(tx); }  // the listener lets go: the session ends without an error
    co_await session.join();
  }());
  EXPECT_EQ(s.lines->count("Remote close for " + kPeer), 1u);
  EXPECT_EQ(s.lines->all().size(), 1u);
}

// A connect that fails writes its error and nothing else.
TEST(UdpClientSession, AFailedConnectWritesOnlyItsError) {
  Session s;
  s.runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::unbounded_channel<Datagram>();
    tx.send(Bytes{1});
    ConnectOp failing = refused_now("no way");
    co_await udp_client::run(s.logger, kPeer, kSource, s.sender(ex), std::move(rx), std::move(failing));
  }());
  EXPECT_EQ(s.lines->all().size(), 1u);
  EXPECT_EQ(s.lines->count("Remote error for " + kPeer + ": no way"), 1u);
}

// Once the server has ended its side the session still hands datagrams to the stream; a write or
// a flush that fails ends it with "broken pipe", whatever the stream reported.
TEST(UdpClientSession, WriteAndFlushFailuresAreABrokenPipe) {
  for (const bool flush_fails : {false, true}) {
    Session s;
    auto gate = std::make_shared<FlushGate>();
    gate->mode = flush_fails ? FlushGate::Mode::Fail : FlushGate::Mode::Pass;
    s.runtime.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [client, server] = tw_test::mem_pair();
      auto [tx, rx] = rt::unbounded_channel<Datagram>();
      auto session = rt::spawn(ex, udp_client::run(s.logger, kPeer, kSource, s.sender(ex), std::move(rx),
                                                   opened_now(std::make_unique<GatedFlush>(std::move(client), gate))));
      if (!flush_fails) {
        (void)co_await server->shutdown();
        co_await rt::sleep(std::chrono::seconds(1));  // the session has read the end by now
        tx.send(Bytes{6});
        const auto six = co_await read_frames(*server, 1);
        EXPECT_EQ(six, (std::vector<Bytes>{Bytes{6}}));
        server.reset();
      }
      tx.send(Bytes{7});
      co_await session.join();
    }());
    const auto all = s.lines->all();
    ASSERT_EQ(all.size(), 2u) << flush_fails;
    EXPECT_NE(all[0].find("Remote error for " + kPeer + ": broken pipe"), std::string::npos) << all[0];
    EXPECT_NE(all[1].find("Remote close for " + kPeer), std::string::npos) << all[1];
  }
}

// An answer that cannot be sent to the source is logged and dropped; the session goes on.
TEST(UdpClientSession, ASendErrorIsLoggedAndTheSessionStays) {
  Session s;
  s.runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = tw_test::mem_pair();
    auto [tx, rx] = rt::unbounded_channel<Datagram>();
    // An IPv6 source cannot be reached from the IPv4 socket.
    const udp::endpoint unreachable(asio::ip::make_address_v6("::1"), 9);
    auto session = rt::spawn(ex, udp_client::run(s.logger, kPeer, unreachable, s.sender(ex, true), std::move(rx),
                                                 opened_now(std::move(client))));
    const auto answer = udp_frame::encode(Bytes{8, 8});
    (void)co_await dht::write_all(*server, answer);
    co_await rt::sleep(std::chrono::seconds(1));
    tx.send(Bytes{9});
    const auto nine = co_await read_frames(*server, 1);
    EXPECT_EQ(nine, (std::vector<Bytes>{Bytes{9}}));
    { auto closed = std::move(tx); }
    co_await session.join();
  }());
  EXPECT_EQ(s.lines->count("UDP response for " + kPeer + ": 2 bytes"), 1u);
  EXPECT_EQ(s.lines->count("Send error to " + kPeer +
                           ": Address family not supported by protocol (os error 97)"),
            1u);
  EXPECT_EQ(s.lines->count("Remote close for " + kPeer), 1u);
}

// A receive error of the local socket ends the listener with one line.
TEST(UdpListener, ASocketErrorEndsTheLoop) {
  Session s;
  s.runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto socket = Session::local_socket(ex);
    auto loop = rt::spawn(ex, udp_proxy::recv_loop(socket, StreamConnectSettings{}, s.logger));
    co_await rt::sleep(std::chrono::seconds(1));
    socket->close();
    co_await loop.join();
  }());
  const auto all = s.lines->all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].find("Proxy socket error: Operation canceled (os error 125)"), std::string::npos) << all[0];
}

// The far end of one session's stream: every frame goes back as it came.
asio::awaitable<void> echo_frames(dht::BoxedDuplex far) {
  Bytes buf(4096);
  for (;;) {
    auto n = co_await far->read_some(buf);
    if (!n || *n == 0) co_return;
    auto w = co_await dht::write_all(*far, std::span<const std::uint8_t>(buf.data(), *n));
    if (!w) co_return;
  }
}

// One local program: sends its numbered datagrams one at a time and takes each answer; the
// answers that come back, with the addresses they came from.
asio::awaitable<std::vector<std::pair<Bytes, udp::endpoint>>> ping(udp::endpoint listener, std::uint8_t id, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket s(ex, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::vector<std::pair<Bytes, udp::endpoint>> answers;
  Bytes buf(64);
  for (int i = 0; i < rounds; ++i) {
    const Bytes d{id, static_cast<std::uint8_t>(i)};
    co_await s.async_send_to(asio::buffer(d), listener, asio::use_awaitable);
    udp::endpoint from;
    const std::size_t n = co_await s.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    answers.emplace_back(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), from);
  }
  co_return answers;
}

// Several sources at once on a runtime of several threads: their sessions answer from the
// listener's socket while the loop goes on receiving, and every source gets its own answers, in
// order, from the address it sent to.
TEST(UdpListener, SessionsAnswerFromTheListenersSocketWhileItReceives) {
  constexpr std::uint8_t kSources = 6;
  constexpr int kRounds = 100;
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 4, .clock = std::make_shared<rt::TestClock>()}};
  auto lines = std::make_shared<tw_test::CapturedLines>();
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto socket = Session::local_socket(ex);
    const udp::endpoint listener = socket->local_endpoint();
    std::atomic<int> opened{0};
    udp_proxy::ConnectFactory connect = [&opened, ex] {
      ++opened;
      auto [near, far] = tw_test::mem_pair();
      rt::spawn(ex, echo_frames(std::move(far))).detach();
      return opened_now(std::move(near));
    };
    auto loop = rt::spawn(ex, udp_proxy::recv_loop(socket, std::move(connect), tw_test::capture_logger(lines)));
    socket.reset();
    std::vector<rt::TaskHandle<std::vector<std::pair<Bytes, udp::endpoint>>>> sources;
    for (std::uint8_t id = 0; id < kSources; ++id) sources.push_back(rt::spawn(ex, ping(listener, id, kRounds)));
    for (std::uint8_t id = 0; id < kSources; ++id) {
      auto answers = co_await sources[id].join();
      EXPECT_TRUE(answers.has_value());
      if (!answers) continue;
      EXPECT_EQ(answers->size(), std::size_t(kRounds));
      for (std::size_t i = 0; i < answers->size(); ++i) {
        EXPECT_EQ((*answers)[i].first, (Bytes{id, static_cast<std::uint8_t>(i)})) << int(id) << " " << i;
        EXPECT_EQ((*answers)[i].second, listener);
      }
    }
    EXPECT_EQ(opened.load(), kSources);
    (void)co_await loop.abort_and_wait();
  }());
}

// A bind host that does not resolve fails both listeners with the resolver's own error, whatever
// this machine's resolver makes of the name.
TEST(Listeners, AHostThatDoesNotResolveGivesTheResolversError) {
  Session s;
  s.runtime.block_on([&]() -> asio::awaitable<void> {
    const ClientContext ctx{.logger = s.logger, .dht = dht::Dht{}, .server_key = {}, .stream_tag = {}};
    const std::string host = "host.invalid";
    auto resolved = co_await resolve_host(host);
    EXPECT_FALSE(resolved.has_value());
    if (resolved) co_return;
    auto tcp = co_await tcp_proxy::run(ctx, host, 0);
    auto udp = co_await udp_proxy::run(ctx, host, 0);
    for (const auto* failed : {&tcp, &udp}) {
      EXPECT_FALSE(failed->has_value());
      if (!failed->has_value()) {
        EXPECT_EQ(failed->error().message(), resolved.error().message());
      }
    }
  }());
}

// The resolver's codes as texts: its own message, or the system's error where it failed itself.
TEST(Listeners, ResolverErrorTexts) {
  EXPECT_EQ(lookup_error(EAI_NONAME, 0).message(), "failed to lookup address information: Name or service not known");
  EXPECT_EQ(lookup_error(EAI_AGAIN, 0).message(),
            "failed to lookup address information: Temporary failure in name resolution");
  EXPECT_EQ(lookup_error(EAI_SYSTEM, ECONNREFUSED).message(), "Connection refused (os error 111)");
}

}  // namespace
