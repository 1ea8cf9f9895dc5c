#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "frames.hpp"
#include "log_capture.hpp"
#include "mem_duplex.hpp"
#include "pipe/udp_frame.hpp"
#include "pipe/udp_server.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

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
}

TEST(UdpRelay, FailedSendsAreLoggedAndTheRelayStaysUp) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
  auto lines = std::make_shared<tw_test::CapturedLines>();
  const auto logger = tw_test::capture_logger(lines);
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, served] = tw_test::mem_pair();
    const LocalTarget target{"host.invalid", 9};
    auto relay = rt::spawn(ex, udp_server::run(logger, target, std::move(served)));
    for (int i = 0; i < 2; ++i) {
      const Bytes two{1, 2};
      auto f = udp_frame::encode(two);
      {
      auto w = co_await dht::write_all(*client, f);
      EXPECT_TRUE(w.has_value());
    }
    }
    // An oversized frame ends the relay; everything before it was handled.
    const Bytes oversized{0, 1, 0, 0};
    {
      auto w = co_await dht::write_all(*client, oversized);
      EXPECT_TRUE(w.has_value());
    }
    co_await relay.join();
  }());
  EXPECT_EQ(lines->count("Send error to local: no addresses to send data to"), 2u);
}

}  // namespace
