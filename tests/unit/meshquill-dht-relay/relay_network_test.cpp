// Pairing through the test relay on loopback: real sockets, timers on a clock that moves only
// when the test moves it.

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "meshquill-dht/peerdht/relay/pair.hpp"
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
using tw_test::TestPairRelay;
using Counts = TestPairRelay::Counts;

// One side of a relayed connection: its socket, key pair and the Drift stream to be joined.
struct Side {
  // Has no default, so a Side is built from a bound socket alone and the other members fill
  // themselves in.
  driftsock::DriftSocket socket;
  KeyPair keys = KeyPair::generate();
  // Must stay above data, which is created from this id.
  std::uint32_t stream_id = driftsock::next_stream_id();
  std::optional<driftsock::DriftStream> data = driftsock::create_stream(stream_id);
};

// The sockets are real but the timers are not: traffic flows by itself, while a timeout can fire
// only after a test advances the clock. Tests therefore wait for the relay's counters to reach a
// state instead of sleeping, and move the clock only when a deadline is what they want to see.
class RelayNetworkTest : public ::testing::Test {
 protected:
  relay_test::EventLog log;
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime rt{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  // Drawn anew for each test.
  Bytes32 token = [] {
    Bytes32 t{};
    rt::secure_random().fill(t);
    return t;
  }();

  PairArgs args(TestPairRelay& relay, Side& side, bool is_initiator) {
    // Relay and side are captured by reference and must outlive the pairing. The connector also
    // checks that the relay key from the arguments is the one handed to it.
    RelayConnector connect = [&relay, &side](const Bytes32& key, const std::vector<Ipv4Peer>&) {
      EXPECT_EQ(key, relay.keys().public_key);
      return relay.connect(side.socket, side.keys);
    };
    return PairArgs{std::move(connect), side.keys.public_key, relay.keys().public_key, token, is_initiator,
                    side.stream_id, RELAY_KEEPALIVE, {}};
  }

  // Both sides pair at once; each joins its stream to the relay with the id it was given.
  asio::awaitable<std::optional<std::pair<RelayPairing, RelayPairing>>> pair_both(TestPairRelay& relay, Side& a,
                                                                                  Side& b) {
    auto ex = co_await asio::this_coro::executor;
    // Both tasks are started before either is joined, so neither side has to finish before the
    // other can ask. They use the same token and opposite initiator flags.
    auto ta = rt::spawn(ex, pair::pair_through_relay(args(relay, a, true)));
    auto tb = rt::spawn(ex, pair::pair_through_relay(args(relay, b, false)));
    auto ra = co_await ta.join();
    auto rb = co_await tb.join();
    // There are two layers to check: whether the task was joined, and whether the pairing it
    // returned succeeded. Only then is the double dereference below valid.
    if (!ra || !rb || !*ra || !*rb) co_return std::nullopt;
    // The loop goes over pointers because an initializer list copies its elements, and the
    // pairings have to stay in place to be moved out afterwards.
    for (auto [side, pairing] : {std::pair{&a, &**ra}, std::pair{&b, &**rb}}) {
      EXPECT_EQ(pairing->relay_address, relay.address());
      EXPECT_TRUE(pairing->relay_socket == side->socket);
      // The data stream uses the same socket as the pairing and sends to the relay's address, with
      // the id that the relay gave to this side.
      EXPECT_TRUE(driftsock::connect(*side->data, pairing->relay_socket, pairing->remote_id, pairing->relay_address));
    }
    co_return std::pair(std::move(**ra), std::move(**rb));
  }
};

// Completes only when exactly n bytes have arrived, so n must match the length of the text sent: a
// larger n would keep waiting. A read error is thrown as an exception.
asio::awaitable<std::string> read_text(driftsock::DriftAsyncStream& s, std::size_t n) {
  std::string out(n, '\0');
  co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
  co_return out;
}

// The view is not copied, so the text must stay valid until the write has finished.
asio::awaitable<void> write_text(driftsock::DriftAsyncStream& s, std::string_view text) {
  co_await asio::async_write(s, asio::buffer(text), asio::use_awaitable);
}

TEST_F(RelayNetworkTest, TwoClientsPairAndExchangeDataThroughTheRelay) {
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestPairRelay relay(ex);
    Side a{tw_test::bind_loopback_socket(ex)}, b{tw_test::bind_loopback_socket(ex)};
    auto pairs = co_await pair_both(relay, a, b);
    CO_ASSERT_TRUE(pairs);
    // Each side gets its own id at the relay, even though both asked with the same token.
    EXPECT_NE(pairs->first.remote_id, pairs->second.remote_id);
    EXPECT_EQ(relay.counts().pairs, 1u);
    EXPECT_EQ(relay.counts().requests, 2u);

    // The handles are taken before the streams are moved into their async wrappers, because they
    // are needed to watch the state after the wrappers are gone.
    driftsock::StreamControl ca = driftsock::control_handle(*a.data);
    driftsock::StreamControl cb = driftsock::control_handle(*b.data);
    // Kept in an optional so that the stream can be dropped at a chosen point, before the end of
    // the scope.
    std::optional<driftsock::DriftAsyncStream> held_a{driftsock::into_async(std::move(*a.data))};
    std::optional<driftsock::DriftAsyncStream> held_b{driftsock::into_async(std::move(*b.data))};
    auto& sa = *held_a;
    auto& sb = *held_b;
    co_await write_text(sa, "hello from a");
    const std::string at_b = co_await read_text(sb, 12);
    EXPECT_EQ(at_b, "hello from a");
    co_await write_text(sb, "and back from b");
    const std::string at_a = co_await read_text(sa, 15);
    EXPECT_EQ(at_a, "and back from b");
    EXPECT_GT(relay.counts().forwarded, 0u);

    co_await pair::unpair(std::move(pairs->first.client));
    co_await pair::unpair(std::move(pairs->second.client));
    co_await relay.stop();
    // The dropped streams wind down on the test clock; run it on until both have ended, so the
    // runtime goes down with nothing half-way.
    held_a.reset();
    held_b.reset();
    // Advances at most 600 s of test time, one second per step, so a stream that never ends fails
    // the check below instead of hanging the test. The post in each step lets woken tasks run
    // before the clock moves again.
    for (int i = 0; i < 600 && (tw_test::processor_running(ca.state()) || tw_test::processor_running(cb.state()));
         ++i) {
      clock->advance(std::chrono::seconds(1));
      co_await asio::post(ex, asio::use_awaitable);
    }
    EXPECT_FALSE(tw_test::processor_running(ca.state()) || tw_test::processor_running(cb.state()));
  }());
}

TEST_F(RelayNetworkTest, UnpairEndsThePairingAndTheRelaysStreams) {
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestPairRelay relay(ex);
    Side a{tw_test::bind_loopback_socket(ex)}, b{tw_test::bind_loopback_socket(ex)};
    auto pairs = co_await pair_both(relay, a, b);
    CO_ASSERT_TRUE(pairs);
    // Each side has its own connection to the relay, so one pair counts as two sessions.
    EXPECT_EQ(relay.counts().sessions, 2u);

    rt::WatchReceiver<bool> end_a = pairs->first.client.session_end();
    const rt::TimePoint t0 = clock->now();
    // Nothing advances the clock here, so the wait inside unpair cannot time out. That it returns
    // at all depends on the connection ending.
    co_await pair::unpair(std::move(pairs->first.client));
    EXPECT_LT(clock->now() - t0, UNPAIR_WAIT);
    EXPECT_TRUE(end_a.borrow());  // ended by itself, not aborted
    // The relay took the token back and forwards nothing for it any more, and A's connection
    // to it has ended; B's goes on until B unpairs too.
    const auto one_left = [](const Counts& c) { return c.sessions == 1; };
    // The relay updates its counters on its own schedule, so the test waits for the state instead
    // of reading it straight after unpair.
    Counts after_a = co_await relay.wait_until(one_left);
    EXPECT_EQ(after_a.unpairs, 1u);
    // One Unpair is enough to dissolve the pair for both sides.
    EXPECT_EQ(after_a.pairs, 0u);
    EXPECT_EQ(after_a.waiting, 0u);
    EXPECT_FALSE(pairs->second.client.session_end().borrow());

    co_await pair::unpair(std::move(pairs->second.client));
    const auto none_left = [](const Counts& c) { return c.sessions == 0; };
    Counts after_b = co_await relay.wait_until(none_left);
    EXPECT_EQ(after_b.pairs, 0u);
    EXPECT_EQ(log.count("relay: unpair failed"), 0u);
    co_await relay.stop();
  }());
}

TEST_F(RelayNetworkTest, ASilentRelayFailsThePairingAtFifteenSeconds) {
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestPairRelay relay(ex, TestPairRelay::Options{.answer = false});
    Side a{tw_test::bind_loopback_socket(ex)};
    // Taken before the task starts. As the clock stands still until the test moves it, the
    // deadline is exactly PAIR_TIMEOUT after this point.
    const rt::TimePoint t0 = clock->now();
    // Spawned, not awaited, because the test itself has to advance the clock while the pairing
    // waits.
    auto pairing = rt::spawn(ex, pair::pair_through_relay(args(relay, a, true)));
    // The request reached the relay, which keeps quiet.
    const auto asked = [](const Counts& c) { return c.requests == 1; };
    (void)co_await relay.wait_until(asked);
    // Stops 1 ms short of the limit to show that the pairing does not give up early. The request
    // is known to have arrived by now, so the wait for an answer is what gets tested.
    clock->advance_to(t0 + PAIR_TIMEOUT - 1ms);
    (void)co_await rt::sleep(0ms);
    EXPECT_FALSE(pairing.is_finished());
    clock->advance_to(t0 + PAIR_TIMEOUT);
    auto r = co_await pairing.join();
    // The join must succeed while the pairing inside it fails.
    CO_ASSERT_TRUE(r);
    CO_ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message(), "relay aborted");
    EXPECT_EQ(log.count("relay: pairing timed out"), 1u);
    // The connection to the relay was given up with the pairing.
    const auto none_left = [](const Counts& c) { return c.sessions == 0; };
    // Closing is noticed by the relay a little later, so this waits for its last session to go. No
    // waiting entry may be left behind for the token.
    Counts after = co_await relay.wait_until(none_left);
    EXPECT_EQ(after.waiting, 0u);
    co_await relay.stop();
  }());
}

}  // namespace
