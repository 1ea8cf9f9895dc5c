// Attaching streams to sockets (register, connect, listen) and what the byte-stream adapter
// reports when its stream ends under it.

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "driftsock/native/runtime.hpp"
#include "driftsock/native/stream/attach.hpp"
#include "driftsock/native/stream/stream_control.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/drift_pair.hpp"

namespace {

namespace ds = driftsock::native;
using ds::async_stream::DriftAsyncStream;

ds::SocketAddr loopback(std::uint16_t port) { return ds::SocketAddr::v4(127, 0, 0, 1, port); }
bool accept_all(ds::DriftSocket, std::uint16_t, ds::IpAddr) { return true; }

// A runtime and two sockets on 127.0.0.1.
struct Rig {
  // Members are built top to bottom and destroyed bottom to top, so the runtime exists before the
  // sockets bind on it and outlives both of them.
  rt::Runtime rt{rt::RuntimeOptions{2}};
  // The ports must stay above the sockets. Binding writes through their addresses, and a zero
  // initialiser that ran afterwards would wipe the bound port.
  std::uint16_t pa = 0, pb = 0;
  ds::DriftSocket sa = tw_test::bind_loopback(rt, &pa);
  ds::DriftSocket sb = tw_test::bind_loopback(rt, &pb);
};

// Drops the adapters and waits until their processors have ended, before the runtime goes.
void close_all(std::initializer_list<DriftAsyncStream*> streams) {
  // Each shared state is copied out before its adapter goes, since the wait at the end needs
  // something to watch once the adapters no longer exist.
  std::vector<ds::stream::SharedState> states;
  for (DriftAsyncStream* s : streams) {
    states.push_back(s->state());
    // The local takes over the adapter and is destroyed at the end of this pass, so every stream
    // has been dropped before the wait begins. The caller's adapter is left moved-from and must
    // not be used again.
    DriftAsyncStream gone = std::move(*s);
  }
  EXPECT_TRUE(tw_test::settle(states));
}

TEST(Attach, RefusalsSayWhy) {
  rt::Runtime rt(rt::RuntimeOptions{1});
  std::uint16_t pa = 0;
  ds::DriftSocket sa = tw_test::bind_loopback(rt, &pa);
  ds::DriftSocket sb = tw_test::bind_loopback(rt);
  ds::DriftSocket unbound = ds::socket::create();

  ds::stream::DriftStream s1 = ds::runtime::create_stream(1);
  // All three ways of attaching are tried on the same stream. The successful registration further
  // down also shows that these refusals left it unattached.
  EXPECT_EQ(ds::stream::handle::register_(s1, unbound).error().message(), "socket not bound");
  EXPECT_EQ(ds::stream::handle::connect(s1, unbound, 2, loopback(9)).error().message(), "socket not bound");
  EXPECT_EQ(ds::stream::firewall::listen(s1, unbound, 2, accept_all).error().message(), "socket not bound");

  // Registered on A: B is another socket, and without a firewall hook nothing moves.
  ASSERT_TRUE(ds::stream::handle::register_(s1, sa));
  EXPECT_EQ(ds::stream::handle::register_(s1, sb).error().message(), "stream registered on another socket");
  EXPECT_EQ(ds::stream::handle::connect(s1, sb, 2, loopback(9)).error().message(),
            "stream registered on another socket");

  // Connecting twice: the processor starts once.
  ASSERT_TRUE(ds::stream::handle::connect(s1, sa, 2, loopback(9)));
  // Same socket but new peer values, id 3 instead of 2 and port 10 instead of 9, so the state
  // shows which call wrote last.
  auto again = ds::stream::handle::connect(s1, sa, 3, loopback(10));
  EXPECT_EQ(again.error().message(), "processor already started");
  {
    // The guard lives in its own block so that the state is unlocked again before the handle is
    // released below.
    auto g = s1.state()->lock();
    EXPECT_EQ(g->remote_id, 3u);  // the second call rewrote the peer before it failed
  }
  std::vector<ds::stream::SharedState> states{s1.state()};
  { ds::stream::DriftStream gone = std::move(s1); }  // releasing the handle aborts the processor
  EXPECT_TRUE(tw_test::settle(states));
}

TEST(Attach, PacketsWaitingForARegisteredStreamAreProcessedOnceItConnects) {
  Rig r;
  // The names bind by position, so they must follow the order of the fields in Rig.
  auto& [rt, pa, pb, sa, sb] = r;
  ds::stream::DriftStream a = ds::runtime::create_stream(1);
  ASSERT_TRUE(ds::stream::handle::register_(a, sa));
  ds::stream::DriftStream b = ds::runtime::create_stream(2);
  // The ids cross over: stream 2 names 1 as its peer and sends to the port of the socket where
  // stream 1 is so far only registered.
  ASSERT_TRUE(ds::stream::handle::connect(b, sb, 1, loopback(pa)));
  DriftAsyncStream bs = ds::async_stream::into_async(std::move(b));
  rt.block_on([&]() -> asio::awaitable<void> {
    std::string msg = "sent before the other side connected";
    co_await asio::async_write(bs, asio::buffer(msg), asio::use_awaitable);
    // Once they are sent, the packets wait in the registered stream's channel.
    for (bool sent = false; !sent;) {
      co_await rt::sleep(std::chrono::milliseconds(5));
      // Taken after the sleep and released at the end of each pass, so the lock is never held
      // while the coroutine is suspended.
      auto g = bs.state()->lock();
      sent = !g->sent_map.empty();
    }
    // An entry in the sent map shows only that a packet left. The extra pause gives it time to
    // arrive before the other side connects.
    co_await rt::sleep(std::chrono::milliseconds(20));
    EXPECT_TRUE(ds::stream::handle::connect(a, sa, 2, loopback(pb)));
    // This adapter lives in the coroutine and is dropped when it finishes, which is why only the
    // other one is handed to close_all.
    DriftAsyncStream as = ds::async_stream::into_async(std::move(a));
    std::string got(msg.size(), '\0');
    co_await asio::async_read(as, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, msg);
  }());
  close_all({&bs});
}

TEST(Attach, ListeningStreamReachedThroughAnotherSocketMoves) {
  rt::Runtime rt(rt::RuntimeOptions{2});
  std::uint16_t pa = 0, pb = 0, pc = 0;
  ds::DriftSocket sa = tw_test::bind_loopback(rt, &pa);
  ds::DriftSocket sb = tw_test::bind_loopback(rt, &pb);
  ds::DriftSocket sc = tw_test::bind_loopback(rt, &pc);
  int called = 0;
  ds::stream::DriftStream l = ds::runtime::create_stream(5);
  // The hook holds a reference to the counter, so the counter has to outlive the stream.
  ASSERT_TRUE(ds::stream::firewall::listen(l, sa, 6, [&called](ds::DriftSocket, std::uint16_t, ds::IpAddr) {
    ++called;
    return true;
  }));
  // The dialling side turns out to be reachable through socket B: the stream moves there.
  ASSERT_TRUE(ds::stream::handle::connect(l, sb, 6, loopback(pc)));
  ds::stream::DriftStream d = ds::runtime::create_stream(6);
  // It dials the port of B, not of A where the stream first listened, so the exchange below
  // depends on the move having taken place.
  ASSERT_TRUE(ds::stream::handle::connect(d, sc, 5, loopback(pb)));
  DriftAsyncStream ls = ds::async_stream::into_async(std::move(l));
  DriftAsyncStream dsx = ds::async_stream::into_async(std::move(d));
  rt.block_on([&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 3> out{1, 2, 3}, in{};
    co_await asio::async_write(ls, asio::buffer(out), asio::use_awaitable);
    co_await asio::async_read(dsx, asio::buffer(in), asio::use_awaitable);
    EXPECT_EQ(in, out);
  }());
  // The explicit connect had already named the peer, so no first packet was left for the hook to
  // judge.
  EXPECT_EQ(called, 0);  // the hook went unused
  close_all({&ls, &dsx});
}

TEST(Adapter, ReadsAfterThePeersDestroyFailEveryTime) {
  rt::Runtime rt(rt::RuntimeOptions{2});
  tw_test::DriftPair p = tw_test::make_pair(rt);
  rt.block_on([&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 10> data{};
    // A write of nothing takes nothing.
    std::size_t none = co_await p.a->async_write_some(asio::buffer(data, 0), asio::use_awaitable);
    EXPECT_EQ(none, 0u);
    co_await asio::async_write(*p.a, asio::buffer(data), asio::use_awaitable);
    co_await p.a->async_flush(asio::use_awaitable);
    // A drops its end without shutting down: with nothing on its way, the DESTROY goes at once.
    p.a.reset();
    std::array<std::uint8_t, 10> got{};
    // Bytes delivered before the peer's DESTROY must still be readable. Only when these ten are
    // consumed does the next read report the end.
    co_await asio::async_read(*p.b, asio::buffer(got), asio::use_awaitable);
    for (int i = 0; i < 2; ++i) {
      // A fresh code for each pass, so the second read cannot pass on the error left by the first.
      std::error_code ec;
      co_await p.b->async_read_some(asio::buffer(got), asio::redirect_error(asio::use_awaitable, ec));
      EXPECT_EQ(ec, std::errc::connection_reset);
      EXPECT_EQ(ec.message(), "Drift stream destroyed by peer");
      EXPECT_EQ(ds::async_stream::to_io_error(ec).kind(), driftsock::IoKind::ConnectionReset);
    }
  }());
  close_all({&*p.b});
}

TEST(Adapter, AbortThroughTheControlHandleDestroysTheStreamForThePeer) {
  Rig r;
  auto& [rt, pa, pb, sa, sb] = r;
  ds::stream::DriftStream a = ds::runtime::create_stream(1);
  ds::stream::DriftStream b = ds::runtime::create_stream(2);
  ASSERT_TRUE(ds::stream::handle::connect(a, sa, 2, loopback(pb)));
  ASSERT_TRUE(ds::stream::handle::connect(b, sb, 1, loopback(pa)));
  // Taken while the handle still owns the stream, because the next line moves it into the adapter.
  // The control handle keeps working after that.
  ds::stream::StreamControl ctl = ds::stream::handle::control_handle(a);
  DriftAsyncStream as = ds::async_stream::into_async(std::move(a));
  DriftAsyncStream bs = ds::async_stream::into_async(std::move(b));
  rt.block_on([&]() -> asio::awaitable<void> {
    ds::stream::abort(ctl);
    std::array<std::uint8_t, 4> buf{};
    std::error_code ec;
    // Nothing was ever written, so this read can only finish through the abort reaching it from
    // the other side.
    co_await bs.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, std::errc::connection_reset);
    // The aborted side's own reader sees the same, and its writes are refused.
    co_await as.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, std::errc::connection_reset);
    co_await as.async_write_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec.message(), "I/O error: stream not connected");
  }());
  close_all({&as, &bs});
}

}  // namespace

namespace {

TEST(Adapter, StreamAttachedNowhereRefusesWritesAndHasNothingToEnd) {
  rt::Runtime rt(rt::RuntimeOptions{1});
  // No socket and no processor are involved, so the test ends without the close_all wait that the
  // others need.
  DriftAsyncStream s = ds::async_stream::into_async(ds::runtime::create_stream(77));
  rt.block_on([&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 4> buf{};
    std::error_code ec;
    co_await s.async_write_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec.message(), "I/O error: stream not connected");
    // The code still holds the refused write's error here. Completion overwrites it even on
    // success, so the check below judges the shutdown alone.
    co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_FALSE(ec);  // nothing to end
  }());
}

}  // namespace
