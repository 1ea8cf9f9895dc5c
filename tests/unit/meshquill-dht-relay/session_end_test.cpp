// How a relay connection ends: each cause of the session's end and of the task's end, with the
// event it leaves, what the open channels see, and what the session-end watch reports.

#include <gtest/gtest.h>

#include "meshquill-dht/chanmux.hpp"
#include "meshquill-dht/peerdht/relay/pair.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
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
