#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "frames.hpp"
#include "gated_flush.hpp"
#include "log_capture.hpp"
#include "mem_duplex.hpp"
#include "pipe/udp_frame.hpp"
#include "pipe/udp_server.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace {

using namespace pipes;
using Bytes = std::vector<std::uint8_t>;
using tw_test::read_frames;
using asio::ip::udp;

// Frames of every size up to the largest datagram reach the service whole, and its answers come
// back framed whole; closing the stream ends the relay, which then ends the stream's other way.
TEST(UdpRelay, CarriesWholeDatagramsBothWays) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
  auto lines = std::make_shared<tw_test::CapturedLines>();
  const auto logger = tw_test::capture_logger(lines);
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    udp::socket service(ex, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    auto [client, served] = tw_test::mem_pair(1 << 20);
    const LocalTarget target{"127.0.0.1", service.local_endpoint().port()};
    auto relay = rt::spawn(ex, udp_server::run(logger, target, std::move(served)));
    const std::vector<Bytes> sent{Bytes{'a', 'b', 'c'}, Bytes{}, Bytes(3000, 0x33), Bytes(65507, 0x44)};
    Bytes stream;
    for (const auto& p : sent) {
      auto f = udp_frame::encode(p);
      stream.insert(stream.end(), f.begin(), f.end());
    }
    // All frames in one write: the relay splits them whatever its reads see.
    {
      auto w = co_await dht::write_all(*client, stream);
      EXPECT_TRUE(w.has_value());
    }
    Bytes buf(65536);
    udp::endpoint from;
    for (const auto& p : sent) {
      const std::size_t n = co_await service.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), p);
    }
    const Bytes answer(3000, 0x55), empty;
    co_await service.async_send_to(asio::buffer(answer), from, asio::use_awaitable);
    co_await service.async_send_to(asio::buffer(empty), from, asio::use_awaitable);
    auto frames = co_await read_frames(*client, 2);
    EXPECT_EQ(frames, (std::vector<Bytes>{answer, empty}));
    // Another sender is not the service: its datagram is not taken.
    udp::socket stranger(ex, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    co_await stranger.async_send_to(asio::buffer(answer), from, asio::use_awaitable);
    const Bytes nine{9};
    co_await service.async_send_to(asio::buffer(nine), from, asio::use_awaitable);
    frames = co_await read_frames(*client, 1);
    EXPECT_EQ(frames, (std::vector<Bytes>{Bytes{9}}));
    (void)co_await client->shutdown();
    co_await relay.join();
    Bytes rest(16);
    auto end = co_await client->read_some(rest);
    EXPECT_TRUE(end && *end == 0);
  }());
  EXPECT_EQ(lines->count("Data from local to remote: 3000 bytes"), 1u);
  // The stream's end ends the relay without a line.
  for (const auto& l : lines->all()) EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
}

// The stream's end while the relay waits for the service's answer ends the relay without a line.
TEST(UdpRelay, TheStreamsEndEndsTheRelayQuietly) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
  auto lines = std::make_shared<tw_test::CapturedLines>();
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    udp::socket service(ex, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    auto [client, served] = tw_test::mem_pair();
    const LocalTarget target{"127.0.0.1", service.local_endpoint().port()};
    auto relay = rt::spawn(ex, udp_server::run(tw_test::capture_logger(lines), target, std::move(served)));
    const auto hello = udp_frame::encode(Bytes{1});
    (void)co_await dht::write_all(*client, hello);
    Bytes buf(16);
    co_await service.async_receive(asio::buffer(buf), asio::use_awaitable);
    (void)co_await client->shutdown();
    co_await relay.join();
  }());
  const auto all = lines->all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].find("Data from remote to local: 5 bytes"), std::string::npos) << all[0];
}

// Frames written to the stream are flushed; a flush that fails ends the relay, which then ends
// the stream's sending side.
TEST(UdpRelay, AFailedFlushEndsTheRelay) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
  auto lines = std::make_shared<tw_test::CapturedLines>();
  auto gate = std::make_shared<tw_test::FlushGate>();
  gate->mode = tw_test::FlushGate::Mode::Fail;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    udp::socket service(ex, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    auto [client, served] = tw_test::mem_pair();
    const LocalTarget target{"127.0.0.1", service.local_endpoint().port()};
    auto relay = rt::spawn(ex, udp_server::run(tw_test::capture_logger(lines), target,
                                               std::make_unique<tw_test::GatedFlush>(std::move(served), gate)));
    const auto hello = udp_frame::encode(Bytes{1});
    (void)co_await dht::write_all(*client, hello);
    Bytes buf(16);
    udp::endpoint from;
    co_await service.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    const Bytes answer{2, 2};
    co_await service.async_send_to(asio::buffer(answer), from, asio::use_awaitable);
    // A guard only: a relay that never flushes would leave the stream open for good.
    auto frames = co_await rt::timeout(std::chrono::seconds(30), read_frames(*client, 2));
    EXPECT_EQ(frames, std::optional(std::vector<Bytes>{answer}));
    EXPECT_EQ(gate->started.load(), 1);
    if (!frames) relay.abort();
    co_await relay.join();
  }());
  for (const auto& l : lines->all()) EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
}

// A target that cannot be sent to costs one line per datagram, and the relay stays up: a name that
// does not resolve, and port 0 (which the server's port check lets through).
TEST(UdpRelay, FailedSendsAreLoggedAndTheRelayStaysUp) {
  const struct {
    LocalTarget target;
    std::string line;
  } cases[] = {
      {{"host.invalid", 9}, "Send error to local: no addresses to send data to"},
      {{"127.0.0.1", 0}, "Send error to local: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
    auto lines = std::make_shared<tw_test::CapturedLines>();
    const auto logger = tw_test::capture_logger(lines);
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [client, served] = tw_test::mem_pair();
      auto relay = rt::spawn(ex, udp_server::run(logger, c.target, std::move(served)));
      for (int i = 0; i < 2; ++i) {
        const Bytes two{1, 2};
        auto f = udp_frame::encode(two);
        auto w = co_await dht::write_all(*client, f);
        EXPECT_TRUE(w.has_value());
      }
      // An oversized frame ends the relay; everything before it was handled.
      const Bytes oversized{0, 1, 0, 0};
      auto w = co_await dht::write_all(*client, oversized);
      EXPECT_TRUE(w.has_value());
      co_await relay.join();
    }());
    EXPECT_EQ(lines->count(c.line), 2u) << c.target.host << ":" << c.target.port;
  }
}

}  // namespace
