// Pairing through a relay and unpairing, against a relay that the test plays over an in-memory
// pipe, on a clock that jumps to the next deadline whenever everything waits.

#include <gtest/gtest.h>

#include "meshquill-dht/chanmux.hpp"
#include "meshquill-dht/pair_relay/messages.hpp"
#include "meshquill-dht/peerdht/relay/pair.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "unit/meshquill-dht-relay/relay_support.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace {

using namespace std::chrono_literals;
using namespace meshquill_dht;
using namespace meshquill_dht::chanmux;
using namespace meshquill_dht::peerdht::relay;
using pair_relay::PairMessage;
using relay_test::After;
using relay_test::FarLog;
using relay_test::Reply;

// Each pairing runs through a connector made by over_pipe, which opens a new pipe, starts a
// scripted relay on its far end and stores that relay's task in far. A test drives the client
// side, then joins far to read what the relay received. Since the clock moves only when everything
// waits, tests can compare elapsed time exactly.
class PairTest : public ::testing::Test {
 protected:
  relay_test::EventLog log;
  // Must be declared before the runtime, whose initializer reads it.
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
  rt::Runtime rt{rt::RuntimeOptions{.clock = clock}};
  KeyPair keys = KeyPair::generate();
  // The bytes are 01, 04, 07, 0a and so on up to 0x5e, so the start of the token is recognisable
  // in the log line for a sent request.
  Bytes32 token = [] {
    Bytes32 t;
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(3 * i + 1);
    return t;
  }();
  const driftsock::SocketAddr relay_addr = driftsock::SocketAddr::v4(127, 0, 0, 1, 4000);
  // Stands for the Drift stream under the pipe: the relay connection task watches its control
  // state.
  std::optional<driftsock::DriftStream> drift;
  // Replaced on each connect, so it always refers to the relay of the latest pairing.
  std::optional<rt::TaskHandle<FarLog>> far;
  // Held weakly so that the fixture does not keep the relay's stream alive; a test has to lock it
  // and check the result.
  std::weak_ptr<SecretStream> far_stream;
  // The test sends true here to make the relay stop reading, and the relay reports back through
  // deaf_done that it has done so.
  rt::Watch<bool> deaf = rt::watch_channel<bool>(false);
  // Must stay above deaf_done_rx, whose initializer assigns it. In the other order this member
  // would not yet be constructed when it is assigned.
  std::shared_ptr<rt::WatchSender<bool>> deaf_done;
  rt::WatchReceiver<bool> deaf_done_rx = [this] {
    auto w = rt::watch_channel<bool>(false);
    deaf_done = std::make_shared<rt::WatchSender<bool>>(std::move(w.tx));
    return std::move(w.rx);
  }();

  struct Far {
    std::vector<Reply> replies;
    After after = After::Listen;
    bool with_address = true;
    std::size_t capacity = 64 * 1024;
  };

  // A connector over a fresh pipe whose far end plays the relay.
  RelayConnector over_pipe(Far f) {
    // The script is captured by value, so it may go away before the connector runs. The coroutine
    // reads its captures through the lambda object, so the connector itself must live until the
    // awaitable has finished, and the fixture longer than both.
    return [this, f](const Bytes32&, const std::vector<Ipv4Peer>&) -> asio::awaitable<std::expected<RelayConnection, PeerDhtError>> {
      auto ex = co_await asio::this_coro::executor;
      auto streams = co_await relay_test::pipe_streams(f.capacity);
      // Comes before the return below, which takes a control handle from the stream stored here.
      drift.emplace(driftsock::create_stream(driftsock::next_stream_id()));
      far_stream = streams.relay;
      far.emplace(rt::spawn(ex, relay_test::play_relay(streams.relay, keys.public_key, f.replies, f.after, deaf.rx, deaf_done)));
      std::optional<driftsock::SocketAddr> addr;
      // Left empty when the script asks for it, which gives the pairing a connection whose relay
      // address is unknown.
      if (f.with_address) addr = relay_addr;
      co_return RelayConnection{std::move(*streams.client), driftsock::control_handle(*drift), addr,
                                driftsock::DriftSocket(), nullptr};
    };
  }

  // A relay that answers with remote id 9.
  RelayConnector answering(After after = After::Listen, std::size_t capacity = 64 * 1024) {
    return over_pipe(Far{{answer(9)}, after, true, capacity});
  }

  // Asks as the initiator with stream id 7, which is what the checks on the sent request expect.
  // The connectors in these tests ignore the relay key and the peer list.
  PairArgs args(RelayConnector connect, rt::Duration keepalive = RELAY_KEEPALIVE) {
    return PairArgs{std::move(connect), keys.public_key, Bytes32{}, token, true, 7, keepalive, {}};
  }

  Reply pair_reply(const Bytes32& t, bool is_initiator, std::uint64_t id) {
    return Reply{pair_relay::PAIR, pair_relay::encode_pair(PairMessage{is_initiator, t, id, 0})};
  }
  // Matches the request from args in both token and initiator flag; a reply that differs in either
  // is passed over.
  Reply answer(std::uint64_t id) { return pair_reply(token, true, id); }

  // The caller gets the same error whatever went wrong, so the tests have to look in the log for
  // the cause. A failed ASSERT here returns from this helper only.
  void expect_aborted(const std::expected<RelayPairing, PeerDhtError>& r) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().get_if<PeerDhtError::RelayAborted>());
    EXPECT_EQ(r.error().message(), "relay aborted");
  }
};

TEST_F(PairTest, TakesOnlyTheMatchingAnswerAndChecksItsStreamId) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    After after;
    std::optional<std::uint32_t> remote_id;  // success
    const char* err;                         // else the cause in "relay: pairing failed"
  };
  Bytes32 other = token;
  // One changed bit, 0x10 to 0x11 in the sixth byte, makes a token that is almost right.
  other[5] ^= 1;
  Bytes not_a_pair = pair_relay::encode_unpair(token);
  // In the first case four replies come before the right one: a wrong token, a wrong initiator
  // flag and two other message types. Getting id 9 shows that each was skipped. An answer of the
  // right type that cannot be decoded ends the pairing instead: 33 bytes hold flags and token,
  // then the stream id has nothing to read.
  const Case cases[] = {
      {"others ignored",
       {pair_reply(other, true, 100), pair_reply(token, false, 101), Reply{1, not_a_pair}, Reply{7, Bytes{1, 2}},
        answer(9)},
       After::Listen, 9, nullptr},
      {"largest id", {answer(4294967295u)}, After::Listen, 4294967295u, nullptr},
      {"id too large", {answer(4294967296ull)}, After::Listen, std::nullopt,
       "stream establishment failed: relay remote_id out of u32 range"},
      {"undecodable", {Reply{0, Bytes(33, 0)}}, After::Listen, std::nullopt,
       "relay error: encoding error: out of bounds: need 1 bytes, have 0"},
      {"channel closed", {}, After::Close, std::nullopt, "relay error: channel closed before pair response"},
      {"relay hangs up", {}, After::HangUp, std::nullopt, "relay error: channel closed before pair response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log belongs to the fixture, so lines from the previous case would upset the counts.
    log.clear();
    rt.block_on([&]() -> asio::awaitable<void> {
      RelayConnector connect = over_pipe(Far{c.replies, c.after});
      auto r = co_await pair::pair_through_relay(args(std::move(connect)));
      // Expected in failing cases too, since all of these failures come after the request has gone
      // out.
      EXPECT_EQ(log.lines_with("sent pair request", "true", "[01, 04, 07, 0a]", "7").size(), 1u);
      if (c.remote_id) {
        // The plain ASSERT macros contain a return statement, which a coroutine may not use, hence
        // the CO_ variants here.
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(r->remote_id, *c.remote_id);
        EXPECT_EQ(r->relay_address, relay_addr);
        EXPECT_EQ(log.count("pair response received"), 1u);
        EXPECT_EQ(log.count("relay: pairing"), 0u);
        // Unpair: the relay hears Unpair and the channel's close, and the connection ends by
        // itself well before the 2 s are up.
        rt::WatchReceiver<bool> end = r->client.session_end();
        const rt::TimePoint t0 = clock->now();
        // The client is moved away here, so the receiver for the session's end had to be taken
        // first.
        co_await pair::unpair(std::move(r->client));
        EXPECT_LT(clock->now() - t0, UNPAIR_WAIT);
        // True means the session ended by itself; after an abort the value would still be false.
        EXPECT_TRUE(end.borrow());
        EXPECT_EQ(log.count("relay: unpair failed"), 0u);
      } else {
        expect_aborted(r);
        EXPECT_EQ(log.lines_with("DEBUG", "meshquill_dht::peerdht::relay::pair", "relay: pairing failed", c.err).size(), 1u);
      }
      // The relay's record comes out of its finished task, so this also waits for the relay to see
      // the end of the connection.
      auto seen = co_await far->join();
      CO_ASSERT_TRUE(seen);
      CO_ASSERT_TRUE(!seen->messages.empty());
      EXPECT_EQ(seen->messages[0].type, pair_relay::PAIR);
      EXPECT_EQ(seen->messages[0].payload, pair_relay::encode_pair(PairMessage{true, token, 7, 0}));
      EXPECT_EQ(seen->messages[0].payload.size(), 35u);
      if (c.remote_id) {
        // The size is checked before the second message is indexed.
        CO_ASSERT_EQ(seen->messages.size(), 2u);
        EXPECT_EQ(seen->messages[1].type, pair_relay::UNPAIR);
        EXPECT_EQ(seen->messages[1].payload, pair_relay::encode_unpair(token));
        EXPECT_TRUE(seen->closed);
      }
      // Failed or unpaired, this side's end of the connection is gone: the relay's session ended.
      EXPECT_TRUE(seen->end.has_value());
    }());
  }
}

TEST_F(PairTest, AConnectionThatCannotBeUsedFailsThePairing) {
  struct Case {
    const char* name;
    RelayConnector connect;
    const char* err;
  };
  // One connector fails outright and the other succeeds without a remote address. Both are refused
  // before a request is sent, which the last check of the loop confirms.
  const Case cases[] = {
      {"not reached",
       [](const Bytes32&, const std::vector<Ipv4Peer>&) -> asio::awaitable<std::expected<RelayConnection, PeerDhtError>> {
         co_return std::unexpected(PeerDhtError(PeerDhtError::PeerNotFound{}));
       },
       "peer not found"},
      {"no remote address", over_pipe(Far{{}, After::Listen, false}),
       "stream establishment failed: relay connection has no remote_addr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    rt.block_on([&]() -> asio::awaitable<void> {
      // The connector is copied into the arguments because the table is const.
      auto r = co_await pair::pair_through_relay(args(c.connect));
      expect_aborted(r);
      EXPECT_EQ(log.lines_with("relay: pairing failed", c.err).size(), 1u);
      EXPECT_EQ(log.count("sent pair request"), 0u);
    }());
  }
}

TEST_F(PairTest, ARelayNeverReachedTimesOutAtFifteenSeconds) {
  rt.block_on([&]() -> asio::awaitable<void> {
    // The connect itself would go on far longer.
    const auto slow = [](const Bytes32&,
                         const std::vector<Ipv4Peer>&) -> asio::awaitable<std::expected<RelayConnection, PeerDhtError>> {
      (void)co_await rt::sleep(std::chrono::hours(1));
      co_return std::unexpected(PeerDhtError(PeerDhtError::PeerNotFound{}));
    };
    const rt::TimePoint t0 = clock->now();
    auto r = co_await pair::pair_through_relay(args(slow));
    // The limit covers the connect as well as the wait for an answer. The hour-long sleep is cut
    // short, and the clock stops at exactly the deadline.
    EXPECT_EQ(clock->now() - t0, PAIR_TIMEOUT);
    expect_aborted(r);
    EXPECT_EQ(log.lines_with("DEBUG", "relay: pairing timed out").size(), 1u);
    // A timeout has its own log line and must not be reported as a failure too.
    EXPECT_EQ(log.count("relay: pairing failed"), 0u);
  }());
}

TEST_F(PairTest, TheRelayKeepaliveReplacesTheStreamsOwnUnlessZero) {
  struct Case {
    rt::Duration keepalive;
    std::uint64_t min, max;  // keepalives the relay receives in 10 s of silence
  };
  // With a 1 s interval the tenth keepalive falls due just as the 10 s sleep ends, so it may or
  // may not be counted. Zero keeps the stream's own, much longer interval. Each case opens a new
  // stream, so the counts start from nothing.
  const Case cases[] = {{1s, 9, 10}, {0s, 1, 2}, {RELAY_KEEPALIVE, 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keepalive.count());
    rt.block_on([&]() -> asio::awaitable<void> {
      auto r = co_await pair::pair_through_relay(args(answering(), c.keepalive));
      CO_ASSERT_TRUE(r);
      (void)co_await rt::sleep(10s);
      auto stream = far_stream.lock();
      CO_ASSERT_TRUE(stream);
      EXPECT_GE(stream->stats().keepalives_received, c.min);
      EXPECT_LE(stream->stats().keepalives_received, c.max);
      // Gives up the test's own reference first, so that it does not hold the relay's stream while
      // the connection is being ended.
      stream.reset();
      co_await pair::unpair(std::move(r->client));
      (void)co_await far->join();
    }());
  }
}

TEST_F(PairTest, UnpairWithoutAClientDoesNothing) {
  rt.block_on([&]() -> asio::awaitable<void> {
    const rt::TimePoint t0 = clock->now();
    co_await pair::unpair(std::nullopt);
    // The clock jumps forward when everything waits on a timer, so an unchanged time shows that no
    // timed wait took place.
    EXPECT_EQ(clock->now(), t0);
    EXPECT_EQ(log.count("relay:"), 0u);
  }());
}

TEST_F(PairTest, UnpairAfterTheRelayHungUpReportsTheFailedUnpairAndDoesNotWait) {
  rt.block_on([&]() -> asio::awaitable<void> {
    auto r = co_await pair::pair_through_relay(args(answering(After::HangUp)));
    CO_ASSERT_TRUE(r);
    rt::WatchReceiver<bool> end = r->client.session_end();
    const auto on = [](bool v) { return v; };
    // Waits until the hang-up has been noticed on this side. Otherwise the Unpair could still be
    // written to an open stream and the failure would depend on timing.
    auto ended = co_await end.wait_for(on);
    CO_ASSERT_TRUE(ended);
    const rt::TimePoint t0 = clock->now();
    co_await pair::unpair(std::move(r->client));
    // No time passes: with the session already over, the wait of up to UNPAIR_WAIT is skipped.
    EXPECT_EQ(clock->now(), t0);
    EXPECT_EQ(log.lines_with("DEBUG", "relay: unpair failed", "stream closed").size(), 1u);
  }());
}

TEST_F(PairTest, UnpairAbortsAConnectionThatDoesNotEndWithinTwoSeconds) {
  rt.block_on([&]() -> asio::awaitable<void> {
    // A pipe that holds a stream's first message but not the Unpair and close frames together, and a
    // relay that stops reading once it answered.
    auto r = co_await pair::pair_through_relay(args(answering(After::GoDeaf, 64)));
    CO_ASSERT_TRUE(r);
    // Sent only after the pairing succeeded, as the relay has to read the request first. The wait
    // below for its confirmation makes sure that it is not still reading when the Unpair goes out.
    deaf.tx.send(true);
    const auto on = [](bool v) { return v; };
    auto deaf_now = co_await deaf_done_rx.wait_for(on);
    CO_ASSERT_TRUE(deaf_now);
    rt::WatchReceiver<bool> end = r->client.session_end();
    const rt::TimePoint t0 = clock->now();
    co_await pair::unpair(std::move(r->client));
    // The frames do not fit in the 64-byte pipe and nobody drains it, so the full wait is used up
    // before the abort.
    EXPECT_EQ(clock->now() - t0, UNPAIR_WAIT);
    // Aborted: the watch closes with `ended` still false.
    auto change = co_await end.changed();
    EXPECT_FALSE(change);
    EXPECT_FALSE(end.borrow());
    // The relay no longer reads, so its task is aborted rather than joined for a record.
    far->abort();
  }());
}

TEST_F(PairTest, DroppingTheClientAbortsTheConnectionAtOnce) {
  rt.block_on([&]() -> asio::awaitable<void> {
    auto r = co_await pair::pair_through_relay(args(answering()));
    CO_ASSERT_TRUE(r);
    rt::WatchReceiver<bool> end = r->client.session_end();
    const rt::TimePoint t0 = clock->now();
    { auto drop = std::move(r->client); }
    // changed() fails once the sender is gone, so a false result means that the watch was closed,
    // not that a new value arrived.
    auto change = co_await end.changed();
    EXPECT_FALSE(change);
    EXPECT_FALSE(end.borrow());
    // Unlike unpair, dropping the client involves no grace period.
    EXPECT_EQ(clock->now(), t0);
    // The relay sees the connection go.
    auto seen = co_await far->join();
    CO_ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->end.has_value());
  }());
}

}  // namespace
