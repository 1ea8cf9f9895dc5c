// The relay link and the move of a relayed stream to a direct path, on loopback: two sides paired
// through the test relay, each with a second socket for the direct path. Timers run on a clock
// that moves only when the test moves it.

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "driftsock/native/header.hpp"
#include "meshquill-dht/peerdht/relay/upgrade.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/drift_pair.hpp"
#include "support/pair_relay.hpp"
#include "unit/meshquill-dht-relay/relay_support.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace {

using namespace std::chrono_literals;
using namespace meshquill_dht;
using namespace meshquill_dht::peerdht::relay;
using driftsock::SocketAddr;
using tw_test::TestPairRelay;

TEST(SameEndpoint, PortsMustMatchAndLoopbackMatchesAnyAddress) {
  // Only the last address byte is set, so v6(1) stands for ::1, the IPv6 loopback, and v6(2) for
  // ::2, an ordinary address. That is why the two v6 rows below differ in their result although
  // their ports agree.
  const auto v6 = [](std::uint8_t last, std::uint16_t port) {
    SocketAddr a;
    a.ip.v6 = true;
    a.ip.bytes[15] = last;
    a.port = port;
    return a;
  };
  struct Case {
    SocketAddr a, b;
    bool same;
  };
  const Case cases[] = {
      {SocketAddr::v4(10, 0, 0, 7, 5000), SocketAddr::v4(10, 0, 0, 7, 5000), true},
      {SocketAddr::v4(127, 0, 0, 1, 5000), SocketAddr::v4(10, 0, 0, 7, 5000), true},
      {SocketAddr::v4(10, 0, 0, 7, 5000), SocketAddr::v4(127, 9, 9, 9, 5000), true},
      {SocketAddr::v4(127, 0, 0, 1, 5000), SocketAddr::v4(10, 0, 0, 7, 5001), false},
      {SocketAddr::v4(10, 0, 0, 7, 5000), SocketAddr::v4(10, 0, 0, 8, 5000), false},
      {v6(1, 4000), SocketAddr::v4(192, 168, 1, 2, 4000), true},
      {v6(2, 4000), SocketAddr::v4(192, 168, 1, 2, 4000), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upgrade::same_endpoint(c.a, c.b), c.same) << c.a.to_string() << " " << c.b.to_string();
  }
}

// One side: its relay socket, a socket for the direct path, its key pair and its data stream.
struct MovingSide {
  driftsock::DriftSocket socket;
  driftsock::DriftSocket direct;
  KeyPair keys = KeyPair::generate();
  // Must stay declared before `data`: members are initialised in declaration order, and the stream
  // is created with this id.
  std::uint32_t stream_id = driftsock::next_stream_id();
  // Holds the stream only until pair_both moves it into `bytes`. After that the optional is still
  // engaged but its stream is moved from, so tests go through `bytes` and `control`.
  std::optional<driftsock::DriftStream> data = driftsock::create_stream(stream_id);
  std::optional<RelayPairing> pairing;
  // Outlives `bytes`: wind_down drops the stream and then still asks this handle whether the
  // stream's processor runs.
  std::optional<driftsock::StreamControl> control;
  std::optional<driftsock::DriftAsyncStream> bytes;

  // Dereferences the result unchecked, so `direct` must already be bound.
  SocketAddr direct_addr() const { return *driftsock::local_addr(direct); }
  // Needs `pairing` to be set, but does not touch its client. The tests rely on that: they call
  // this in the same argument list that moves the client away.
  RelayPath back() const { return RelayPath{pairing->relay_socket, pairing->remote_id, pairing->relay_address}; }
};

class UpgradeNetworkTest : public ::testing::Test {
 protected:
  // Replaces the default filter of relay_test::EventLog so that the stream's path events are
  // captured as well. The tests wait on log lines and count them, so a narrower filter here would
  // make them fail.
  relay_test::EventLog log{
      "meshquill_dht::peerdht::relay=debug,driftsock::native::stream::path=debug,meshquill_dht::pair_relay=debug"};
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  // Declared after `log` and `clock`: its initialiser uses the clock, and being destroyed first it
  // can still log and read the time while it shuts down.
  rt::Runtime rt{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  // Both sides' PairArgs carry this one token. gtest builds a new fixture for each test, so every
  // test pairs under a fresh random one.
  Bytes32 token = [] {
    Bytes32 t{};
    rt::secure_random().fill(t);
    return t;
  }();

  PairArgs args(TestPairRelay& relay, MovingSide& side, bool is_initiator) {
    // Ignores the key and the addresses it is given and connects to the test relay over the side's
    // own socket. It captures `relay` and `side` by reference, so both must outlive the pairing;
    // pair_both joins both tasks before it returns.
    RelayConnector connect = [&relay, &side](const Bytes32&, const std::vector<Ipv4Peer>&) {
      return relay.connect(side.socket, side.keys);
    };
    return PairArgs{std::move(connect), side.keys.public_key, relay.keys().public_key, token, is_initiator,
                    side.stream_id, RELAY_KEEPALIVE, {}};
  }

  // Both sides paired and their streams joined through the relay. The server side (`b`) first
  // waits on its direct socket, as a server's stream does, so that it is reachable there too.
  asio::awaitable<bool> pair_both(TestPairRelay& relay, MovingSide& a, MovingSide& b) {
    auto ex = co_await asio::this_coro::executor;
    // Both pairings are spawned before either is joined, so neither has to finish before the other
    // can start.
    auto ta = rt::spawn(ex, pair::pair_through_relay(args(relay, a, true)));
    auto tb = rt::spawn(ex, pair::pair_through_relay(args(relay, b, false)));
    auto ra = co_await ta.join();
    auto rb = co_await tb.join();
    // Two layers are checked: the outer result says whether the task finished, the inner one
    // whether the pairing succeeded. Only then is the double dereference below valid.
    if (!ra || !rb || !*ra || !*rb) co_return false;
    a.pairing.emplace(std::move(**ra));
    b.pairing.emplace(std::move(**rb));
    // Lets every packet's source through, so when a test sees a packet refused, the refusal did
    // not come from this hook.
    driftsock::FirewallHook accept = [](driftsock::DriftSocket, std::uint16_t, driftsock::IpAddr) { return true; };
    EXPECT_TRUE(driftsock::listen(*b.data, b.direct, a.stream_id, std::move(accept)));
    for (MovingSide* side : {&a, &b}) {
      EXPECT_TRUE(driftsock::connect(*side->data, side->pairing->relay_socket, side->pairing->remote_id,
                                     side->pairing->relay_address));
      // The control handle has to be taken before the next line moves the stream away.
      side->control = driftsock::control_handle(*side->data);
      side->bytes.emplace(driftsock::into_async(std::move(*side->data)));
    }
    co_return true;
  }

  // Lets time pass in steps of 1 ms, the loop turning a hundred times in each, until `done`
  // holds or `steps` have passed: transfers pace their packets and resend on the test clock.
  template <class F>
  asio::awaitable<bool> pump(F done, int steps = 60000) {
    // With the default 60000 steps this covers at most 60 s of test time. `done` is checked before
    // each turn, so a condition that already holds returns at once and leaves the clock alone.
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < steps; ++i) {
      for (int k = 0; k < 100; ++k) {
        if (done()) co_return true;
        co_await asio::post(ex, asio::use_awaitable);
      }
      // The clock moves only after a hundred turns, which gives work that is already due a chance
      // to run before the next timers fire.
      clock->advance(1ms);
    }
    co_return done();
  }

  // Lets the relay's streams and the lingering ones run their course on the test clock.
  asio::awaitable<void> settle() {
    // Passes 120 s of test time in all, with twenty turns after each second. Unlike pump it waits
    // for no condition, so it reports nothing.
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 120; ++i) {
      clock->advance(1s);
      for (int k = 0; k < 20; ++k) co_await asio::post(ex, asio::use_awaitable);
    }
  }

  // Lets the dropped streams wind down on the test clock before the runtime goes.
  asio::awaitable<void> wind_down(MovingSide& a, MovingSide& b) {
    // Readers and writers must have finished before this is called, since they hold references to
    // the streams dropped here.
    auto ex = co_await asio::this_coro::executor;
    a.bytes.reset();
    b.bytes.reset();
    // Gives up after 600 steps of 1 s, ten minutes of test time. It stops earlier once neither
    // stream's processor runs.
    for (int i = 0; i < 600 && (tw_test::processor_running(a.control->state()) ||
                                tw_test::processor_running(b.control->state()));
         ++i) {
      clock->advance(1s);
      co_await asio::post(ex, asio::use_awaitable);
    }
    // The sockets are closed last because a stream that is winding down may still need them.
    for (MovingSide* side : {&a, &b}) {
      driftsock::close(side->direct);
      driftsock::close(side->socket);
    }
  }
};

// Completes once the watch's sender is gone.
asio::awaitable<void> until_closed(rt::WatchReceiver<bool> rx) {
  for (;;) {
    // A change of value only goes round the loop again; an error, which means that the sender is
    // gone, ends the wait.
    auto changed = co_await rx.changed();
    if (!changed) co_return;
  }
}

std::vector<std::uint8_t> move_pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  // Without the `i >> 8` term the bytes would repeat every 256, and a lost or swapped 4096-byte
  // chunk could go unnoticed. With seed 1, byte 0 is 1 and byte 256 is 0. The pattern now repeats
  // only after 65536 bytes, and the seed keeps the two directions apart.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 8));
  return out;
}

// Takes the data by value so that a spawned writer owns its bytes, but the stream by reference, so
// the stream must outlive the task. `chunk` must not be 0, or the loop would never advance.
asio::awaitable<void> move_write_all(driftsock::DriftAsyncStream& s, std::vector<std::uint8_t> data, std::size_t chunk) {
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    // The last chunk may be shorter. 300 KiB in chunks of 4096 makes 75 full writes, and 1000
    // bytes in a chunk of 1000 makes one.
    const std::size_t n = std::min(chunk, data.size() - at);
    co_await asio::async_write(s, asio::buffer(data.data() + at, n), asio::use_awaitable);
    // Gives the loop a turn between chunks, so that the readers and the move interleave with the
    // transfer.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// Completes only when all `n` bytes have arrived; a stream error is thrown instead, so a returned
// vector is always full.
asio::awaitable<std::vector<std::uint8_t>> move_read_n(driftsock::DriftAsyncStream& s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
  co_return out;
}

// Spins the loop (the test clock stays put) until `done` holds or `rounds` turns have passed.
template <class F>
asio::awaitable<bool> spin_until(F done, int rounds = 200000) {
  // For waits that depend on packets arriving and not on timers: no timer comes due through it.
  // With a predicate that is always false it simply turns the loop `rounds` times.
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    if (done()) co_return true;
    co_await asio::post(ex, asio::use_awaitable);
  }
  co_return done();
}

// The client moves to a known address while the server waits to hear from it. Data runs both ways
// meanwhile, and the test then checks the bytes, the final remote of each stream, the order of the
// client's events and the release of the relay.
TEST_F(UpgradeNetworkTest, BothSidesMoveToTheDirectPathWithoutLosingABye) {
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestPairRelay relay(ex);
    MovingSide a{tw_test::bind_loopback_socket(ex), tw_test::bind_loopback_socket(ex)};
    MovingSide b{tw_test::bind_loopback_socket(ex), tw_test::bind_loopback_socket(ex)};
    CO_ASSERT_TRUE(co_await pair_both(relay, a, b));
    const SocketAddr relay_addr = a.pairing->relay_address;

    // The server learns the client's address from its first packet on the direct path.
    rt::WatchReceiver<bool> b_direct =
        upgrade::spawn_server_upgrade(ex, *b.control, std::move(b.pairing->client), a.stream_id, b.direct, b.back(),
                                      {"127.0.0.1"});

    // A transfer each way runs across the switch.
    const std::vector<std::uint8_t> to_b = move_pattern(300 * 1024, 1);
    const std::vector<std::uint8_t> to_a = move_pattern(200 * 1024, 2);
    auto writer_a = rt::spawn(ex, move_write_all(*a.bytes, to_b, 4096));
    auto writer_b = rt::spawn(ex, move_write_all(*b.bytes, to_a, 4096));
    auto reader_b = rt::spawn(ex, move_read_n(*b.bytes, to_b.size()));
    auto reader_a = rt::spawn(ex, move_read_n(*a.bytes, to_a.size()));

    auto [a_tx, a_direct] = rt::watch_channel<bool>(false);
    upgrade::accept_relay_packets(*a.control, relay_addr);
    // Braces evaluate from left to right, so a.back() runs after the client has been moved out. It
    // reads only the other fields of the pairing.
    MoveArgs move{std::move(a.pairing->client),
                  relay_addr,
                  DirectTarget{DirectTarget::Known{b.direct_addr()}},
                  *a.control,
                  std::move(a_tx),
                  a.direct,
                  b.stream_id,
                  a.back()};
    auto mover = rt::spawn(ex, upgrade::move_to_direct_path(std::move(move)));

    // Waiting for the readers is enough, since each ends only with its full byte count or an
    // error.
    const bool transferred = co_await pump([&] { return reader_a.is_finished() && reader_b.is_finished(); });
    if (!transferred) {
      for (const auto& l : log.lines_with("")) std::fprintf(stderr, "%s\n", l.c_str());
    }
    CO_ASSERT_TRUE(transferred);
    auto got_b = co_await reader_b.join();
    auto got_a = co_await reader_a.join();
    CO_ASSERT_TRUE(got_b && got_a);
    EXPECT_TRUE(*got_b == to_b);
    EXPECT_TRUE(*got_a == to_a);
    (void)co_await writer_a.join();
    (void)co_await writer_b.join();

    const bool moved = co_await pump([&] { return a_direct.borrow() && b_direct.borrow(); });
    EXPECT_TRUE(moved);
    EXPECT_EQ(upgrade::remote_of(*a.control), b.direct_addr());
    EXPECT_EQ(upgrade::remote_of(*b.control), a.direct_addr());

    // The client's move, in order; the server heard of it from the client's direct address.
    const auto lines = log.lines_with("upgrade: ");
    // Index of the first line at or after `from` that contains `text`, or lines.size() when there
    // is none. A miss carries through the chain: if `moving` is missing among 5 lines, `moving`
    // and `sent` are both 5, and the check that 5 is less than 5 fails.
    const auto after = [&](std::size_t from, std::string_view text) {
      for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
      return lines.size();
    };
    const std::size_t moving = after(0, "upgrade: moving the stream to the direct path");
    // When the line was not found, the minimum brings the index back to the last line instead of
    // one past it. The miss itself is reported by the comparisons below.
    EXPECT_NE(lines.at(std::min(moving, lines.size() - 1)).find(b.direct_addr().to_string()), std::string::npos);
    const std::size_t sent = after(moving, "upgrade: MESSAGE sent, waiting for the peer");
    const std::size_t done = after(sent, "upgrade: direct path wait finished");
    EXPECT_LT(moving, sent);
    EXPECT_LT(sent, done);
    EXPECT_LT(done, lines.size());
    EXPECT_GE(log.lines_with("upgrade: first foreign packet", a.direct_addr().to_string()).size(), 1u);
    EXPECT_EQ(log.count("upgrade: back on the relay"), 0u);
    EXPECT_EQ(log.lines_with("upgrade: direct path wait finished", "ok=false").size(), 0u);
    // Both sides write to the same log, so their waits are counted together.
    EXPECT_EQ(log.lines_with("upgrade: direct path wait finished", "ok=true").size(), 2u);

    // Both released the relay.
    EXPECT_TRUE(co_await pump([&] { return relay.counts().unpairs == 2; }));
    (void)mover;
    // No unpair or settle is needed first, unlike in the other tests: both clients were handed
    // over and the relay has already counted two unpairs.
    co_await wind_down(a, b);
    co_await relay.stop();
  }());
}

// The server waits for the client's first direct packet, but the client never starts a move here.
// The only packet to reach the server's direct socket is the forged one, so any move would be that
// packet's doing.
TEST_F(UpgradeNetworkTest, AForgedPacketFromAThirdAddressDoesNotMoveTheStream) {
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestPairRelay relay(ex);
    MovingSide a{tw_test::bind_loopback_socket(ex), tw_test::bind_loopback_socket(ex)};
    MovingSide b{tw_test::bind_loopback_socket(ex), tw_test::bind_loopback_socket(ex)};
    CO_ASSERT_TRUE(co_await pair_both(relay, a, b));
    const SocketAddr relay_addr = b.pairing->relay_address;
    rt::WatchReceiver<bool> b_direct = upgrade::spawn_server_upgrade(ex, *b.control, std::move(b.pairing->client),
                                                                     a.stream_id, b.direct, b.back(), {"127.0.0.1"});

    // Someone on another host who knows (or guessed) the server's stream id.
    driftsock::DriftSocket forger = driftsock::create_socket(driftsock::DriftRuntime(ex, driftsock::Settings{}));
    CO_ASSERT_TRUE(driftsock::bind(forger, SocketAddr::v4(127, 0, 0, 2, 0)).has_value());
    std::uint8_t packet[driftsock::native::header::kHeaderLen];
    // A bare header without payload, carrying the server's real stream id so that it is matched to
    // that stream.
    driftsock::native::header::PacketHeader{driftsock::native::header::MESSAGE, 0, b.stream_id, 0x400000, 0, 0}.write(
        packet);
    CO_ASSERT_TRUE(driftsock::send_datagram(forger, packet, b.direct_addr()).has_value());
    // The drop has to be seen before the counts of zero below mean anything; otherwise they would
    // hold just because the packet had not been handled yet.
    const bool dropped = co_await spin_until([&] { return log.count("path hook: dropping a packet from a foreign source") > 0; });
    EXPECT_TRUE(dropped);
    EXPECT_EQ(log.count("upgrade: first foreign packet"), 0u);
    EXPECT_EQ(log.count("upgrade: moving the stream to the direct path"), 0u);
    EXPECT_EQ(log.lines_with("upgrade: foreign packet from an unknown host refused", "127.0.0.2").size(), 1u);

    // The stream still runs through the relay.
    EXPECT_EQ(upgrade::remote_of(*b.control), relay_addr);
    const std::vector<std::uint8_t> hello = move_pattern(1000, 3);
    auto reader = rt::spawn(ex, move_read_n(*b.bytes, hello.size()));
    co_await move_write_all(*a.bytes, hello, 1000);
    EXPECT_TRUE(co_await pump([&] { return reader.is_finished(); }, 5000));
    auto got = co_await reader.join();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == hello);
    EXPECT_FALSE(b_direct.borrow());
    driftsock::close(forger);
    // The server's upgrade ends with the stream, unpairing on its way out.
    auto upgrade_done = rt::spawn(ex, until_closed(b_direct));
    co_await wind_down(a, b);
    EXPECT_TRUE(co_await pump([&] { return upgrade_done.is_finished(); }, 5000));
    // This side never moved, so its client is still in the pairing and the test has to release it.
    co_await pair::unpair(std::move(a.pairing->client));
    co_await settle();
    co_await relay.stop();
  }());
}

// The client moves in the middle of a transfer to an address where nobody replies. It must hold
// out until MOVE_CONFIRM_DEADLINE, return to the relay and still deliver every byte. The server
// runs no upgrade in this test, so it keeps its client to the end.
TEST_F(UpgradeNetworkTest, AMoveThePeerNeverAnswersGoesBackToTheRelayAndTheTransferCompletes) {
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestPairRelay relay(ex);
    MovingSide a{tw_test::bind_loopback_socket(ex), tw_test::bind_loopback_socket(ex)};
    MovingSide b{tw_test::bind_loopback_socket(ex), tw_test::bind_loopback_socket(ex)};
    CO_ASSERT_TRUE(co_await pair_both(relay, a, b));
    const SocketAddr relay_addr = a.pairing->relay_address;
    // Nothing answers there.
    driftsock::DriftSocket silent = tw_test::bind_loopback_socket(ex);
    // The socket is bound and kept open but has no stream, so the port cannot pass to another
    // program that might reply.
    const SocketAddr nowhere = *driftsock::local_addr(silent);

    const std::vector<std::uint8_t> to_b = move_pattern(100 * 1024, 4);
    auto writer = rt::spawn(ex, move_write_all(*a.bytes, to_b, 4096));
    auto reader = rt::spawn(ex, move_read_n(*b.bytes, to_b.size()));

    auto [a_tx, a_direct] = rt::watch_channel<bool>(false);
    upgrade::accept_relay_packets(*a.control, relay_addr);
    MoveArgs move{std::move(a.pairing->client),
                  relay_addr,
                  DirectTarget{DirectTarget::Known{nowhere}},
                  *a.control,
                  std::move(a_tx),
                  a.direct,
                  b.stream_id,
                  a.back()};
    // Taken before the mover is spawned, so the mover's wait starts at this time or later and
    // cannot expire before t_move + MOVE_CONFIRM_DEADLINE.
    const rt::TimePoint t_move = clock->now();
    auto mover = rt::spawn(ex, upgrade::move_to_direct_path(std::move(move)));
    const bool waiting = co_await pump([&] { return log.count("upgrade: MESSAGE sent, waiting for the peer") > 0; }, 5000);
    EXPECT_TRUE(waiting);
    // Jumps to the last millisecond before the earliest possible expiry; the turns that follow
    // would let a premature fallback show up in the log.
    clock->advance_to(t_move + MOVE_CONFIRM_DEADLINE - 1ms);
    (void)co_await spin_until([] { return false; }, 100);
    EXPECT_EQ(log.count("upgrade: back on the relay"), 0u);
    // 200 steps reach from 1 ms before the deadline to 199 ms after it, which leaves room for the
    // time that passed between t_move and the start of the wait.
    const bool back = co_await pump([&] { return log.count("upgrade: back on the relay") > 0; }, 200);
    EXPECT_TRUE(back);
    EXPECT_EQ(log.count("upgrade: direct path not confirmed in time"), 1u);
    EXPECT_EQ(upgrade::remote_of(*a.control), relay_addr);

    // What went to the silent address goes again through the relay.
    EXPECT_TRUE(co_await pump([&] { return reader.is_finished(); }));
    auto got = co_await reader.join();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == to_b);
    (void)co_await writer.join();
    EXPECT_FALSE(a_direct.borrow());
    EXPECT_EQ(relay.counts().pairs, 1u);  // still paired: the relay carries the stream
    driftsock::close(silent);
    co_await wind_down(a, b);
    // The relay link it fell back to ends with the stream and unpairs.
    EXPECT_TRUE(co_await pump([&] { return mover.is_finished(); }, 5000));
    // Only the client's side has unpaired by now. The server's client is still held by the test
    // and is released on the next line.
    EXPECT_EQ(relay.counts().unpairs, 1u);
    co_await pair::unpair(std::move(b.pairing->client));
    co_await settle();
    co_await relay.stop();
  }());
}

}  // namespace
