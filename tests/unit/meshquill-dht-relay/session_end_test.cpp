// How a relay connection ends: each cause of the session's end and of the task's end, with the
// event it leaves, what the open channels see, and what the session-end watch reports; and what
// the relay link does when the session or the relayed stream ends.

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "meshquill-dht/chanmux.hpp"
#include "meshquill-dht/pair_relay/messages.hpp"
#include "meshquill-dht/peerdht/relay/pair.hpp"
#include "meshquill-dht/peerdht/relay/upgrade.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/drift_pair.hpp"
#include "support/run_until.hpp"
#include "unit/meshquill-dht-relay/relay_support.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace {

using namespace meshquill_dht;
using namespace meshquill_dht::chanmux;

enum class Cause { PeerClosed, ReadFails, WriteFails, RefusedFrame, HandlesDropped, DriftClosed, Aborted };

struct EndCase {
  const char* name;
  Cause cause;
  const char* event;  // the one event, with its level; none for the last two
  const char* level;
  bool closed_events;  // the channels get Closed (else their events just end)
  bool ended;          // `ended` turns true (else the watch closes while false)
};

const char* const SESSION_EVENTS[] = {"chanmux stream EOF", "chanmux read error", "chanmux write error",
                                      "chanmux frame error", "chanmux all handles dropped"};

class SessionEndTest : public ::testing::TestWithParam<EndCase> {
 protected:
  relay_test::EventLog log;
  rt::Runtime rt{rt::RuntimeOptions{.clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto)}};
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_P(SessionEndTest, EndsAsTheTableSays) {
  const EndCase& c = GetParam();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto streams = co_await relay_test::pipe_streams();
    auto [handle, commands] = session();
    auto [end_tx, end_rx] = rt::watch_channel<bool>(false);
    auto [close_tx, close_rx] = rt::watch_channel<bool>(false);
    auto task = rt::spawn(ex, peerdht::relay::pair::relay_connection_task(
                                  std::make_shared<SecretStream>(std::move(*streams.client)), std::move(commands),
                                  std::move(close_rx), std::move(end_tx)));

    // Two open channels; the peer speaks raw frames.
    std::optional<Channel> one, two;
    {
      auto o1 = co_await handle.open_channel("one");
      auto o2 = co_await handle.open_channel("two");
      CO_ASSERT_TRUE(o1 && o2);
      one.emplace(std::move(*o1));
      two.emplace(std::move(*o2));
    }
    for (auto [id, name] : {std::pair<std::uint32_t, const char*>{1, "one"}, {2, "two"}}) {
      auto sent = co_await streams.relay->send(encode_open(id, name, std::nullopt, std::nullopt));
      CO_ASSERT_TRUE(sent);
    }
    for (Channel* ch : {&*one, &*two}) {
      auto opened = co_await ch->wait_opened();
      CO_ASSERT_TRUE(opened);
    }

    switch (c.cause) {
      case Cause::PeerClosed:
        streams.relay.reset();
        break;
      case Cause::ReadFails: {
        {
          // The frame's last byte is part of its sealed body.
          std::lock_guard lk(streams.pipe.b_to_a->m);
          streams.pipe.b_to_a->tamper = [](std::uint64_t, std::span<std::uint8_t> bytes) { bytes.back() ^= 0x5A; };
        }
        auto sent = co_await streams.relay->send(encode_message(1, 0, text("spoilt")));
        CO_ASSERT_TRUE(sent);
        break;
      }
      case Cause::WriteFails: {
        {
          std::lock_guard lk(streams.pipe.a_to_b->m);
          streams.pipe.a_to_b->reader_gone = true;
        }
        auto sent = co_await one->send(0, text("nobody reads this"));
        EXPECT_TRUE(sent);
        break;
      }
      case Cause::RefusedFrame: {
        const Bytes unknown_control{0, 9};
        auto sent = co_await streams.relay->send(unknown_control);
        CO_ASSERT_TRUE(sent);
        break;
      }
      case Cause::HandlesDropped:
        one.reset();  // (a channel holds the session too)
        two.reset();
        { auto drop = std::move(handle); }
        break;
      case Cause::DriftClosed:
        close_tx.send(true);
        break;
      case Cause::Aborted:
        task.abort();
        break;
    }
    auto joined = co_await task.join();
    EXPECT_EQ(joined.has_value(), c.cause != Cause::Aborted);

    // The watch: true once and then closed, or closed while still false.
    auto change = co_await end_rx.changed();
    if (c.ended) {
      EXPECT_TRUE(change);
      EXPECT_TRUE(end_rx.borrow());
      change = co_await end_rx.changed();
    }
    EXPECT_FALSE(change);
    if (!change) {
      EXPECT_EQ(change.error(), rt::Error::Closed);
    }
    EXPECT_EQ(end_rx.borrow(), c.ended);

    // The channels: one Closed each, or no Closed; either way their events end.
    if (one && two) {
      for (Channel* ch : {&*one, &*two}) {
        auto first = co_await ch->next_event();
        if (c.closed_events) {
          CO_ASSERT_TRUE(first);
          EXPECT_TRUE(first->get_if<ChannelEvent::Closed>());
          first = co_await ch->next_event();
        }
        EXPECT_FALSE(first);
      }
      // Nothing more can be sent through the session.
      auto after = co_await one->send(1, text("late"));
      EXPECT_FALSE(after);
    }

    // Exactly the cause's event, at its level, and no other end event.
    for (const char* event : SESSION_EVENTS) {
      const bool expected = c.event && std::string_view(event) == c.event;
      EXPECT_EQ(log.count(event), expected ? 1u : 0u) << event;
      if (expected) {
        EXPECT_EQ(log.lines_with(c.level, "meshquill_dht::chanmux", event).size(), 1u);
      }
    }
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Causes, SessionEndTest,
    ::testing::Values(EndCase{"PeerClosed", Cause::PeerClosed, "chanmux stream EOF", "DEBUG", true, true},
                      EndCase{"ReadFails", Cause::ReadFails, "chanmux read error", "WARN", true, true},
                      EndCase{"WriteFails", Cause::WriteFails, "chanmux write error", "WARN", true, true},
                      EndCase{"RefusedFrame", Cause::RefusedFrame, "chanmux frame error", "WARN", true, true},
                      EndCase{"HandlesDropped", Cause::HandlesDropped, "chanmux all handles dropped", "DEBUG",
                              false, true},
                      EndCase{"DriftClosed", Cause::DriftClosed, nullptr, nullptr, false, true},
                      EndCase{"Aborted", Cause::Aborted, nullptr, nullptr, false, false}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace

// The relay link over a relayed stream: what the end of the relay session does to the stream,
// depending on where the stream runs, and what the stream's own close does to the relay.
// The relayed stream is a Drift stream on loopback, whose far end stands for the other peer; the
// relay session is a real relay connection over an in-memory pipe whose relay end the test plays.
// Its session-end watch is the test's: the test reports the end as the relay connection task
// would. The clock never moves, so everything here happens "at once".

enum class LinkRoute { Remote, OtherHostSamePort, Elsewhere, None };
enum class LinkTrigger { SessionEnds, SessionGone, StreamCloses };

struct LinkCase {
  const char* name;
  LinkRoute relay;  // the relay address given to the link, against the stream's remote
  LinkTrigger trigger;
  bool aborted;  // the link aborts the stream (else the stream runs on until it closes)
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class RelayLinkTest : public ::testing::TestWithParam<LinkCase> {
 protected:
  relay_test::EventLog log;
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime rt{rt::RuntimeOptions{.workers = 1, .clock = clock}};
};

// Reads `n` bytes; the error when the stream fails first.
asio::awaitable<std::error_code> link_read(driftsock::DriftAsyncStream& s, std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  std::error_code ec;
  co_await asio::async_read(s, asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Completes once the watch's sender is gone; its last value.
asio::awaitable<bool> link_watch_closed(rt::WatchReceiver<bool> rx) {
  for (;;) {
    auto changed = co_await rx.changed();
    if (!changed) break;
  }
  co_return rx.borrow();
}

std::string link_messages(const relay_test::FarLog& far) {
  if (far.messages.empty()) return "nothing";
  std::string out;
  for (const auto& m : far.messages) out += m.type == pair_relay::UNPAIR ? "Unpair " : "type " + std::to_string(m.type) + " ";
  return out;
}

TEST_P(RelayLinkTest, EndsAsTheSessionAndTheStreamSay) {
  const LinkCase& c = GetParam();
  tw_test::DriftPair data = tw_test::make_pair(rt);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const driftsock::StreamControl stream = *data.control_a;
    const std::optional<driftsock::SocketAddr> remote = peerdht::relay::upgrade::remote_of(stream);
    CO_ASSERT_TRUE(remote.has_value());
    std::optional<driftsock::SocketAddr> relay_address;
    switch (c.relay) {
      case LinkRoute::Remote: relay_address = *remote; break;
      case LinkRoute::OtherHostSamePort: relay_address = driftsock::SocketAddr::v4(10, 0, 0, 7, remote->port); break;
      case LinkRoute::Elsewhere: relay_address = driftsock::SocketAddr::v4(127, 0, 0, 1, data.port_a); break;
      case LinkRoute::None: break;
    }

    // The relay session: a relay connection task over the pipe, the channel open at both ends.
    const KeyPair keys = KeyPair::generate();
    Bytes32 token{};
    token[0] = 7;
    auto streams = co_await relay_test::pipe_streams();
    std::vector<relay_test::Reply> no_replies;
    auto far = rt::spawn(ex, relay_test::play_relay(streams.relay, keys.public_key, std::move(no_replies),
                                                    relay_test::After::Listen));
    streams.relay.reset();
    auto [mux, commands] = chanmux::session();
    auto [stream_closed_tx, stream_closed] = rt::watch_channel<bool>(false);
    auto [task_end_tx, task_end] = rt::watch_channel<bool>(false);
    auto task = rt::spawn(ex, peerdht::relay::pair::relay_connection_task(
                                  std::make_shared<SecretStream>(std::move(*streams.client)), std::move(commands),
                                  std::move(stream_closed), std::move(task_end_tx)));
    std::string protocol(pair_relay::PROTOCOL);
    Bytes channel_id(keys.public_key.begin(), keys.public_key.end());
    auto channel = co_await mux.open_channel(std::move(protocol), std::move(channel_id));
    CO_ASSERT_TRUE(channel.has_value());
    auto opened = co_await channel->wait_opened();
    CO_ASSERT_TRUE(opened.has_value());
    driftsock::DriftStream relay_drift = driftsock::create_stream(driftsock::next_stream_id());
    auto [end_tx, end_rx] = rt::watch_channel<bool>(false);
    std::optional<rt::WatchSender<bool>> session_end{std::move(end_tx)};
    peerdht::RelayPairClient client(std::move(*channel), std::move(mux), token, std::move(task),
                                    driftsock::control_handle(relay_drift), nullptr, std::move(end_rx));

    auto [direct_tx, direct_rx] = rt::watch_channel<bool>(false);
    auto direct_closed = rt::spawn(ex, link_watch_closed(std::move(direct_rx)));
    auto reader = rt::spawn(ex, link_read(*data.a, 4));
    auto link = rt::spawn(ex, peerdht::relay::link::run(std::move(client), relay_address, stream, std::move(direct_tx)));
    const rt::TimePoint t0 = clock->now();
    (void)co_await tw_test::run_until([] { return false; }, 2000);
    EXPECT_FALSE(link.is_finished()) << c.name << ": the link ended before anything happened";

    switch (c.trigger) {
      case LinkTrigger::SessionEnds: session_end->send(true); break;
      case LinkTrigger::SessionGone: session_end.reset(); break;
      case LinkTrigger::StreamCloses: driftsock::abort(*data.control_b); break;
    }
    if (c.trigger != LinkTrigger::StreamCloses) {
      const bool ended = co_await tw_test::run_until([&] { return link.is_finished(); }, 20000);
      EXPECT_EQ(ended, c.aborted) << c.name << (c.aborted ? ": the link did not end with the relay session"
                                                          : ": the link ended although the stream was left running");
      const bool failed = co_await tw_test::run_until([&] { return reader.is_finished(); }, 20000);
      EXPECT_EQ(failed, c.aborted) << c.name << (c.aborted ? ": a reader of the relayed stream still waits"
                                                           : ": the stream failed although it no longer ran through the relay");
      if (!c.aborted && !failed) {
        // Left alone, it still carries data; only its close ends the link.
        static const std::uint8_t kHello[4] = {'h', 'e', 'y', '!'};
        std::error_code written;
        co_await asio::async_write(*data.b, asio::buffer(kHello), asio::redirect_error(asio::use_awaitable, written));
        EXPECT_FALSE(written) << c.name << ": " << written.message();
        const bool got = co_await tw_test::run_until([&] { return reader.is_finished(); }, 20000);
        EXPECT_TRUE(got) << c.name << ": the stream stopped carrying data";
        if (got) {
          const auto ec = co_await reader.join();
          EXPECT_TRUE(ec.has_value() && !*ec) << c.name << ": " << (ec ? ec->message() : "no result");
        }
      }
      if (!c.aborted) driftsock::abort(*data.control_b);
    }
    const bool ended = co_await tw_test::run_until([&] { return link.is_finished(); }, 20000);
    EXPECT_TRUE(ended) << c.name << ": the link did not end once the stream had closed";
    if (!ended) co_return;
    // It unpaired at once: the unpair did not wait out its 2 s for the relay connection.
    EXPECT_EQ(clock->now(), t0) << c.name;
    EXPECT_EQ(log.lines_with("DEBUG", "meshquill_dht::peerdht::relay", "relay session ended: aborting the relayed stream",
                             relay_address ? relay_address->to_string() : std::string("-"))
                  .size(),
              c.aborted ? 1u : 0u)
        << c.name;
    EXPECT_EQ(log.count("relay session ended"), c.aborted ? 1u : 0u) << c.name;
    if (c.aborted) {
      // The abort came from this side: the stream's reader failed with it.
      EXPECT_TRUE(reader.is_finished()) << c.name;
      if (!reader.is_finished()) co_return;
      const auto ec = co_await reader.join();
      EXPECT_TRUE(ec.has_value() && *ec) << c.name << ": the reader got no error from the aborted stream";
    }

    // The relay heard Unpair and the channel's close.
    const bool far_done = co_await tw_test::run_until([&] { return far.is_finished(); }, 20000);
    EXPECT_TRUE(far_done) << c.name << ": the relay's end of the session never ended";
    if (!far_done) co_return;
    auto seen = co_await far.join();
    CO_ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->messages.size(), 1u) << c.name << ": the relay heard " << link_messages(*seen);
    if (seen->messages.size() != 1) co_return;
    EXPECT_EQ(seen->messages[0].type, pair_relay::UNPAIR) << c.name;
    EXPECT_EQ(seen->messages[0].payload, pair_relay::encode_unpair(token)) << c.name;
    EXPECT_TRUE(seen->closed) << c.name;

    // `direct_path` closed without ever turning true.
    const bool closed = co_await tw_test::run_until([&] { return direct_closed.is_finished(); }, 2000);
    EXPECT_TRUE(closed) << c.name << ": direct_path is still open after the link ended";
    if (!closed) co_return;
    auto last = co_await direct_closed.join();
    EXPECT_TRUE(last.has_value() && !*last) << c.name;
  }());
  EXPECT_TRUE(tw_test::settle({data.control_a->state(), data.control_b->state()}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayLinkTest,
    ::testing::Values(
        LinkCase{"SessionEndsOnTheRelay", LinkRoute::Remote, LinkTrigger::SessionEnds, true},
        // A loopback address on either side matches any host with the same port.
        LinkCase{"SessionEndsOnTheRelaySeenFromAnotherHost", LinkRoute::OtherHostSamePort, LinkTrigger::SessionEnds,
                 true},
        LinkCase{"SessionEndsAfterTheStreamMoved", LinkRoute::Elsewhere, LinkTrigger::SessionEnds, false},
        LinkCase{"SessionEndsWithoutARelayAddress", LinkRoute::None, LinkTrigger::SessionEnds, false},
        // The relay connection task was aborted: no end of the session at all.
        LinkCase{"SessionWatchGoneWithoutTheEnd", LinkRoute::Remote, LinkTrigger::SessionGone, false},
        LinkCase{"StreamClosesFirst", LinkRoute::Remote, LinkTrigger::StreamCloses, false}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });
