// Streams through the seeded lossy relay: datagrams lost, duplicated, reordered and delayed on
// the way; the transfers both ways must still arrive byte for byte.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "driftsock/native/socket.hpp"
#include "driftsock/native/udp.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "support/drift_pair.hpp"

void both_ways(rt::Runtime& rt, tw_test::DriftPair& p, std::uint64_t bytes);

namespace {

struct LossCase {
  double drop;
  std::uint64_t bytes;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kScale = 4;  // the sanitizers slow every byte down
#else
constexpr std::uint64_t kScale = 1;
#endif

class LossyTransfer : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossyTransfer, BothWaysArriveIntact) {
  const LossCase c = GetParam();
#if defined(__SANITIZE_THREAD__)
  // Under the thread sanitizer on a loaded machine the relay and processors can stall long enough
  // for seven back-to-back time-outs at this loss rate; the other builds cover it.
  if (c.drop >= 0.2) GTEST_SKIP() << "heavy loss is covered outside the thread sanitizer";
#endif
  tw_test::LossyRelayOptions o;
  o.drop = c.drop;
  o.duplicate = 0.01;
  o.reorder = 0.02;
  o.reorder_delay = std::chrono::microseconds(1500);
  o.delay = std::chrono::microseconds(200);
  o.seed = 0x5eed0000 + static_cast<std::uint64_t>(c.drop * 1000);
  rt::Runtime rt(rt::RuntimeOptions{4});
  std::vector<driftsock::native::stream::SharedState> states;
  tw_test::LossyRelay relay(o);
  {
    tw_test::DriftPair p = tw_test::make_pair(rt, &relay);
    const auto t0 = std::chrono::steady_clock::now();
    both_ways(rt, p, c.bytes / kScale);
    std::printf("%.0f%% loss: %llu bytes each way in %.2f s\n", c.drop * 100, (unsigned long long)(c.bytes / kScale),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    states = {p.a->state(), p.b->state()};
  }
  EXPECT_TRUE(tw_test::settle(states));
  const tw_test::LossyRelayStats s = relay.stats();
  EXPECT_GT(s.dropped, 0u);
  EXPECT_GT(s.duplicated, 0u);
  EXPECT_GT(s.reordered, 0u);
}

INSTANTIATE_TEST_SUITE_P(Loss, LossyTransfer,
                         ::testing::Values(LossCase{0.01, 64 << 20}, LossCase{0.05, 64 << 20}, LossCase{0.20, 64 << 20}),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param.drop * 100)) + "pct"; });

// Where each end of the exchange runs: on the runtime's workers, on the loop of its own stream's
// socket (reader, writer and processor on one thread), or with both sockets and both ends on one
// loop (everything on one thread).
enum class Ends { Workers, SocketLoops, OneLoop };

// The thread that runs the loop of socket `s`.
std::thread::id loop_thread(const driftsock::native::DriftSocket& s) {
  std::promise<std::thread::id> id;
  asio::post(driftsock::native::socket::udp_of(s)->executor(), [&id] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

class LossyExchange : public ::testing::TestWithParam<Ends> {};

// Small requests answered one at a time: every write finds its stream idle and leaves from the
// writer's own thread. A lost one with nothing sent behind it comes back only through the
// retransmission time-out, which the processor must arm for a packet it did not send itself.
// With the ends on their sockets' loops, every step of each end runs on that loop's thread.
TEST_P(LossyExchange, RequestsAndAnswersInLockstepArriveIntact) {
  using asio::use_awaitable;
  using Message = std::array<std::uint8_t, 64>;
  constexpr int kRounds = 40;
  const bool on_loops = GetParam() != Ends::Workers;
  tw_test::LossyRelayOptions o;
  o.drop = 0.05;
  o.delay = std::chrono::microseconds(200);
  o.seed = 0x5eed0100;
  rt::Runtime rt(rt::RuntimeOptions{4});
  std::vector<driftsock::native::stream::SharedState> states;
  tw_test::LossyRelay relay(o);
  int answered = 0;
  // Steps of each end that ran on another thread than its socket's loop.
  std::atomic<int> strays{0};
  {
    tw_test::DriftPair p = tw_test::make_pair(
        rt, &relay, 1, 2, GetParam() == Ends::OneLoop ? tw_test::PairLoops::Shared : tw_test::PairLoops::Separate);
    const std::thread::id loop_a = loop_thread(p.sa);
    const std::thread::id loop_b = loop_thread(p.sb);
    if (GetParam() == Ends::OneLoop) EXPECT_EQ(loop_a, loop_b);
    auto note = [&strays, on_loops](std::thread::id loop) {
      if (on_loops && std::this_thread::get_id() != loop) strays.fetch_add(1);
    };
    auto echo_side = [](auto& b, auto note, std::thread::id loop) -> asio::awaitable<void> {
      Message m{};
      for (int i = 0; i < kRounds; ++i) {
        co_await asio::async_read(b, asio::buffer(m), use_awaitable);
        note(loop);
        for (std::uint8_t& x : m) x ^= 0xff;
        co_await asio::async_write(b, asio::buffer(m), use_awaitable);
        note(loop);
      }
    };
    auto ping_side = [](auto& a, auto note, std::thread::id loop, int& answered) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        Message m;
        for (std::size_t k = 0; k < m.size(); ++k) m[k] = static_cast<std::uint8_t>(i * 7 + k);
        co_await asio::async_write(a, asio::buffer(m), use_awaitable);
        note(loop);
        Message back{};
        co_await asio::async_read(a, asio::buffer(back), use_awaitable);
        note(loop);
        for (std::size_t k = 0; k < m.size(); ++k) m[k] ^= 0xff;
        if (back != m) break;
        ++answered;
      }
    };
    const asio::any_io_executor ex_a = on_loops ? p.a->socket_executor() : rt.executor();
    const asio::any_io_executor ex_b = on_loops ? p.b->socket_executor() : rt.executor();
    auto echo = rt::spawn(ex_b, echo_side(*p.b, note, loop_b));
    auto ping = rt::spawn(ex_a, ping_side(*p.a, note, loop_a, answered));
    auto both = [](rt::TaskHandle<void>& ping, rt::TaskHandle<void>& echo) -> asio::awaitable<void> {
      (void)co_await ping.join();
      (void)co_await echo.join();
    };
    // Generous: a few lost datagrams cost a one-second time-out each.
    const bool done = rt.block_on(rt::timeout(std::chrono::seconds(60), both(ping, echo)));
    EXPECT_TRUE(done);
    states = {p.a->state(), p.b->state()};
  }
  EXPECT_EQ(answered, kRounds);
  EXPECT_EQ(strays.load(), 0);
  EXPECT_TRUE(tw_test::settle(states));
  EXPECT_GT(relay.stats().dropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, LossyExchange, ::testing::Values(Ends::Workers, Ends::SocketLoops, Ends::OneLoop),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ends::Workers: return "Workers";
                             case Ends::SocketLoops: return "SocketLoops";
                             case Ends::OneLoop: return "OneLoop";
                           }
                           return "";
                         });

}  // namespace
