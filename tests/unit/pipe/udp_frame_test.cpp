#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "log_capture.hpp"
#include "pipe/udp_frame.hpp"
#include "pipe/udp_recv.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace pipes;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(UdpFrame, EncodesLengthBigEndianThenPayload) {
  EXPECT_EQ(udp_frame::encode(bytes_of("abc")), (Bytes{0, 0, 0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(udp_frame::encode({}), (Bytes{0, 0, 0, 0}));
  Bytes big(65507, 7);
  Bytes f = udp_frame::encode(big);
  EXPECT_EQ(f.size(), 65511u);
  EXPECT_EQ((Bytes{f[0], f[1], f[2], f[3]}), (Bytes{0, 0, 0xff, 0xe3}));
}

TEST(UdpFrame, DecodesWhateverChunkingTheStreamGives) {
  Bytes stream;
  const std::vector<Bytes> sent{bytes_of("abc"), {}, Bytes(3000, 0x42), bytes_of("z")};
  for (const auto& p : sent) {
    auto f = udp_frame::encode(p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{7},
                           std::size_t{1000}, stream.size()}) {
    udp_frame::Decoder d;
    std::vector<Bytes> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      auto part = std::span<const std::uint8_t>(stream).subspan(at, std::min(step, stream.size() - at));
      auto out = udp_frame::decode(d, part);
      ASSERT_TRUE(out.has_value());
      for (auto& p : *out) got.push_back(std::move(p));
    }
    EXPECT_EQ(got, sent) << "step " << step;
    EXPECT_EQ(d.buffered(), 0u);
  }
}

TEST(UdpFrame, KeepsIncompleteFrames) {
  udp_frame::Decoder d;
  auto three = udp_frame::decode(d, Bytes{0, 0, 0});
  ASSERT_TRUE(three.has_value());
  EXPECT_TRUE(three->empty());
  EXPECT_EQ(d.buffered(), 3u);

  udp_frame::Decoder e;
  Bytes chunk = udp_frame::encode(bytes_of("abc"));
  chunk.push_back(0);
  chunk.push_back(0);
  auto one = udp_frame::decode(e, chunk);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], bytes_of("abc"));
  EXPECT_EQ(e.buffered(), 2u);
  auto rest = udp_frame::decode(e, Bytes{0, 1, 'q'});
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0], bytes_of("q"));
}

TEST(UdpFrame, RefusesAnOversizedFrameBeforeBufferingIt) {
  for (Bytes header : {Bytes{0, 1, 0, 0}, Bytes{0xff, 0xff, 0xff, 0xff}}) {
    udp_frame::Decoder d;
    // Split after the header's first byte so the buffered path sees it too.
    auto first = udp_frame::decode(d, std::span(header).first(1));
    ASSERT_TRUE(first.has_value());
    auto r = udp_frame::decode(d, std::span(header).subspan(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), driftsock::IoKind::InvalidData);
    udp_frame::Decoder whole;
    EXPECT_FALSE(udp_frame::decode(whole, header).has_value());
  }
  udp_frame::Decoder ok;
  Bytes max = udp_frame::encode(Bytes(65535, 1));
  auto r = udp_frame::decode(ok, max);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].size(), 65535u);
}

struct EchoCase {
  int echoes;
  std::size_t pause_lines;
};

TEST(UdpRecvGuard, SkipsEchoesAndPausesFromThe256th) {
  for (EchoCase c : {EchoCase{255, 0}, EchoCase{300, 1}}) {
    auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
    auto lines = std::make_shared<tw_test::CapturedLines>();
    const auto logger = tw_test::capture_logger(lines);
    int calls = 0;
    const auto t0 = clock->now();
    auto r = runtime.block_on([&]() -> asio::awaitable<udp_recv::Result> {
      auto receive = [&]() -> asio::awaitable<udp_recv::Result> {
        if (calls++ < c.echoes) co_return std::unexpected(driftsock::IoError::from_os(ECONNREFUSED));
        co_return udp_recv::Received{5, asio::ip::udp::endpoint()};
      };
      co_return co_await udp_recv::guarded(receive, logger);
    }());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, 5u);
    EXPECT_EQ(lines->count("UDP receive: many echoes in a row, pausing"), c.pause_lines);
    const auto all = lines->all();
    const auto echo_lines = std::count_if(all.begin(), all.end(), [](const std::string& l) {
      return l.find("UDP receive: skipped send echo: ") != std::string::npos;
    });
    EXPECT_EQ(echo_lines, c.echoes);
    const int sleeps = c.echoes >= 256 ? c.echoes - 255 : 0;
    EXPECT_EQ(clock->now() - t0, std::chrono::milliseconds(10) * sleeps);
  }
}

TEST(UdpRecvGuard, OtherErrorsEndTheReceiveAtOnce) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
  auto lines = std::make_shared<tw_test::CapturedLines>();
  auto r = runtime.block_on([&]() -> asio::awaitable<udp_recv::Result> {
    auto receive = [&]() -> asio::awaitable<udp_recv::Result> {
      co_return std::unexpected(driftsock::IoError::from_os(EACCES));
    };
    co_return co_await udp_recv::guarded(receive, tw_test::capture_logger(lines));
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), driftsock::IoKind::PermissionDenied);
  EXPECT_TRUE(lines->all().empty());
  for (int code : {ECONNRESET, ECONNABORTED, ECONNREFUSED}) EXPECT_TRUE(udp_recv::is_send_echo(driftsock::IoError::from_os(code)));
}

// Real sockets: a send to a closed port echoes back as a refused receive, which is skipped; a
// 3000-byte datagram then arrives whole.
TEST(UdpRecvGuard, RealSocketSkipsTheEchoAndKeepsLargeDatagramsWhole) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
  auto lines = std::make_shared<tw_test::CapturedLines>();
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    using asio::ip::udp;
    const auto lo = asio::ip::make_address_v4("127.0.0.1");
    udp::socket a(ex, udp::endpoint(lo, 0));
    udp::endpoint closed;
    {
      udp::socket gone(ex, udp::endpoint(lo, 0));
      closed = gone.local_endpoint();
    }
    a.connect(closed);
    a.send(asio::buffer("x", 1));
    // The port answers again, from a new socket.
    udp::socket back(ex, closed);
    Bytes big(3000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    back.send_to(asio::buffer(big), a.local_endpoint());
    std::vector<std::uint8_t> buf(65536);
    auto r = co_await udp_recv::recv_from(a, buf, tw_test::capture_logger(lines));
    EXPECT_TRUE(r.has_value());
    if (r) {
      EXPECT_EQ(r->first, 3000u);
      EXPECT_TRUE(std::equal(big.begin(), big.end(), buf.begin()));
    }
    EXPECT_EQ(lines->count("UDP receive: skipped send echo: Connection refused (os error 111)"), 1u);
  }());
}

}  // namespace
