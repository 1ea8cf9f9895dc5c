// Whole streams on loopback that change their path while data flows: both ends move to other
// sockets and addresses in the middle of a transfer in each direction, and a listening stream is
// moved to the socket that its peer reaches. Every byte is checked by hash. Nothing here depends
// on how fast the machine is: the tests wait for events, never for time.
#include <gtest/gtest.h>

#include <sodium.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "driftsock/native/header.hpp"
#include "driftsock/native/runtime.hpp"
#include "driftsock/native/socket.hpp"
#include "driftsock/native/stream/attach.hpp"
#include "driftsock/native/stream/stream_control.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "support/drift_pair.hpp"
#include "support/run_until.hpp"

namespace {

namespace ds = driftsock::native;
using ds::async_stream::DriftAsyncStream;
using ds::stream::StreamControl;
using tw_test::Digest;
namespace control = ds::stream::control;

ds::SocketAddr addr_of(const ds::DriftSocket& s) { return *ds::socket::local_addr(s); }

struct Side {
  StreamControl ctl;
  std::optional<DriftAsyncStream> io;
};

// A stream on `sock` connected to `remote_id` at `remote`, with its control handle, as an adapter.
Side open_connected(const ds::DriftSocket& sock, std::uint32_t id, std::uint32_t remote_id, const ds::SocketAddr& remote) {
  ds::stream::DriftStream h = ds::runtime::create_stream(id);
  EXPECT_TRUE(ds::stream::handle::connect(h, sock, remote_id, remote));
  Side s{ds::stream::handle::control_handle(h), std::nullopt};
  s.io.emplace(ds::async_stream::into_async(std::move(h)));
  return s;
}

// Drops the streams and waits until their processors have ended (and left their tombstones),
// so that the runtime shuts down with nothing half-done.
void close_all(std::initializer_list<Side*> sides) {
  std::vector<ds::stream::SharedState> states;
  for (Side* s : sides) {
    states.push_back(s->ctl.state());
    s->io.reset();
  }
  EXPECT_TRUE(tw_test::settle(states));
}

// Reads to the end of the stream and hashes the first `split` bytes and the rest apart.
asio::awaitable<std::pair<Digest, Digest>> receive_split(DriftAsyncStream& s, std::uint64_t split) {
  crypto_generichash_state first, rest;
  crypto_generichash_init(&first, nullptr, 0, 32);
  crypto_generichash_init(&rest, nullptr, 0, 32);
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec) throw std::system_error(ec);
    const std::size_t head = total < split ? static_cast<std::size_t>(std::min<std::uint64_t>(n, split - total)) : 0;
    crypto_generichash_update(&first, buf.data(), head);
    crypto_generichash_update(&rest, buf.data() + head, n - head);
    total += n;
  }
  std::pair<Digest, Digest> d;
  crypto_generichash_final(&first, d.first.data(), 32);
  crypto_generichash_final(&rest, d.second.data(), 32);
  co_return d;
}

// Writes the pattern of `seed` (`half` bytes), says so, waits until the path has moved, writes
// the pattern of `seed + 1` and shuts the stream down.
asio::awaitable<void> send_around_move(DriftAsyncStream& s, std::uint64_t half, std::uint64_t seed,
                                       rt::OneshotSender<ds::Unit> written, rt::OneshotReceiver<ds::Unit> moved) {
  co_await tw_test::send_pattern(s, half, seed, 256 * 1024, false);
  written.send(ds::Unit{});
  (void)co_await moved.recv();
  co_await tw_test::send_pattern(s, half, seed + 1, 256 * 1024, true);
}

TEST(StreamMove, BothEndsMoveToOtherSocketsMidTransferAndKeepEveryByte) {
  ASSERT_GE(sodium_init(), 0);
  rt::Runtime rt(rt::RuntimeOptions{2});
  std::optional<ds::DriftSocket> a1(tw_test::bind_loopback(rt)), b1(tw_test::bind_loopback(rt));
  ds::DriftSocket a2 = tw_test::bind_loopback(rt);
  ds::DriftSocket b2 = tw_test::bind_loopback(rt);
  constexpr std::uint32_t kIdA = 0x1000, kIdB = 0x2000;
  Side a = open_connected(*a1, kIdA, kIdB, addr_of(*b1));
  Side b = open_connected(*b1, kIdB, kIdA, addr_of(*a1));
  constexpr std::uint64_t kHalf = 6 << 20;

  struct Moves {
    bool a_confirmed_late = false, b_confirmed_late = false;
    std::pair<Digest, Digest> at_a, at_b;
  };
  Moves m = rt.block_on([&]() -> asio::awaitable<Moves> {
    auto ex = co_await asio::this_coro::executor;
    auto [written_a, half_a] = rt::oneshot<ds::Unit>();
    auto [written_b, half_b] = rt::oneshot<ds::Unit>();
    auto [go_a, moved_a] = rt::oneshot<ds::Unit>();
    auto [go_b, moved_b] = rt::oneshot<ds::Unit>();
    auto read_a = rt::spawn(ex, receive_split(*a.io, kHalf));
    auto read_b = rt::spawn(ex, receive_split(*b.io, kHalf));
    auto write_a = rt::spawn(ex, send_around_move(*a.io, kHalf, 10, std::move(written_a), std::move(moved_a)));
    auto write_b = rt::spawn(ex, send_around_move(*b.io, kHalf, 20, std::move(written_b), std::move(moved_b)));

    // Both halves are queued and partly in flight: move both ends now.
    EXPECT_TRUE(co_await half_a.recv());
    EXPECT_TRUE(co_await half_b.recv());
    auto moved_b_end = control::change_remote(b.ctl, b2, kIdA, addr_of(a2));
    auto moved_a_end = control::change_remote(a.ctl, a2, kIdB, addr_of(b2));
    EXPECT_TRUE(moved_a_end && moved_a_end->status == control::ChangeStatus::Changed);
    EXPECT_TRUE(moved_b_end && moved_b_end->status == control::ChangeStatus::Changed);
    Moves out;
    // Once confirmed, nothing of these streams travels the old path any more: close it.
    if (moved_a_end && moved_a_end->confirmation) {
      out.a_confirmed_late = true;
      EXPECT_TRUE(co_await moved_a_end->confirmation->recv());
    }
    if (moved_b_end && moved_b_end->confirmation) {
      out.b_confirmed_late = true;
      EXPECT_TRUE(co_await moved_b_end->confirmation->recv());
    }
    a1.reset();
    b1.reset();
    go_a.send(ds::Unit{});
    go_b.send(ds::Unit{});

    EXPECT_TRUE(co_await write_a.join());
    EXPECT_TRUE(co_await write_b.join());
    out.at_a = *co_await read_a.join();
    out.at_b = *co_await read_b.join();
    co_return out;
  }());
  EXPECT_EQ(m.at_b.first, tw_test::pattern_digest(kHalf, 10));
  EXPECT_EQ(m.at_b.second, tw_test::pattern_digest(kHalf, 11));
  EXPECT_EQ(m.at_a.first, tw_test::pattern_digest(kHalf, 20));
  EXPECT_EQ(m.at_a.second, tw_test::pattern_digest(kHalf, 21));
  {
    auto g = a.ctl.state()->lock();
    EXPECT_EQ(g->remote_addr, addr_of(b2));
    EXPECT_EQ(g->udp_socket, ds::socket::udp_of(a2));
    EXPECT_FALSE(g->pending_path_change);
  }
  RecordProperty("a_confirmation", m.a_confirmed_late ? "waited" : "at once");
  RecordProperty("b_confirmation", m.b_confirmed_late ? "waited" : "at once");
  close_all({&a, &b});
}

TEST(StreamMove, ListeningStreamMovesToTheSocketItsPeerReaches) {
  ASSERT_GE(sodium_init(), 0);
  rt::Runtime rt(rt::RuntimeOptions{2});
  ds::DriftSocket a1 = tw_test::bind_loopback(rt);
  ds::DriftSocket b_listen = tw_test::bind_loopback(rt);
  ds::DriftSocket b_reached = tw_test::bind_loopback(rt);
  constexpr std::uint32_t kIdA = 77, kIdB = 88;

  std::atomic<int> hook_calls{0};
  ds::stream::DriftStream hb = ds::runtime::create_stream(kIdB);
  ASSERT_TRUE(ds::stream::firewall::listen(hb, b_listen, kIdA, [&hook_calls](ds::DriftSocket, std::uint16_t, ds::IpAddr) {
    hook_calls += 1;
    return true;
  }));
  EXPECT_TRUE(ds::stream::handle::registered_elsewhere(hb, b_reached));
  Side a = open_connected(a1, kIdA, kIdB, addr_of(b_reached));
  // The dialling side's connect reaches the listening stream through another socket: it moves.
  ASSERT_TRUE(ds::stream::handle::connect(hb, b_reached, kIdA, addr_of(a1)));
  {
    auto g = hb.state()->lock();
    EXPECT_TRUE(g->connected);
    EXPECT_FALSE(g->firewall_hook);
    EXPECT_EQ(g->remote_addr, addr_of(a1));
    EXPECT_EQ(g->udp_socket, ds::socket::udp_of(b_reached));
    EXPECT_EQ(g->registrations.size(), 1u);
  }
  Side b{ds::stream::handle::control_handle(hb), ds::async_stream::into_async(std::move(hb))};

  constexpr std::uint64_t kBytes = 2 << 20;
  auto r = rt.block_on([&]() -> asio::awaitable<std::array<tw_test::Transfer, 4>> {
    auto ex = co_await asio::this_coro::executor;
    auto ra = rt::spawn(ex, tw_test::receive_all(*a.io));
    auto rb = rt::spawn(ex, tw_test::receive_all(*b.io));
    auto wa = rt::spawn(ex, tw_test::send_pattern(*a.io, kBytes, 3));
    auto wb = rt::spawn(ex, tw_test::send_pattern(*b.io, kBytes, 4));
    co_return std::array<tw_test::Transfer, 4>{*co_await wa.join(), *co_await wb.join(), *co_await ra.join(),
                                               *co_await rb.join()};
  }());
  EXPECT_EQ(r[3].bytes, kBytes);
  EXPECT_EQ(r[3].digest, r[0].digest);
  EXPECT_EQ(r[2].bytes, kBytes);
  EXPECT_EQ(r[2].digest, r[1].digest);
  EXPECT_EQ(hook_calls.load(), 0);
  close_all({&a, &b});
}

// The stream starts on a path where nobody will ever answer (a relay that the peer never joined,
// while the peer reached this side straight): its first packets go there. It then moves to the
// peer. Once the peer is heard on the new path, those early packets follow it there: the change
// confirms and every byte arrives, the early ones included.
TEST(StreamMove, PacketsLeftOnAPathThatNeverAnswersFollowThePeerToTheNewPath) {
  ASSERT_GE(sodium_init(), 0);
  rt::Runtime rt(rt::RuntimeOptions{2});
  ds::DriftSocket sa = tw_test::bind_loopback(rt);
  ds::DriftSocket sb = tw_test::bind_loopback(rt);
  ds::DriftSocket dead = tw_test::bind_loopback(rt);  // the old path: nobody answers there
  constexpr std::uint32_t kIdA = 41, kIdB = 42, kIdOld = 43;
  Side a = open_connected(sa, kIdA, kIdOld, addr_of(dead));
  Side b = open_connected(sb, kIdB, kIdA, addr_of(sa));
  // More than the first window: some of it is in flight on the old path at the change, the rest
  // still queued for it.
  constexpr std::uint64_t kBytes = 1 << 20;
  constexpr std::uint64_t kBack = 64 * 1024;

  struct Outcome {
    bool waited = false, confirmed = false;
    std::uint32_t pinned = 0;
    std::optional<tw_test::Transfer> sent_a, sent_b, at_a, at_b;
  };
  Outcome o = rt.block_on([&]() -> asio::awaitable<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    Outcome out;
    auto write_a = rt::spawn(ex, tw_test::send_pattern(*a.io, kBytes, 5));
    EXPECT_TRUE(co_await tw_test::run_until([&] { return !a.ctl.state()->lock()->sent_map.empty(); }));
    auto moved = control::change_remote(a.ctl, sa, kIdB, addr_of(sb));
    EXPECT_TRUE(moved && moved->status == control::ChangeStatus::Changed);
    {
      auto g = a.ctl.state()->lock();
      for (auto [seq, p] : g->sent_map) out.pinned += p.destination == addr_of(dead) ? 1 : 0;
    }
    // The peer speaks on the new path only now.
    auto read_a = rt::spawn(ex, tw_test::receive_all(*a.io));
    auto read_b = rt::spawn(ex, tw_test::receive_all(*b.io));
    auto write_b = rt::spawn(ex, tw_test::send_pattern(*b.io, kBack, 6));
    if (moved && moved->confirmation) {
      out.waited = true;
      // Unmended, the stream gives up on its time-outs long before this bound.
      auto confirmed = co_await rt::timeout(std::chrono::seconds(60), moved->confirmation->recv());
      out.confirmed = confirmed && *confirmed;
    }
    if (!out.confirmed) {
      ds::stream::abort(a.ctl);
      ds::stream::abort(b.ctl);
    }
    if (auto r = co_await write_a.join()) out.sent_a = *r;
    if (auto r = co_await write_b.join()) out.sent_b = *r;
    if (auto r = co_await read_a.join()) out.at_a = *r;
    if (auto r = co_await read_b.join()) out.at_b = *r;
    co_return out;
  }());
  EXPECT_TRUE(o.waited);
  EXPECT_GT(o.pinned, 0u);
  EXPECT_TRUE(o.confirmed);
  ASSERT_TRUE(o.sent_a && o.sent_b && o.at_a && o.at_b);
  EXPECT_EQ(o.at_b->bytes, kBytes);
  EXPECT_EQ(o.at_b->digest, tw_test::pattern_digest(kBytes, 5));
  EXPECT_EQ(o.at_a->bytes, kBack);
  EXPECT_EQ(o.at_a->digest, tw_test::pattern_digest(kBack, 6));
  {
    auto g = a.ctl.state()->lock();
    EXPECT_EQ(g->remote_addr, addr_of(sb));
    EXPECT_EQ(g->remote_id, kIdB);
    EXPECT_FALSE(g->pending_path_change);
  }
  close_all({&a, &b});
}

TEST(StreamMove, ConfirmationThatNeverComesFailsWhenTheStreamIsAborted) {
  ASSERT_GE(sodium_init(), 0);
  rt::Runtime rt(rt::RuntimeOptions{2});
  ds::DriftSocket a1 = tw_test::bind_loopback(rt);
  ds::DriftSocket silent = tw_test::bind_loopback(rt);  // nobody answers there
  ds::DriftSocket silent2 = tw_test::bind_loopback(rt);
  Side a = open_connected(a1, 5, 6, addr_of(silent));
  bool watch_ended = rt.block_on([&]() -> asio::awaitable<bool> {
    std::vector<std::uint8_t> data(64 * 1024, 0x5a);
    co_await asio::async_write(*a.io, asio::buffer(data), asio::use_awaitable);
    auto moved = control::change_remote(a.ctl, a1, 6, addr_of(silent2));
    EXPECT_TRUE(moved);
    if (!moved || !moved->confirmation) co_return false;
    // A second change has to wait for this one.
    auto again = control::change_remote(a.ctl, a1, 6, addr_of(silent));
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_EQ(again.error().message(), "Remote already changing");
    }

    auto ended = rt::spawn(co_await asio::this_coro::executor, control::changed(control::subscribe(a.ctl)));
    ds::stream::abort(a.ctl);
    auto confirmed = co_await moved->confirmation->recv();
    EXPECT_FALSE(confirmed);
    if (!confirmed) {
      EXPECT_EQ(confirmed.error(), rt::RecvError::Closed);
    }
    co_return static_cast<bool>(co_await ended.join());
  }());
  EXPECT_TRUE(watch_ended);
  {
    auto g = a.ctl.state()->lock();
    EXPECT_FALSE(g->connected);
    EXPECT_TRUE(g->destroy_sent);
  }
  close_all({&a});
}

// Peer activity counts only from the stream's current remote address.
TEST(StreamMove, MessageFromThePeerWakesItsWaitersAndOthersDoNot) {
  ASSERT_GE(sodium_init(), 0);
  rt::Runtime rt(rt::RuntimeOptions{2});
  ds::DriftSocket sa = tw_test::bind_loopback(rt);
  ds::DriftSocket sb = tw_test::bind_loopback(rt);
  ds::DriftSocket stranger = tw_test::bind_loopback(rt);
  Side a = open_connected(sa, 31, 32, addr_of(sb));
  Side b = open_connected(sb, 32, 31, addr_of(sa));
  auto [seen_tx, seen_rx] = rt::unbounded_channel<ds::SocketAddr>();
  a.ctl.state()->lock()->path_hook = std::make_shared<ds::stream::PathHook>(
      [tx = std::move(seen_tx)](const ds::SocketAddr& from) {
        tx.send(from);
        return true;
      });

  ds::stream::PeerActivity waiter = control::wait_for_peer(a.ctl);
  rt.block_on([&]() -> asio::awaitable<void> {
    ds::header::PacketHeader h;
    h.flags = ds::header::MESSAGE;
    h.stream_id = 31;
    h.window = 65536;
    ds::PacketBuf forged = ds::header::build_bare(h);
    // Two packets from elsewhere: when the path hook has seen the second, the first has been
    // handled completely.
    EXPECT_TRUE(ds::socket::send_datagram(stranger, forged.bytes(), addr_of(sa)));
    EXPECT_TRUE(ds::socket::send_datagram(stranger, forged.bytes(), addr_of(sa)));
    EXPECT_EQ(*co_await seen_rx.recv(), addr_of(stranger));
    EXPECT_EQ(*co_await seen_rx.recv(), addr_of(stranger));
    EXPECT_EQ(waiter.try_recv().error(), rt::TryRecvError::Empty);

    EXPECT_TRUE(ds::stream::send_message(b.ctl));
    EXPECT_TRUE(co_await waiter.recv());
  }());
  close_all({&a, &b});
}

}  // namespace
