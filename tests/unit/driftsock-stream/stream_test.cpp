// Whole streams between two Drift sockets on 127.0.0.1: large transfers both ways at once,
// half-close in both orders, the firewall hook of a listening stream, and the end of the stream
// seen by the reader; packets forged from a third socket.

#include <gtest/gtest.h>
#include <optional>

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "driftsock/driftsock.hpp"
#include "driftsock/native/runtime.hpp"
#include "driftsock/native/stream/attach.hpp"
#include "driftsock/native/stream/stream_control.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "stream_fixture.hpp"
#include "support/drift_pair.hpp"

namespace {

namespace ds = driftsock::native;
using ds::async_stream::DriftAsyncStream;
using tw_test::DriftPair;
using tw_test::Transfer;

#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kBig = 16 << 20;  // the thread sanitizer slows every byte down
#else
constexpr std::uint64_t kBig = 64 << 20;
#endif

std::vector<ds::stream::SharedState> states_of(const DriftPair& p) { return {p.a->state(), p.b->state()}; }

}  // namespace

// `bytes` each way at once; both readers must see exactly what the other side wrote.
void both_ways(rt::Runtime& rt, DriftPair& p, std::uint64_t bytes) {
  auto maybe = rt.block_on([&]() -> asio::awaitable<std::optional<std::array<Transfer, 4>>> {
    auto ex = co_await asio::this_coro::executor;
    auto ra = rt::spawn(ex, tw_test::receive_all(*p.a));
    auto rb = rt::spawn(ex, tw_test::receive_all(*p.b));
    auto wa = rt::spawn(ex, tw_test::send_pattern(*p.a, bytes, 1));
    auto wb = rt::spawn(ex, tw_test::send_pattern(*p.b, bytes, 2));
    auto ja = co_await wa.join();
    auto jb = co_await wb.join();
    auto jra = co_await ra.join();
    auto jrb = co_await rb.join();
    // A task that failed has no transfer to report: the assertion below names it instead.
    if (!ja || !jb || !jra || !jrb) co_return std::nullopt;
    co_return std::array<Transfer, 4>{*ja, *jb, *jra, *jrb};
  }());
  ASSERT_TRUE(maybe.has_value()) << "a writer or reader task failed";
  const auto& r = *maybe;
  EXPECT_EQ(r[0].digest, tw_test::pattern_digest(bytes, 1));
  EXPECT_EQ(r[3].bytes, bytes);
  EXPECT_EQ(r[3].digest, r[0].digest);
  EXPECT_EQ(r[2].bytes, bytes);
  EXPECT_EQ(r[2].digest, r[1].digest);
}

namespace {

TEST(DriftStream, LargeTransfersBothWaysAtOnceArriveIntact) {
  rt::Runtime rt(rt::RuntimeOptions{4});
  std::vector<ds::stream::SharedState> states;
  {
    DriftPair p = tw_test::make_pair(rt);
    both_ways(rt, p, kBig);
    states = states_of(p);
  }
  EXPECT_TRUE(tw_test::settle(states));
}

// A third socket that learned the stream id sends data ahead of the peer's and an empty packet in
// its place; the transfer that follows must still arrive byte for byte.
TEST(DriftStream, ForgedPacketsFromAThirdSocketLeaveTheTransferIntact) {
  rt::Runtime rt(rt::RuntimeOptions{2});
  std::vector<ds::stream::SharedState> states;
  {
    DriftPair p = tw_test::make_pair(rt);
    ds::DriftSocket stranger = tw_test::bind_loopback(rt);
    auto [seen_tx, seen_rx] = rt::unbounded_channel<ds::SocketAddr>();
    p.a->state()->lock()->path_hook =
        std::make_shared<ds::stream::PathHook>([tx = std::move(seen_tx)](const ds::SocketAddr& from) {
          tx.send(from);
          return false;  // not a source it vouches for
        });
    const ds::SocketAddr to_a = ds::SocketAddr::v4(127, 0, 0, 1, p.port_a);
    const std::vector<ds::PacketBuf> forged = [] {
      std::vector<ds::PacketBuf> v;
      v.push_back(tw_test::packet(ds::header::DATA, 1, 0, std::string(1000, 'f'), 0x400000, 1));
      v.push_back(tw_test::packet(ds::header::DATA, 0, 0, {}, 0x400000, 1));
      v.push_back(tw_test::packet(0, 0, 0, {}, 0, 1));
      return v;
    }();
    const std::uint64_t bytes = 1 << 20;
    auto r = rt.block_on([&]() -> asio::awaitable<std::optional<std::array<Transfer, 2>>> {
      for (const ds::PacketBuf& b : forged) EXPECT_TRUE(ds::socket::send_datagram(stranger, b.bytes(), to_a));
      // The hook hears of every packet before the stream is done with it.
      for (std::size_t i = 0; i < forged.size(); ++i) (void)co_await seen_rx.recv();
      auto ex = co_await asio::this_coro::executor;
      auto reader = rt::spawn(ex, tw_test::receive_all(*p.a));
      auto writer = rt::spawn(ex, tw_test::send_pattern(*p.b, bytes, 7));
      auto w = co_await writer.join();
      auto got = co_await reader.join();
      if (!w || !got) co_return std::nullopt;
      co_return std::array<Transfer, 2>{*w, *got};
    }());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[1].bytes, bytes);
    EXPECT_EQ((*r)[1].digest, (*r)[0].digest);
    states = states_of(p);
  }
  EXPECT_TRUE(tw_test::settle(states));
}

// One side ends its writing first; the other keeps writing and reading, then ends too.
asio::awaitable<void> half_close(DriftAsyncStream& first, DriftAsyncStream& second) {
  auto ex = co_await asio::this_coro::executor;
  const std::uint64_t n1 = 300000, n2 = 500000;
  Transfer w1 = co_await tw_test::send_pattern(first, n1, 11);  // ends with the END acknowledged
  // The second side reads to the end, then answers on its half that is still open.
  Transfer r2 = co_await tw_test::receive_all(second);
  EXPECT_EQ(r2.bytes, n1);
  EXPECT_EQ(r2.digest, w1.digest);
  // Writing on the side that shut down fails; reading there goes on.
  std::array<std::uint8_t, 4> x{};
  std::error_code ec;
  co_await first.async_write_some(asio::buffer(x), asio::redirect_error(asio::use_awaitable, ec));
  EXPECT_EQ(ec, std::errc::broken_pipe);
  EXPECT_EQ(ec.message(), "Drift stream shut down");
  auto reader = rt::spawn(ex, tw_test::receive_all(first));
  Transfer w2 = co_await tw_test::send_pattern(second, n2, 12);
  Transfer r1 = *co_await reader.join();
  EXPECT_EQ(r1.bytes, n2);
  EXPECT_EQ(r1.digest, w2.digest);
  // End of stream stays end of stream.
  std::size_t n = co_await first.async_read_some(asio::buffer(x), asio::redirect_error(asio::use_awaitable, ec));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(DriftStream, HalfCloseInBothOrders) {
  rt::Runtime rt(rt::RuntimeOptions{2});
  std::vector<ds::stream::SharedState> states;
  for (bool a_first : {true, false}) {
    DriftPair p = tw_test::make_pair(rt, nullptr, a_first ? 1 : 3, a_first ? 2 : 4);
    if (a_first) {
      rt.block_on(half_close(*p.a, *p.b));
    } else {
      rt.block_on(half_close(*p.b, *p.a));
    }
    // Both directions ended cleanly: the streams close without a DESTROY and leave "Ended"
    // tombstones.
    auto sa = p.a->state();
    auto sb = p.b->state();
    p.a.reset();
    p.b.reset();
    ASSERT_TRUE(tw_test::settle({sa, sb}));
    for (const auto& st : {sa, sb}) {
      auto g = st->lock();
      EXPECT_FALSE(g->destroy_sent);
      EXPECT_TRUE(g->end_acked);
      EXPECT_TRUE(g->remote_ended);
    }
  }
}

// A listening stream (B) behind a firewall hook that answers `accept`, and a stream (A) that dials
// it on another socket.
struct HookCall {
  std::atomic<int> calls{0};
  std::atomic<std::uint16_t> port{0};
  std::string ip;
};

struct Listening {
  explicit Listening(bool accept) {
    sa = tw_test::bind_loopback(rt, &pa);
    sb = tw_test::bind_loopback(rt, &pb);
    ds::stream::DriftStream b = ds::runtime::create_stream(20);
    auto hook = [seen = seen, accept](ds::DriftSocket, std::uint16_t port, ds::IpAddr ip) {
      seen->calls += 1;
      seen->port = port;
      seen->ip = ip.to_string();
      return accept;
    };
    EXPECT_TRUE(ds::stream::firewall::listen(b, sb, 10, hook));
    listener.emplace(ds::async_stream::into_async(std::move(b)));
    ds::stream::DriftStream a = ds::runtime::create_stream(10);
    EXPECT_TRUE(ds::stream::handle::connect(a, sa, 20, ds::SocketAddr::v4(127, 0, 0, 1, pb)));
    dialler_control.emplace(ds::stream::handle::control_handle(a));
    dialler.emplace(ds::async_stream::into_async(std::move(a)));
  }

  rt::Runtime rt{rt::RuntimeOptions{2}};
  std::uint16_t pa = 0, pb = 0;
  ds::DriftSocket sa, sb;
  std::shared_ptr<HookCall> seen = std::make_shared<HookCall>();
  std::optional<ds::stream::StreamControl> dialler_control;
  std::optional<DriftAsyncStream> listener, dialler;
};

TEST(DriftStream, FirewallHookRefusingEndsTheListeningStream) {
  Listening t(false);
  t.rt.block_on([&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 100> data{};
    co_await asio::async_write(*t.dialler, asio::buffer(data), asio::use_awaitable);
    // The refused stream ends: its reader sees the end at once, nothing was delivered.
    std::array<std::uint8_t, 16> buf{};
    std::error_code ec;
    std::size_t n =
        co_await t.listener->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ec, asio::error::eof);
  }());
  EXPECT_EQ(t.seen->calls.load(), 1);
  EXPECT_EQ(t.seen->port.load(), t.pa);
  EXPECT_EQ(t.seen->ip, "127.0.0.1");
  {
    auto g = t.listener->state()->lock();
    EXPECT_FALSE(g->connected);
    EXPECT_FALSE(g->remote_addr.has_value());
    EXPECT_TRUE(g->control_watch->borrow());  // torn down
  }
  // No tombstone for a stream that never met its peer, and no dead entry left behind either.
  EXPECT_TRUE(tw_test::settle({t.listener->state()}));
  {
    auto table = ds::socket::table_of(t.sb);
    std::lock_guard lk(table->mu);
    EXPECT_FALSE(table->map.contains(20));
  }
  // The dialler would retry into the void until its time-outs: end it.
  ds::stream::abort(*t.dialler_control);
  EXPECT_TRUE(tw_test::settle({t.dialler->state()}));
}

TEST(DriftStream, FirewallHookAcceptingDeliversDataWrittenBeforeThePeerWasKnown) {
  Listening t(true);
  t.rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The listening side writes before it knows its peer; the data waits, addressed to nobody.
    auto early = rt::spawn(ex, tw_test::send_pattern(*t.listener, 50000, 5, 50000, false));
    Transfer written = *co_await early.join();
    {
      auto g = t.listener->state()->lock();
      EXPECT_FALSE(g->connected);
      EXPECT_EQ(g->send_queue.size(), 45u);  // 50000 bytes in packets of 1132
    }
    // The dialling side's first packet makes the listener accept it, and the waiting data flows.
    std::array<std::uint8_t, 1> hello{42};
    co_await asio::async_write(*t.dialler, asio::buffer(hello), asio::use_awaitable);
    std::vector<std::uint8_t> got(50000);
    co_await asio::async_read(*t.dialler, asio::buffer(got), asio::use_awaitable);
    std::array<std::uint8_t, 1> first{};
    co_await asio::async_read(*t.listener, asio::buffer(first), asio::use_awaitable);
    EXPECT_EQ(first[0], 42);
    EXPECT_EQ(got.size(), written.bytes);
  }());
  EXPECT_EQ(t.seen->calls.load(), 1);
  EXPECT_EQ(t.seen->port.load(), t.pa);
  std::vector<ds::stream::SharedState> states{t.dialler->state(), t.listener->state()};
  t.dialler.reset();
  t.listener.reset();
  EXPECT_TRUE(tw_test::settle(states));
}

// The hook may hand the stream to its owner before it returns (a server posts the first packet
// to its own task, which writes at once on another thread): a write made while the hook decides
// is queued, and goes to the peer once the hook has accepted it.
TEST(DriftStream, AWriteMadeWhileTheFirewallHookDecidesReachesThePeer) {
  rt::Runtime rt{rt::RuntimeOptions{2}};
  std::uint16_t pa = 0, pb = 0;
  ds::DriftSocket sa = tw_test::bind_loopback(rt, &pa);
  ds::DriftSocket sb = tw_test::bind_loopback(rt, &pb);
  std::optional<DriftAsyncStream> listener;
  const std::array<std::uint8_t, 3> answer{'y', 'e', 's'};
  auto [written_tx, written_rx] = rt::oneshot<std::error_code>();
  auto hook = [&listener, &answer, &rt, tx = std::make_shared<rt::OneshotSender<std::error_code>>(std::move(written_tx))](
                  ds::DriftSocket, std::uint16_t, ds::IpAddr) {
    listener->async_write_some(asio::buffer(answer),
                               asio::bind_executor(rt.executor(), [tx](std::error_code ec, std::size_t) { tx->send(ec); }));
    return true;
  };
  ds::stream::DriftStream b = ds::runtime::create_stream(20);
  ASSERT_TRUE(ds::stream::firewall::listen(b, sb, 10, hook));
  listener.emplace(ds::async_stream::into_async(std::move(b)));
  ds::stream::DriftStream a = ds::runtime::create_stream(10);
  ASSERT_TRUE(ds::stream::handle::connect(a, sa, 20, ds::SocketAddr::v4(127, 0, 0, 1, pb)));
  std::optional<DriftAsyncStream> dialler(ds::async_stream::into_async(std::move(a)));
  rt.block_on([&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 1> hello{42};
    co_await asio::async_write(*dialler, asio::buffer(hello), asio::use_awaitable);
    auto written = co_await written_rx.recv();
    EXPECT_TRUE(written.has_value());
    if (!written) co_return;
    EXPECT_FALSE(*written) << written->message();
    if (*written) co_return;
    std::array<std::uint8_t, 3> got{};
    co_await asio::async_read(*dialler, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, answer);
  }());
  std::vector<ds::stream::SharedState> states{dialler->state(), listener->state()};
  dialler.reset();
  listener.reset();
  EXPECT_TRUE(tw_test::settle(states));
}

}  // namespace

namespace {

// Two transport runtimes in one process, each with its own settings, through the front door:
// each stream takes the settings of the runtime that made it, and the two still talk.
TEST(DriftRuntime, TwoRuntimesWithDifferentSettingsInOneProcess) {
  rt::Runtime rt(rt::RuntimeOptions{2});
  driftsock::Settings tuned;
  tuned.switches.pacer_debt = false;
  tuned.switches.auto_window = 2;
  driftsock::Settings budgeted;
  budgeted.recv_budget = std::make_shared<ds::stream::ReceiveBudget>(std::uint64_t{64} << 20);
  const driftsock::DriftRuntime ra(rt.executor(), tuned);
  const driftsock::DriftRuntime rb(rt.executor(), budgeted);

  driftsock::DriftSocket sa = driftsock::create_socket(ra);
  driftsock::DriftSocket sb = driftsock::create_socket(rb);
  ASSERT_TRUE(driftsock::bind(sa, driftsock::SocketAddr::v4(127, 0, 0, 1, 0)));
  ASSERT_TRUE(driftsock::bind(sb, driftsock::SocketAddr::v4(127, 0, 0, 1, 0)));
  auto la = driftsock::local_addr(sa);
  auto lb = driftsock::local_addr(sb);
  ASSERT_TRUE(la && lb);

  auto a = driftsock::create_stream(ra, 1);
  auto b = driftsock::create_stream(rb, 2);
  ASSERT_TRUE(a && b);
  {
    auto g = a->state()->lock();
    EXPECT_FALSE(g->pacer.debt_mode);
    ASSERT_TRUE(g->recv_auto);
    EXPECT_EQ(g->recv_auto->k, 2u);
    EXPECT_EQ(g->recv_window, 65536u);
    EXPECT_FALSE(g->recv_budget);
  }
  {
    auto g = b->state()->lock();
    EXPECT_TRUE(g->pacer.debt_mode);
    EXPECT_FALSE(g->recv_auto);
    EXPECT_EQ(g->recv_window, 4194304u);
    EXPECT_EQ(g->recv_budget, budgeted.recv_budget);
  }
  ASSERT_TRUE(driftsock::connect(*a, sa, 2, *lb));
  ASSERT_TRUE(driftsock::connect(*b, sb, 1, *la));
  DriftPair p;
  p.a.emplace(driftsock::into_async(std::move(*a)));
  p.b.emplace(driftsock::into_async(std::move(*b)));
  both_ways(rt, p, 1 << 20);
  const auto states = states_of(p);
  p.a.reset();
  p.b.reset();
  EXPECT_TRUE(tw_test::settle(states));
}

}  // namespace
