// Serving incoming tunnel streams: the guarded stream's close callback, per-peer counts and their
// "Disconnected from {}" lines, the loop's lines in order, piping to a real local TCP service, and
// a port that fails its check.

#include <gtest/gtest.h>

#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "dht/z32.hpp"
#include "rt/runtime.hpp"
#include "server/connection.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"
#include "unit/pipe/log_capture.hpp"
#include "unit/server/server_util.hpp"
#include "unit/pipe/mem_duplex.hpp"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Fills all 32 bytes with one value, so a key can be rebuilt from a single byte: two calls with
// 0xA1 give equal keys, which is how two streams are made to come from the same peer.
std::array<std::uint8_t, 32> key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return k;
}

// Index of the first line from `from` on that ends with `text`; -1 when none.
long line_index(const std::vector<std::string>& lines, std::string_view text, long from = 0) {
  // `from` must not be negative, because the cast to size_t below would turn -1 into a huge index.
  for (long i = from; i < static_cast<long>(lines.size()); ++i) {
    std::string_view v = lines[static_cast<std::size_t>(i)];
    while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
    // Only the tail is compared, so a prefix before the message does not matter. A trailing
    // newline would defeat this, hence the trimming first.
    if (v.ends_with(text)) return i;
  }
  return -1;
}

TEST(GuardedStream, RunsItsCallbackOnceAtTheFirstEndOrAtTheDrop) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    // The end of the stream runs it; the drop then does not run it again.
    {
      // Declared before the guarded stream, since the callback holds a reference to it and may
      // still run while that stream is being destroyed.
      int runs = 0;
      auto [ours, theirs] = tw_test::mem_pair();
      // Run on drop is set here, so the later reset could run the callback a second time; the last
      // check of this block rules that out.
      auto guarded = std::make_unique<server::GuardedStream>(std::move(ours), [&runs] { ++runs; }, true);
      const std::vector<std::uint8_t> hi{'h', 'i'};
      (void)co_await dht::write_all(*theirs, hi);
      (void)co_await theirs->shutdown();
      std::array<std::uint8_t, 8> buf{};
      auto n = co_await guarded->read_some(buf);
      // A failed read becomes 99, more than the 8-byte buffer can hold, so an error passes neither
      // for data nor for the 0 that marks the end.
      EXPECT_EQ(n.value_or(99), 2u);
      EXPECT_EQ(runs, 0);
      n = co_await guarded->read_some(buf);
      EXPECT_EQ(n.value_or(99), 0u);
      EXPECT_EQ(runs, 1);
      // Reads once more past the end before the drop. The result is not looked at, only that
      // neither step raises the count above 1.
      n = co_await guarded->read_some(buf);
      guarded.reset();
      EXPECT_EQ(runs, 1);
    }
    // Never read: the drop runs it, when run on drop is set.
    for (bool run_on_drop : {true, false}) {
      int runs = 0;
      auto [ours, theirs] = tw_test::mem_pair();
      auto guarded = std::make_unique<server::GuardedStream>(std::move(ours), [&runs] { ++runs; }, run_on_drop);
      guarded.reset();
      EXPECT_EQ(runs, run_on_drop ? 1 : 0);
    }
  }());
}

// One opened stream as the client sees it. The vector keeps the order of sending, and the steps
// below rely on it: entries 0 and 1 belong to peer A, entry 2 to peer B.
struct Peer {
  std::array<std::uint8_t, 32> key;
  std::unique_ptr<tw_test::MemDuplex> end;  // the client's end of the stream
};

TEST(IncomingConnections, ServesEachStreamToTheLocalServiceAndSaysGoodbyeOncePerPeer) {
  auto lines = std::make_shared<tw_test::CapturedLines>();
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which is read back below for the context.
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    auto accepted = std::make_shared<std::atomic<int>>(0);
    // The service holds the acceptor by reference, so it has to be finished before this
    // coroutine's locals go away.
    auto service = rt::spawn(ex, server_test::echo_service(acceptor, accepted));

    server::ConnectionContext ctx;
    ctx.logger = tw_test::capture_logger(lines);
    ctx.host = jsval::Value("127.0.0.1");
    ctx.port = jsval::Value(static_cast<double>(acceptor.local_endpoint().port()));
    ctx.mode = server::ProtocolMode::Tcp;
    auto [tx, rx] = rt::bounded_channel<dht::TunnelStream>(dht::INCOMING_QUEUE);
    auto loop = rt::spawn(ex, server::connection::handle_incoming(ctx, std::move(rx)));

    // Peer A opens two streams, peer B one.
    std::vector<Peer> peers;
    for (std::uint8_t who : {0xA1, 0xA1, 0xB2}) {
      auto [server_end, client_end] = tw_test::mem_pair();
      dht::TunnelStream stream;
      stream.io = std::move(server_end);
      stream.remote_public_key = key_of(who);
      (void)co_await tx.send(std::move(stream));
      peers.push_back(Peer{key_of(who), std::move(client_end)});
    }
    const std::string a = dht::z32::encode(key_of(0xA1));
    const std::string b = dht::z32::encode(key_of(0xB2));
    // All three streams must be piped before the pings start, so the captured lines are complete
    // when their order is checked.
    EXPECT_TRUE(co_await server_test::until([&] { return lines->count("TCP connection piped") == 3; }));

    // Every stream reaches the service and back.
    for (auto& p : peers) {
      const std::vector<std::uint8_t> ping{'p', 'i', 'n', 'g'};
      EXPECT_TRUE((co_await dht::write_all(*p.end, ping)).has_value());
      std::vector<std::uint8_t> got;
      std::array<std::uint8_t, 16> buf{};
      // One read may return only part of the four bytes. An error or an early end leaves `got`
      // short, and the comparison then fails.
      while (got.size() < ping.size()) {
        auto n = co_await p.end->read_some(buf);
        if (!n || *n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
      }
      EXPECT_EQ(got, ping);
    }
    // The service counts a connection before it starts echoing, so once all three pings are back
    // the count must already be 3.
    EXPECT_EQ(accepted->load(), 3);

    // The loop's lines for the first stream, in order.
    auto all = lines->all();
    const long first = line_index(all, "Incoming connection received from " + a);
    // Stops here when the line is missing, since -1 must not be used as a start index.
    // GoogleTest's own ASSERT macros use a plain return, which a coroutine does not allow.
    CO_ASSERT_TRUE(first >= 0);
    // The exact offsets 1 and 2 show that no line of another stream falls between the three lines
    // of this one.
    EXPECT_EQ(line_index(all, "Handling TCP connection", first), first + 1);
    EXPECT_EQ(line_index(all, "TCP connection piped", first), first + 2);
    EXPECT_EQ(lines->count("Incoming connection received from " + a), 2u);
    EXPECT_EQ(lines->count("Incoming connection received from " + b), 1u);

    // Peer A's first stream ends: A still has one open, so no goodbye yet.
    (void)co_await peers[0].end->shutdown();
    // Waiting for the pipe's end gives the zero check below its meaning: the first stream is
    // really over, and A's open count has gone from 2 to 1, not to 0.
    EXPECT_TRUE(co_await server_test::until([&] { return lines->count("Destroying connection piper") == 1; }));
    EXPECT_EQ(lines->count("Disconnected from " + a), 0u);
    // B's only stream ends: B's goodbye.
    (void)co_await peers[2].end->shutdown();
    EXPECT_TRUE(co_await server_test::until([&] { return lines->count("Disconnected from " + b) == 1; }));
    // A's last stream ends (dropped by the client): A's goodbye, once.
    peers[1].end.reset();
    EXPECT_TRUE(co_await server_test::until([&] { return lines->count("Disconnected from " + a) == 1; }));
    EXPECT_TRUE(co_await server_test::until([&] { return lines->count("Destroying connection piper") == 3; }));
    // The wait above stopped as soon as it saw one goodbye. Counting again after all three pipes
    // are gone would catch a second one.
    EXPECT_EQ(lines->count("Disconnected from " + a), 1u);
    EXPECT_EQ(lines->count("Disconnected from " + b), 1u);
    {
      std::lock_guard lock(ctx.counts->lock);
      // A peer whose last stream ended must have its entry removed, not left behind with a count
      // of zero.
      EXPECT_TRUE(ctx.counts->open.empty());
    }

    // The queue closes: the loop ends.
    tx = rt::Sender<dht::TunnelStream>{};
    EXPECT_TRUE(co_await server_test::until([&] { return loop.is_finished(); }));
    // Closing the acceptor makes the pending accept fail, which ends the service. It is then
    // waited for while the acceptor still exists.
    acceptor.close();
    (void)co_await service.abort_and_wait();
  }());
}

TEST(IncomingConnections, APortThatFailsItsCheckClosesEveryStreamWithoutALineOfItsOwn) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (auto mode : {server::ProtocolMode::Tcp, server::ProtocolMode::Udp}) {
      auto lines = std::make_shared<tw_test::CapturedLines>();
      server::ConnectionContext ctx;
      ctx.logger = tw_test::capture_logger(lines);
      ctx.host = jsval::Value("127.0.0.1");
      // Above 65535, the highest port number there is, so no target address can be made from it.
      ctx.port = jsval::Value(70000.0);
      ctx.mode = mode;
      EXPECT_FALSE(server::connection::target_address(ctx).has_value());
      auto [tx, rx] = rt::bounded_channel<dht::TunnelStream>(dht::INCOMING_QUEUE);
      auto loop = rt::spawn(ex, server::connection::handle_incoming(ctx, std::move(rx)));
      auto [server_end, client_end] = tw_test::mem_pair();
      dht::TunnelStream stream;
      stream.io = std::move(server_end);
      stream.remote_public_key = key_of(0xC3);
      (void)co_await tx.send(std::move(stream));
      // The client sees its stream end.
      std::array<std::uint8_t, 8> buf{};
      auto n = co_await client_end->read_some(buf);
      EXPECT_EQ(n.value_or(99), 0u);
      const std::string c = dht::z32::encode(key_of(0xC3));
      EXPECT_TRUE(co_await server_test::until([&] { return lines->count("Disconnected from " + c) == 1; }));
      const bool udp = mode == server::ProtocolMode::Udp;
      // The handling and piped lines appear just as they do for a good port, and the goodbye
      // follows although the stream carried no data.
      const std::vector<std::string> expected = {
          "Incoming connection received from " + c,
          udp ? "Handling UDP connection" : "Handling TCP connection",
          udp ? "UDP connection framed and piped" : "TCP connection piped",
          "Disconnected from " + c,
      };
      auto all = lines->all();
      // The exact size is what proves that the failed check logs nothing itself: `lines` is new
      // for each mode, so there must be four lines and no fifth.
      CO_ASSERT_EQ(all.size(), expected.size());
      // Searching from i must hit at i itself; a line that came later than expected would give a
      // larger index, a missing one -1.
      for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(line_index(all, expected[i], long(i)), long(i));
      tx = rt::Sender<dht::TunnelStream>{};
      EXPECT_TRUE(co_await server_test::until([&] { return loop.is_finished(); }));
    }
  }());
}

}  // namespace
