/*
 * Runs the connection piper, its one-way pump, the TCP server side and the tag demultiplexer, and
 * judges them by the bytes that arrive and the log lines left behind. In the Piper tests the test
 * holds the outer ends of in-memory pairs, while the piper gets one inner end at once and the
 * other through a connect operation that may wait or fail. Timed cases run on a test clock; the
 * TcpServer tests connect over loopback without one. A piper has to finish before its closing log
 * line can be counted.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "duplex_io.hpp"
#include "log_capture.hpp"
#include "mem_duplex.hpp"
#include "pipe/mux.hpp"
#include "pipe/piper.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace {

using namespace pipes;
using Bytes = std::vector<std::uint8_t>;
using Res = dht::Duplex::Result<void>;

using tw_test::pattern;
using tw_test::receive_all;
using tw_test::send;

// The stream is taken by value, so the coroutine owns it until the piper collects the result.
ConnectOp ready_now(dht::BoxedDuplex s) { co_return std::move(s); }

ConnectOp fails_after(std::chrono::milliseconds d, std::string text) {
  co_await rt::sleep(d);
  co_return std::unexpected(driftsock::IoError(driftsock::IoKind::Other, std::move(text)));
}

// If the piper gives up during the sleep and destroys this operation, the stream is destroyed with
// it.
ConnectOp ready_after(std::chrono::milliseconds d, dht::BoxedDuplex s) {
  co_await rt::sleep(d);
  co_return std::move(s);
}

// Member order matters: the runtime is built from the clock and the logger from the lines, so each
// source has to be declared before its user.
struct Fixture {
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  std::shared_ptr<tw_test::CapturedLines> lines = std::make_shared<tw_test::CapturedLines>();
  cli::Logger logger = tw_test::capture_logger(lines, cli::LogLevel::Info);
};

// 64 MiB each way through a piper between two in-memory streams; the ends half-close in either
// order and every byte arrives in order.
TEST(Piper, CopiesBothWaysAndPassesHalfClosesOn) {
  for (bool client_first : {true, false}) {
    Fixture f;
    // Different seeds make the two directions differ, so bytes sent back to their own sender would
    // fail the comparison.
    const Bytes up = pattern(64 << 20, 1), down = pattern(64 << 20, 2);
    f.runtime.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [client, ready] = tw_test::mem_pair();
      auto [connected, service] = tw_test::mem_pair();
      // The name before :: is looked up only among namespaces and types, so the variable declared
      // here does not hide the piper namespace.
      auto piper = rt::spawn(ex, piper::run(f.logger, std::move(ready), ready_now(std::move(connected))));
      // The service reads to the end before it answers when the client closes first.
      auto service_side = [&](dht::Duplex& s) -> asio::awaitable<Bytes> {
        if (client_first) {
          Bytes got = co_await receive_all(s);
          co_await send(s, down);
          co_return got;
        }
        co_await send(s, down);
        co_return co_await receive_all(s);
      };
      auto client_side = [&](dht::Duplex& s) -> asio::awaitable<Bytes> {
        if (client_first) {
          co_await send(s, up);
          co_return co_await receive_all(s);
        }
        Bytes got = co_await receive_all(s);
        co_await send(s, up);
        co_return got;
      };
      // Both sides run as tasks because 64 MiB cannot fit the 256 KiB queues: a sender only gets
      // on while the far end reads. The tasks use the lambdas' captures by reference, so they are
      // joined before the lambdas go out of scope.
      auto svc = rt::spawn(ex, service_side(*service));
      auto cl = rt::spawn(ex, client_side(*client));
      auto got_up = co_await svc.join();
      auto got_down = co_await cl.join();
      co_await piper.join();
      EXPECT_TRUE(got_up && *got_up == up);
      EXPECT_TRUE(got_down && *got_down == down);
    }());
    EXPECT_EQ(f.lines->count("Destroying connection piper"), 1u) << client_first;
  }
}

TEST(Piper, EarlyCloseReportsThePendingBytesDropped) {
  Fixture f;
  f.runtime.block_on([&]() -> asio::awaitable<void> {
    auto [client, ready] = tw_test::mem_pair();
    auto [connected, service] = tw_test::mem_pair();
    // The default shutdown of send matters here: the piper finds 10 bytes and then the end of the
    // stream, long before the 5 second connect is done.
    co_await send(*client, Bytes(10, 'x'));
    co_await piper::run(f.logger, std::move(ready), ready_after(std::chrono::seconds(5), std::move(connected)));
  }());
  const auto lines = f.lines->all();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(f.lines->count("Starting TCP connection piper"), 1u);
  EXPECT_EQ(f.lines->count("connection closed before remote ready, 10 bytes dropped"), 1u);
  EXPECT_EQ(f.lines->count("Destroying connection piper"), 1u);
}

TEST(Piper, CloseWithNothingPendingLogsNoDrop) {
  Fixture f;
  f.runtime.block_on([&]() -> asio::awaitable<void> {
    auto [client, ready] = tw_test::mem_pair();
    auto [connected, service] = tw_test::mem_pair();
    // Dropping the client marks the stream as ended with no byte in it, so the piper has nothing
    // to report as lost.
    client.reset();
    co_await piper::run(f.logger, std::move(ready), ready_after(std::chrono::seconds(5), std::move(connected)));
  }());
  // Two lines leave no room for a drop message beside the start and the closing line.
  EXPECT_EQ(f.lines->all().size(), 2u);
  EXPECT_EQ(f.lines->count("Destroying connection piper"), 1u);
}

TEST(Piper, ConnectFailureIsTheFinalLinesError) {
  Fixture f;
  f.runtime.block_on([&]() -> asio::awaitable<void> {
    auto [client, ready] = tw_test::mem_pair();
    // The stream stays open (no shutdown), so the failed connect ends the piper and not an early
    // close by the client.
    co_await send(*client, Bytes(5, 'x'), false);
    co_await piper::run(f.logger, std::move(ready),
                        fails_after(std::chrono::seconds(1), "PEER_NOT_FOUND: Peer not found"));
  }());
  // The 5 waiting bytes get no drop line of their own when the connect fails.
  EXPECT_EQ(f.lines->all().size(), 2u);
  EXPECT_EQ(f.lines->count("Destroying connection piper due to error: PEER_NOT_FOUND: Peer not found"), 1u);
}

// 100 KiB sent while the connect runs: 64 KiB are kept, the rest waits in the stream and follows
// in order once the connection is there.
TEST(Piper, PreBuffersAtMost64KiBWhileConnecting) {
  Fixture f;
  const Bytes data = pattern(100 * 1024, 3);
  f.runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, ready] = tw_test::mem_pair(1 << 20);
    auto [connected, service] = tw_test::mem_pair(1 << 20);
    // Nobody reads yet, so the queue must hold all 102400 bytes or this await would never finish.
    // The shutdown that follows is hidden behind the bytes the piper leaves unread, so it does not
    // count as an early close.
    co_await send(*client, data);
    auto piper = rt::spawn(ex, piper::run(f.logger, std::move(ready), ready_after(std::chrono::seconds(2), std::move(connected))));
    // Halfway through the connect the piper has stopped reading: what it did not take waits in
    // the local connection.
    co_await rt::sleep(std::chrono::seconds(1));
    // 102400 - 65536 = 36864 bytes are still in the queue.
    EXPECT_EQ(client->unread(), data.size() - 64 * 1024);
    Bytes got = co_await receive_all(*service);
    EXPECT_EQ(got, data);
    service.reset();
    client.reset();
    co_await piper.join();
  }());
}

// A reader that hands out the chunks of its script, each cut to the buffer offered, and notes
// the size of every buffer offered; what is written to it is kept.
class ScriptedReader final : public dht::Duplex {
 public:
  explicit ScriptedReader(std::vector<std::size_t> chunks) : chunks_(std::move(chunks)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // Noted before the end check, so the read that returns 0 is listed too: a script of n chunks
    // read to its end gives n + 1 entries.
    offered.push_back(buf.size());
    if (next_ == chunks_.size()) co_return 0;
    // A chunk is used up even when the buffer cuts it, and the rest is lost. The byte totals below
    // therefore hold only while each chunk fits the buffer offered for it.
    const std::size_t n = std::min(buf.size(), chunks_[next_++]);
    std::fill_n(buf.begin(), n, std::uint8_t{7});
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    written += data.size();
    co_return data.size();
  }
  asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }

  std::vector<std::size_t> offered;
  std::size_t written = 0;

 private:
  std::vector<std::size_t> chunks_;
  std::size_t next_ = 0;
};

// The pump reads 16 KiB at a time until a read fills that, then 64 KiB at a time; a connection
// whose reads never fill 16 KiB keeps the small buffer. Every byte goes through either way.
TEST(Pump, ReadsGrowFrom16To64KiBOnceAReadFillsTheBuffer) {
  // In the first case 1000 leaves the buffer at 16384, the full read of 16384 raises it to 65536,
  // and the later short read of 100 does not shrink it again. In the second, 16383 and 1 add up to
  // 16384, but no single read fills the buffer, so it stays small.
  const struct {
    std::vector<std::size_t> chunks;
    std::vector<std::size_t> offered;
  } cases[] = {
      {{1000, 16384, 65536, 100}, {16384, 16384, 65536, 65536, 65536}},
      {{16383, 1, 16383}, {16384, 16384, 16384, 16384}},
      {{}, {16384}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ScriptedReader reader(c.chunks);
    ScriptedReader writer(std::vector<std::size_t>{});
    const Res r = f.runtime.block_on(pump::run(reader, writer, f.logger, "Data from local to remote", "Local end"));
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(reader.offered, c.offered);
    std::size_t total = 0;
    for (std::size_t n : c.chunks) total += n;
    EXPECT_EQ(writer.written, total);
  }
}

TEST(TcpServer, RefusedAndUnresolvableTargetsEndThePiperWithTheirError) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
  auto lines = std::make_shared<tw_test::CapturedLines>();
  const auto logger = tw_test::capture_logger(lines, cli::LogLevel::Info);
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::uint16_t closed_port;
    {
      // Port 0 lets the system pick a free port. The acceptor closes at the end of this block, so
      // nothing listens there and a connect is refused.
      asio::ip::tcp::acceptor a(ex, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
      closed_port = a.local_endpoint().port();
    }
    auto [client, served] = tw_test::mem_pair();
    // The .invalid top-level domain is reserved and never resolves.
    const LocalTarget refused{"127.0.0.1", closed_port}, nowhere{"host.invalid", 80};
    co_await tcp_server::run(logger, refused, std::move(served));
    auto [client2, served2] = tw_test::mem_pair();
    co_await tcp_server::run(logger, nowhere, std::move(served2));
  }());
  // 111 is ECONNREFUSED on Linux, so this text is tied to that platform.
  EXPECT_EQ(lines->count("Destroying connection piper due to error: Connection refused (os error 111)"), 1u);
  EXPECT_EQ(lines->count("Connected"), 0u);
  const bool unresolved = lines->count("Destroying connection piper due to error: could not resolve to any address") == 1;
  EXPECT_TRUE(unresolved);
}

// Real loopback sockets on both sides: a TCP client, the piper with a TCP connect to an echo-less
// service; 64 MiB each way byte for byte.
TEST(TcpServer, PipesRealSockets64MiBEachWay) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .clock = nullptr}};
  auto lines = std::make_shared<tw_test::CapturedLines>();
  const auto logger = tw_test::capture_logger(lines, cli::LogLevel::Info);
  const Bytes up = pattern(64 << 20, 4), down = pattern(64 << 20, 5);
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    using asio::ip::tcp;
    const auto lo = asio::ip::make_address_v4("127.0.0.1");
    tcp::acceptor service_acceptor(ex, tcp::endpoint(lo, 0)), front(ex, tcp::endpoint(lo, 0));
    const std::uint16_t service_port = service_acceptor.local_endpoint().port();
    tcp::socket client(ex);
    // The connect can finish before the accept below is started, because the listening socket
    // queues the connection in the kernel.
    co_await client.async_connect(front.local_endpoint(), asio::use_awaitable);
    tcp::socket accepted = co_await front.async_accept(asio::use_awaitable);
    const LocalTarget target{"127.0.0.1", service_port};
    // Spawned rather than awaited: the service's accept on the next line completes only once the
    // piper has connected to it.
    auto piper = rt::spawn(ex, tcp_server::run(logger, target, tcp_duplex(std::move(accepted))));
    auto service = tcp_duplex(co_await service_acceptor.async_accept(asio::use_awaitable));
    auto client_d = tcp_duplex(std::move(client));
    // Each end sends and receives at once, as a real client and service would.
    auto service_tx = rt::spawn(ex, send(*service, down));
    auto client_tx = rt::spawn(ex, send(*client_d, up));
    auto svc = rt::spawn(ex, receive_all(*service));
    auto cl = rt::spawn(ex, receive_all(*client_d));
    auto got_up = co_await svc.join();
    auto got_down = co_await cl.join();
    // The send tasks hold references to the streams, so they are joined before the streams go out
    // of scope.
    co_await service_tx.join();
    co_await client_tx.join();
    EXPECT_TRUE(got_up && *got_up == up);
    EXPECT_TRUE(got_down && *got_down == down);
    co_await piper.join();
  }());
  EXPECT_EQ(lines->count("Connected"), 1u);
  EXPECT_EQ(lines->count("Destroying connection piper"), 1u);
}

// --- tag demultiplexer ---

struct Served {
  std::string which;
  Bytes first_bytes;
};

// The result is stored through a reference, so the Served object must outlive the handler. The
// coroutine reaches its captures through the closure, which therefore has to stay alive until the
// coroutine ends.
mux::Handler handler(Served& out, std::string name) {
  return [&out, name](dht::BoxedDuplex s) -> asio::awaitable<void> {
    out.which = name;
    Bytes buf(16);
    // One read is enough: the test wrote tag and payload in one piece before the routing began.
    // Had the demultiplexer taken more than the tag byte, the payload seen here would be short.
    auto n = co_await s->read_some(buf);
    if (n) out.first_bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  };
}

TEST(Mux, RoutesByTagAndLeavesThePayload) {
  for (std::uint8_t tag : {mux::TAG_TCP, mux::TAG_UDP}) {
    Fixture f;
    // Replaces the fixture's Info logger with one that captures from Debug up.
    f.logger = tw_test::capture_logger(f.lines);
    Served served;
    auto r = f.runtime.block_on([&]() -> asio::awaitable<Res> {
      auto [client, server] = tw_test::mem_pair();
      const Bytes tagged{tag, 1, 2, 3};
      co_await send(*client, tagged, false);
      co_return co_await mux::accept_tagged(f.logger, std::move(server), handler(served, "tcp"), handler(served, "udp"));
    }());
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(served.which, tag == 1 ? "tcp" : "udp");
    EXPECT_EQ(served.first_bytes, (Bytes{1, 2, 3}));
    EXPECT_EQ(f.lines->count(tag == 1 ? "Tagged TCP connection" : "Tagged UDP connection"), 1u);
  }
}

struct TagCase {
  std::optional<std::uint8_t> byte;  // none: the client closes
  std::chrono::seconds delay;
  std::string error;  // empty: served
};

TEST(Mux, FailuresDropTheStreamWithTheirText) {
  // 0x0a checks that the tag is printed with two digits. The delays of 29 and 31 seconds lie on
  // either side of the time limit for the tag.
  const std::vector<TagCase> cases{
      {0x00, std::chrono::seconds(0), "unknown stream tag 0x00"},
      {0xab, std::chrono::seconds(0), "unknown stream tag 0xab"},
      {0x0a, std::chrono::seconds(0), "unknown stream tag 0x0a"},
      {std::nullopt, std::chrono::seconds(0), "early eof"},
      {1, std::chrono::seconds(29), ""},
      {1, std::chrono::seconds(31), "no stream tag"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.logger = tw_test::capture_logger(f.lines);
    Served served;
    auto r = f.runtime.block_on([&]() -> asio::awaitable<Res> {
      auto ex = co_await asio::this_coro::executor;
      auto [client, server] = tw_test::mem_pair();
      auto client_side = [&]() -> asio::awaitable<void> {
        co_await rt::sleep(c.delay);
        const Bytes tag_byte{c.byte.value_or(0)};
        if (c.byte) co_await send(*client, tag_byte, false);
        else client.reset();
        // The client stays open well past the time limit, so a late tag is reported as missing and
        // not as an early end.
        co_await rt::sleep(std::chrono::seconds(60));
        client.reset();
      };
      auto writer = rt::spawn(ex, client_side());
      auto result = co_await mux::accept_tagged(f.logger, std::move(server), handler(served, "tcp"), handler(served, "udp"));
      // The writer may still be in its long sleep and uses the client and the lambda by reference,
      // so it is stopped, and its end awaited, before they go out of scope.
      co_await writer.abort_and_wait();
      co_return result;
    }());
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(served.which, "tcp");
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(f.lines->count("Connection dropped: " + c.error), 1u) << c.error;
      EXPECT_EQ(served.which, "");
    }
  }
}

}  // namespace
