// The client's UDP session between an inbox of local datagrams and an in-memory tunnel stream, and
// the local UDP listener's end on a socket error.

#include <gtest/gtest.h>

#include <atomic>

#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "frames.hpp"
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
using tw_test::read_frames;

const std::string kPeer = "127.0.0.1:5000";

// How the session's stream flushes: a tunnel's flush waits for the peer's acknowledgement; this
// one holds until it is cancelled, passes at once, or fails at once.
struct FlushGate {
  enum class Mode { Hold, Pass, Fail };
  Mode mode = Mode::Hold;
  rt::Notify never;
  std::atomic<int> started{0};
};

class GatedFlush final : public dht::Duplex {
 public:
  GatedFlush(dht::BoxedDuplex inner, std::shared_ptr<FlushGate> gate) : inner_(std::move(inner)), gate_(std::move(gate)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    co_return co_await inner_->read_some(out);
  }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    co_return co_await inner_->write_some(data);
  }
  asio::awaitable<Result<void>> flush() override {
    ++gate_->started;
    if (gate_->mode == FlushGate::Mode::Fail)
      co_return std::unexpected(driftsock::IoError(driftsock::IoKind::ConnectionReset, "reset"));
    if (gate_->mode == FlushGate::Mode::Pass) co_return Result<void>{};
    (void)co_await gate_->never.wait();
    co_return std::unexpected(dht::cancelled());
  }
  asio::awaitable<Result<void>> shutdown() override { co_return co_await inner_->shutdown(); }

 private:
  dht::BoxedDuplex inner_;
  std::shared_ptr<FlushGate> gate_;
};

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
    auto session = rt::spawn(ex, udp_client::run(s.logger, kPeer, kSource, Session::local_socket(ex), std::move(rx),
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
    co_await udp_client::run(s.logger, kPeer, kSource, Session::local_socket(ex), std::move(rx), std::move(failing));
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
      auto session = rt::spawn(ex, udp_client::run(s.logger, kPeer, kSource, Session::local_socket(ex), std::move(rx),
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
    auto session = rt::spawn(ex, udp_client::run(s.logger, kPeer, unreachable, Session::local_socket(ex), std::move(rx),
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

// A bind host that does not resolve fails both listeners with the resolver's own error.
TEST(Listeners, AHostThatDoesNotResolveGivesTheResolversError) {
  Session s;
  s.runtime.block_on([&]() -> asio::awaitable<void> {
    const ClientContext ctx{.logger = s.logger, .dht = dht::Dht{}, .server_key = {}, .stream_tag = {}};
    const std::string host = "host.invalid";
    auto tcp = co_await tcp_proxy::run(ctx, host, 0);
    auto udp = co_await udp_proxy::run(ctx, host, 0);
    for (const auto* failed : {&tcp, &udp}) {
      EXPECT_FALSE(failed->has_value());
      if (!failed->has_value()) {
        EXPECT_TRUE(failed->error().message().starts_with("failed to lookup address information: "))
            << failed->error().message();
      }
    }
  }());
}

}  // namespace
