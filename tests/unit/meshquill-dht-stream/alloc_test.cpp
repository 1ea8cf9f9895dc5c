// Steady traffic over a secret stream allocates nothing once warm: no task, cancellation signal or
// buffer per operation. One worker thread, so that which thread frees what, and therefore every
// count, is the same on every run; the rounds run in one task over a TCP pair on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include <asio/this_coro.hpp>

#include "meshquill-dht/chanmux.hpp"
#include "meshquill-dht/secret_stream/session.hpp"
#include "rt/runtime.hpp"
#include "support/alloc_count.hpp"
#include "support/secret_pair.hpp"
#include "support/tcp_pair.hpp"

namespace {

using namespace meshquill_dht;

constexpr int kWarm = 500;
constexpr int kCounted = 5000;

struct Streams {
  SecretStream a;
  SecretStream b;
};

asio::awaitable<std::optional<Streams>> over_tcp(rt::Runtime& runtime, const tw_test::NoiseKeys& keys) {
  tw_test::TcpPair t = tw_test::tcp_pair(runtime);
  auto a = co_await SecretStream::establish(secret_stream::make_transport(std::move(t.a)), keys.initiator, true);
  auto b = co_await SecretStream::establish(secret_stream::make_transport(std::move(t.b)), keys.responder, false);
  if (!a || !b) co_return std::nullopt;
  co_return Streams{std::move(*a), std::move(*b)};
}

// Counts the allocations of rounds [kWarm, kWarm + kCounted) of `round`.
template <class Round>
asio::awaitable<std::uint64_t> count_rounds(Round round) {
  std::uint64_t counted = 0;
  for (int i = 0; i < kWarm + kCounted; ++i) {
    if (i == kWarm) alloc_count::reset_and_start();
    co_await round();
    if (i == kWarm + kCounted - 1) counted = alloc_count::stop();
  }
  co_return counted;
}

class SecretStreamAllocTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1}};
  tw_test::NoiseKeys keys = tw_test::noise_handshake();
};

// The byte interface: each round writes a chunk on one side and reads it whole on the other,
// through the keepalive timer that stays armed across reads.
TEST_F(SecretStreamAllocTest, BytesWrittenAndRead) {
  const auto n = runtime.block_on([](rt::Runtime& runtime, const tw_test::NoiseKeys& keys) -> asio::awaitable<std::uint64_t> {
    auto s = co_await over_tcp(runtime, keys);
    EXPECT_TRUE(s);
    if (!s) co_return ~std::uint64_t{0};
    std::vector<std::uint8_t> out(4096, 0x5a), in(4096);
    auto round = [&]() -> asio::awaitable<void> {
      auto w = co_await s->a.write_all(out);
      EXPECT_TRUE(w);
      for (std::size_t got = 0; got < in.size();) {
        auto r = co_await s->b.read_some(std::span(in).subspan(got));
        EXPECT_TRUE(r && *r > 0);
        if (!r || *r == 0) co_return;
        got += *r;
      }
    };
    co_return co_await count_rounds(round);
  }(runtime, keys));
  EXPECT_EQ(n, 0u);
}

// Chanmux: a message goes from one channel to its peer and back, the payload handed on each way,
// so that every allocation counted is the session's own. Each message takes two: its bytes twice
// (the encoded frame written, the payload handed to the receiving channel). Nothing else: no copy
// of the message besides the payload, no task or signal per secret-stream operation, and nothing
// for the session's wait when nothing is ready (one read, which a command arriving interrupts).
TEST_F(SecretStreamAllocTest, ChanmuxMessagesBothWays) {
  const auto n = runtime.block_on([](rt::Runtime& runtime, const tw_test::NoiseKeys& keys) -> asio::awaitable<std::uint64_t> {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await over_tcp(runtime, keys);
    EXPECT_TRUE(s);
    if (!s) co_return ~std::uint64_t{0};
    auto [ha, ca] = chanmux::session();
    auto [hb, cb] = chanmux::session();
    auto run_a = rt::spawn(ex, chanmux::run(std::make_shared<SecretStream>(std::move(s->a)), std::move(ca)));
    auto run_b = rt::spawn(ex, chanmux::run(std::make_shared<SecretStream>(std::move(s->b)), std::move(cb)));
    auto a = co_await ha.open_channel("echo");
    auto b = co_await hb.open_channel("echo");
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return ~std::uint64_t{0};
    (void)co_await a->wait_opened();
    (void)co_await b->wait_opened();
    std::vector<std::uint8_t> payload(1024, 0x5a);
    // Hands the payload from one channel to the other and takes it back out of the event.
    const auto pass = [&payload](chanmux::Channel& from, chanmux::Channel& to) -> asio::awaitable<void> {
      auto sent = co_await from.send(7, std::move(payload));
      EXPECT_TRUE(sent);
      auto e = co_await to.next_event();
      auto* m = e ? std::get_if<chanmux::ChannelEvent::Message>(&e->value) : nullptr;
      EXPECT_TRUE(m);
      if (m) payload = std::move(m->payload);
    };
    auto round = [&]() -> asio::awaitable<void> {
      co_await pass(*a, *b);
      co_await pass(*b, *a);
    };
    const auto counted = co_await count_rounds(round);
    EXPECT_EQ(payload.size(), 1024u);
    a->close();
    b->close();
    { auto gone = std::move(ha); }
    { auto gone = std::move(hb); }
    { auto gone = std::move(*a); }
    { auto gone = std::move(*b); }
    (void)co_await run_a.join();
    (void)co_await run_b.join();
    co_return counted;
  }(runtime, keys));
  // A few allocations of the session's setup may fall in the window as its tasks settle, and on a
  // busy machine the wait for a message now and then goes round twice (a message read in pieces).
  // One more allocation per message would still be 10,000 over.
  EXPECT_LE(n, 2u * 2u * kCounted + 100u + 2u * kCounted / 50u) << double(n) / (2.0 * kCounted) << " per message";
}

}  // namespace
