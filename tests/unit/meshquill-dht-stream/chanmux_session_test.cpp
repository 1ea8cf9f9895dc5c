// Chanmux sessions over secret streams: the loop, the channel handles, and how sessions end.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "meshquill-dht/chanmux.hpp"
#include "meshquill-dht/secret_stream/session.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"
#include "unit/meshquill-dht-stream/stream_support.hpp"

namespace {

using namespace meshquill_dht;
using namespace meshquill_dht::chanmux;
using stream_test::Bytes;

// The streams run over an in-memory pipe, so the runtime's clock may jump to the next deadline
// whenever every task waits: a sleep ends only once everything else has come to rest.
class ChanmuxSessionTest : public ::testing::Test {
 protected:
  rt::Runtime rt{rt::RuntimeOptions{.clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto)}};
  stream_test::Handshake hs = stream_test::noise_handshake();

  void run(asio::awaitable<void> task) { rt.block_on(std::move(task)); }  // NOLINT

  // Two secret streams joined by a pipe.
  asio::awaitable<std::pair<std::shared_ptr<SecretStream>, std::shared_ptr<SecretStream>>> streams() {
    auto pipe = stream_test::make_pipe(co_await asio::this_coro::executor);
    auto a = co_await secret_stream::session::establish(std::move(pipe.a), hs.initiator, true);
    auto b = co_await secret_stream::session::establish(std::move(pipe.b), hs.responder, false);
    if (!a || !b) throw std::runtime_error("establish failed");
    co_return std::pair(std::make_shared<SecretStream>(std::move(*a)), std::make_shared<SecretStream>(std::move(*b)));
  }
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Takes `n` messages from a channel, skipping nothing else.
asio::awaitable<std::vector<ChannelEvent::Message>> take_messages(Channel& ch, std::size_t n) {
  std::vector<ChannelEvent::Message> out;
  while (out.size() < n) {
    auto e = co_await ch.next_event();
    if (!e) break;
    if (auto* m = e->get_if<ChannelEvent::Message>()) out.push_back(*m);
  }
  co_return out;
}

TEST_F(ChanmuxSessionTest, TwoChannelsInterleavedOnOneStream) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [sa, sb] = co_await streams();
    auto [ha, ca] = session();
    auto [hb, cb] = session();
    auto run_a = rt::spawn(ex, chanmux::run(sa, std::move(ca)));
    auto run_b = rt::spawn(ex, chanmux::run(sb, std::move(cb)));
    sb.reset();  // B's session holds its stream on its own

    auto a1 = co_await ha.open_channel("alpha", text("id"), text("hello from a"));
    auto a2 = co_await ha.open_channel("beta");
    auto b2 = co_await hb.open_channel("beta", Bytes{});
    auto b1 = co_await hb.open_channel("alpha", text("id"));
    CO_ASSERT_TRUE(a1 && a2 && b1 && b2);
    EXPECT_NE(a1->local_id(), a2->local_id());
    auto hs_b1 = co_await b1->wait_opened();
    CO_ASSERT_TRUE(hs_b1);
    EXPECT_EQ(*hs_b1, text("hello from a"));
    auto hs_a1 = co_await a1->wait_opened();
    CO_ASSERT_TRUE(hs_a1);
    EXPECT_FALSE(*hs_a1);
    auto a2_open = co_await a2->wait_opened();
    auto b2_open = co_await b2->wait_opened();
    CO_ASSERT_TRUE(a2_open && b2_open);

    // Interleaved both ways on both channels, part of it corked into batches.
    constexpr std::uint32_t N = 300;
    for (std::uint32_t i = 0; i < N; ++i) {
      if (i % 50 == 0) ha.cork();
      {
        auto sent = co_await a1->send(i, stream_test::pattern(i, 1));
        EXPECT_TRUE(sent);
      }
      {
        auto sent = co_await a2->send(i, stream_test::pattern(i, 2));
        EXPECT_TRUE(sent);
      }
      {
        auto sent = co_await b1->send(i, stream_test::pattern(i, 3));
        EXPECT_TRUE(sent);
      }
      {
        auto sent = co_await b2->send(i, stream_test::pattern(i, 4));
        EXPECT_TRUE(sent);
      }
      if (i % 50 == 49) ha.uncork();
    }
    auto got_b1 = co_await take_messages(*b1, N);
    auto got_b2 = co_await take_messages(*b2, N);
    auto got_a1 = co_await take_messages(*a1, N);
    auto got_a2 = co_await take_messages(*a2, N);
    CO_ASSERT_EQ(got_b1.size(), N);
    CO_ASSERT_EQ(got_b2.size(), N);
    CO_ASSERT_EQ(got_a1.size(), N);
    CO_ASSERT_EQ(got_a2.size(), N);
    for (std::uint32_t i = 0; i < N; ++i) {
      EXPECT_EQ(got_b1[i], (ChannelEvent::Message{i, stream_test::pattern(i, 1)}));
      EXPECT_EQ(got_b2[i], (ChannelEvent::Message{i, stream_test::pattern(i, 2)}));
      EXPECT_EQ(got_a1[i], (ChannelEvent::Message{i, stream_test::pattern(i, 3)}));
      EXPECT_EQ(got_a2[i], (ChannelEvent::Message{i, stream_test::pattern(i, 4)}));
    }

    // A closes alpha: B's alpha ends; beta carries on.
    a1->close();
    auto closed = co_await b1->next_event();
    CO_ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, ChannelEvent{ChannelEvent::Closed{true}});
    {
      auto sent = co_await a2->send(7, text("still here"));
      EXPECT_TRUE(sent);
    }
    auto more = co_await take_messages(*b2, 1);
    CO_ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].payload, text("still here"));

    // A's last handles go: A's session ends, its open channels hear of it, and B sees the end of
    // the stream once A's stream is gone.
    { auto drop = std::move(*a1); }
    { auto drop = std::move(*a2); }
    { auto drop = std::move(ha); }
    auto end_a = co_await run_a.join();
    CO_ASSERT_TRUE(end_a);
    EXPECT_EQ(*end_a, RunEnd::HandlesDropped);
    sa.reset();
    auto end_b = co_await run_b.join();
    CO_ASSERT_TRUE(end_b);
    EXPECT_EQ(*end_b, RunEnd::StreamEof);
    auto last = co_await b2->next_event();
    CO_ASSERT_TRUE(last);
    EXPECT_EQ(*last, ChannelEvent{ChannelEvent::Closed{true}});
    auto after = co_await hb.open_channel("gamma");
    CO_ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "stream closed");
  }());
}

// A frame that A refuses ends A's session and closes every channel, also when the fault lies in
// the rest of a batch that waited for a channel whose handle lagged behind.
TEST_F(ChanmuxSessionTest, RefusedFrameEndsTheSessionAndClosesEveryChannel) {
  struct Case {
    const char* name;
    Limits limits;
    Bytes bad;                        // what B sends once "one" is open
    std::vector<ChannelEvent> taken;  // what "one" takes before the session ends
  };
  const Case cases[] = {
      {"a control frame of an unknown type", Limits{}, {0, 9}, {}},
      // "one" lags after the batch's first item, so the batch stops there; once the handle takes
      // that item the session goes on with the batch and meets an item whose type is cut short.
      {"an unreadable batch item met after a pause", Limits{.max_channel_backlog = 1},
       {0, 0, 1, 2, 5, 'x', 1, 0xFD, 1, 7}, {ChannelEvent{ChannelEvent::Message{5, text("x")}}}},
  };
  for (const Case& c : cases) {
    // The checks run on a worker thread, where a scoped trace does not reach: each names its case.
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [sa, sb] = co_await streams();
      auto [ha, ca] = session();
      auto run_a = rt::spawn(ex, chanmux::run(sa, std::move(ca), c.limits));
      auto c1 = co_await ha.open_channel("one");
      auto c2 = co_await ha.open_channel("two");
      EXPECT_TRUE(c1 && c2) << "case: " << c.name;
      if (!c1 || !c2) co_return;
      // B speaks raw frames: an open for "one", then the frame that A refuses.
      const Bytes open = encode_open(1, "one", std::nullopt, std::nullopt);
      auto sent = co_await sb->send(open);
      EXPECT_TRUE(sent) << "case: " << c.name;
      if (!sent) co_return;
      auto opened = co_await c1->wait_opened();
      EXPECT_TRUE(opened) << "case: " << c.name;
      if (!opened) co_return;
      sent = co_await sb->send(c.bad);
      EXPECT_TRUE(sent) << "case: " << c.name;
      for (const ChannelEvent& want : c.taken) {
        auto e = co_await c1->next_event();
        EXPECT_EQ(e, want) << "case: " << c.name;
      }
      // A session that goes on instead would wait for ever; the clock jumps to this limit then.
      auto end = co_await rt::timeout(std::chrono::seconds(60), run_a.join());
      EXPECT_TRUE(end && *end) << "case: " << c.name << ": the session did not end";
      if (!end || !*end) co_return;
      EXPECT_EQ(**end, RunEnd::FrameError) << "case: " << c.name;
      auto e1 = co_await c1->next_event();
      auto e2 = co_await c2->next_event();
      EXPECT_EQ(e1, ChannelEvent{ChannelEvent::Closed{true}}) << "case: " << c.name;
      EXPECT_EQ(e2, ChannelEvent{ChannelEvent::Closed{true}}) << "case: " << c.name;
      // What A sent before it stopped: the two opens.
      auto m1 = co_await sb->recv();
      auto m2 = co_await sb->recv();
      EXPECT_TRUE(m1 && *m1 && m2 && *m2) << "case: " << c.name;
      if (!(m1 && *m1 && m2 && *m2)) co_return;
      EXPECT_EQ(**m1, encode_open(1, "one", std::nullopt, std::nullopt)) << "case: " << c.name;
      EXPECT_EQ(**m2, encode_open(2, "two", std::nullopt, std::nullopt)) << "case: " << c.name;
      // The session is over: sends fail.
      auto late = co_await c2->send(1, {});
      EXPECT_FALSE(late) << "case: " << c.name;
    }());
  }
}

TEST_F(ChanmuxSessionTest, CommandsLeaveInOrder) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [sa, sb] = co_await streams();
    auto [ha, ca] = session();
    auto run_a = rt::spawn(ex, chanmux::run(sa, std::move(ca)));
    auto ch = co_await ha.open_channel("p");
    CO_ASSERT_TRUE(ch);
    // Commands given together are applied and written in order; a second close sends nothing.
    {
      auto sent = co_await ch->send(1, text("x"));
      EXPECT_TRUE(sent);
    }
    {
      auto sent = co_await ch->send(2, text("y"));
      EXPECT_TRUE(sent);
    }
    ch->close();
    ch->close();
    std::vector<Bytes> frames;
    for (int i = 0; i < 4; ++i) {
      auto m = co_await sb->recv();
      CO_ASSERT_TRUE(m && *m);
      frames.push_back(**m);
    }
    EXPECT_EQ(frames, (std::vector<Bytes>{encode_open(1, "p", std::nullopt, std::nullopt),
                                          encode_message(1, 1, text("x")), encode_message(1, 2, text("y")),
                                          encode_close(1)}));
    { auto drop = std::move(*ch); }
    { auto drop = std::move(ha); }
    auto end = co_await run_a.join();
    CO_ASSERT_TRUE(end);
    EXPECT_EQ(*end, RunEnd::HandlesDropped);
  }());
}

TEST_F(ChanmuxSessionTest, ASlowChannelHoldsTheStreamInsteadOfFillingMemory) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [sa, sb] = co_await streams();
    auto [ha, ca] = session();
    auto [hb, cb] = session();
    Limits small;
    small.max_channel_backlog = 256 * 1024;
    auto run_a = rt::spawn(ex, chanmux::run(sa, std::move(ca)));
    auto run_b = rt::spawn(ex, chanmux::run(sb, std::move(cb), small));
    auto a = co_await ha.open_channel("bulk");
    auto b = co_await hb.open_channel("bulk");
    CO_ASSERT_TRUE(a && b);
    auto b_open = co_await b->wait_opened();
    CO_ASSERT_TRUE(b_open);
    constexpr std::uint32_t N = 100;
    constexpr std::size_t SIZE = 32 * 1024;
    for (std::uint32_t i = 0; i < N; ++i) {
      auto sent = co_await a->send(i, stream_test::pattern(SIZE, i));
      EXPECT_TRUE(sent);
    }
    // B's handle takes nothing until everything else has come to rest: what waits for it then
    // has reached the bound and passes it by no more than the message that crossed it.
    co_await rt::sleep(std::chrono::seconds(1));
    EXPECT_GE(b->backlog_bytes(), small.max_channel_backlog);
    EXPECT_LE(b->backlog_bytes(), small.max_channel_backlog + SIZE + MESSAGE_OVERHEAD);
    // Then it catches up, and everything arrives in order.
    auto got = co_await take_messages(*b, N);
    CO_ASSERT_EQ(got.size(), N);
    for (std::uint32_t i = 0; i < N; ++i) EXPECT_EQ(got[i], (ChannelEvent::Message{i, stream_test::pattern(SIZE, i)}));
    EXPECT_EQ(b->backlog_bytes(), 0u);
    { auto drop = std::move(*a); }
    { auto drop = std::move(*b); }
    { auto drop = std::move(ha); }
    { auto drop = std::move(hb); }
    auto end_a = co_await run_a.join();
    auto end_b = co_await run_b.join();
    CO_ASSERT_TRUE(end_a && end_b);
    EXPECT_EQ(*end_a, RunEnd::HandlesDropped);
    EXPECT_EQ(*end_b, RunEnd::HandlesDropped);
  }());
}

// A peer that never reads: once the session's pending output is full, sends find no room (and
// a send waits), and with an idle time-out the session gives up on its blocked write and ends
// with an error, which also releases the waiting send.
TEST_F(ChanmuxSessionTest, APeerThatStopsReadingHoldsSendersAndEndsTheSession) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [sa, sb] = co_await streams();  // nobody reads sb
    sa->set_timer(SecretStream::Slot::Idle, std::chrono::milliseconds(500));
    auto [ha, ca] = session();
    auto run_a = rt::spawn(ex, chanmux::run(sa, std::move(ca)));
    auto ch = co_await ha.open_channel("bulk");
    CO_ASSERT_TRUE(ch);
    constexpr std::size_t SIZE = 64 * 1024;
    std::size_t queued = 0;
    for (; queued < 8192; ++queued) {
      Bytes payload(SIZE, 7);
      auto r = ch->try_send(0, payload);
      CO_ASSERT_TRUE(r);
      if (!*r) break;
    }
    // The queue, plus what the session took for writing and the pipe holds.
    EXPECT_LE(queued * SIZE, MAX_PENDING_SEND + (3 << 20));
    // (Named: the task outlives the statement that starts it.)
    const auto send_one = [&]() -> asio::awaitable<bool> {
      auto r = co_await ch->send(1, Bytes(SIZE, 8));
      co_return r.has_value();
    };
    auto waiting = rt::spawn(ex, send_one());
    auto end = co_await run_a.join();
    CO_ASSERT_TRUE(end);
    EXPECT_TRUE(*end == RunEnd::WriteError || *end == RunEnd::ReadError) << static_cast<int>(*end);
    // The waiting send is released either way (queued just before the end, or refused).
    auto released = co_await waiting.join();
    CO_ASSERT_TRUE(released);
    auto after = co_await ch->send(2, Bytes(1, 9));
    EXPECT_FALSE(after);
  }());
}

// Runs `op` against a branch that is ready at once: the parked op is cancelled and must complete
// (never throw) with what it hands back for that.
template <class T>
asio::awaitable<T> cancelled_while_parked(asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  const auto ready = []() -> asio::awaitable<void> { co_return; };
  // (co_spawn wants a result it can default-construct.)
  const auto wrapped = [](asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(op); };
  auto [order, failure, value, ignored] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, wrapped(std::move(op)), asio::experimental::deferred),
                                                       asio::co_spawn(ex, ready(), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  EXPECT_EQ(order[0], 1u);
  (void)ignored;
  if (failure) std::rethrow_exception(failure);  // a cancelled wait must not throw
  co_return std::move(*value);
}

// A handle's wait that is cancelled (a lost race, an aborted task) ends with the layer's own
// error, and the session's queues are left as they were.
TEST_F(ChanmuxSessionTest, CancelledHandleWaitsEndWithAChanmuxError) {
  run([&]() -> asio::awaitable<void> {
    const auto is_aborted = [](const ChanmuxError& e) {
      const auto* internal = e.get_if<ChanmuxError::Internal>();
      return internal && internal->text == "operation aborted";
    };
    // No session loop runs: an open waits for its reply for ever.
    auto [handle, commands] = session();
    auto opened = co_await cancelled_while_parked(handle.open_channel("alpha"));
    CO_ASSERT_TRUE(!opened);
    EXPECT_TRUE(is_aborted(opened.error())) << opened.error().message();
    EXPECT_EQ(commands.size(), 1u);  // the open stays queued

    // A channel whose session has no send room and no events yet.
    auto [events_tx, events_rx] = rt::unbounded_channel<ChannelEvent>();
    OpenReply reply{std::move(events_rx), 1, 1, std::make_shared<Backlog>()};
    Channel ch("beta", std::nullopt, handle.sender(), rt::Semaphore(0), std::move(reply));
    auto sent = co_await cancelled_while_parked(ch.send(0, Bytes(10, 1)));
    CO_ASSERT_TRUE(!sent);
    EXPECT_TRUE(is_aborted(sent.error())) << sent.error().message();
    EXPECT_EQ(commands.size(), 1u);  // nothing was queued
    auto waited = co_await cancelled_while_parked(ch.wait_opened());
    CO_ASSERT_TRUE(!waited);
    EXPECT_TRUE(is_aborted(waited.error())) << waited.error().message();
    auto next = co_await cancelled_while_parked(ch.next_event());
    EXPECT_FALSE(next);
    // Nothing was lost: an event sent now is the next one.
    events_tx.send(ChannelEvent{ChannelEvent::Closed{}});
    auto closed = co_await ch.wait_opened();
    CO_ASSERT_TRUE(!closed);
    EXPECT_TRUE(closed.error().get_if<ChanmuxError::ChannelClosed>());
  }());
}

// Channel handles send with a time-out into a session whose send room is a few messages, while a
// foreign thread keeps moving the test clock and a task stands in for the session loop (it takes
// the queued sends and gives their room back): room granted just as the time runs out must not
// carry the message in. The session gets exactly the messages the senders were told went out.
TEST(ChanmuxSendTimeout, TimedOutSendsAreNeverQueued) {
  constexpr int kRounds = 10, kChannels = 8, kEach = 200;
  constexpr std::size_t kPayload = 16;
  for (int round = 0; round < kRounds; ++round) {
    auto clock = std::make_shared<rt::TestClock>();
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 4, .clock = clock}};
    auto [handle, commands] = session();
    rt::Semaphore room(2 * (kPayload + MESSAGE_OVERHEAD));
    auto loop = rt::spawn(runtime, [](rt::UnboundedReceiver<MuxCommand> commands) -> asio::awaitable<std::vector<int>> {
      std::vector<int> got;
      while (auto command = co_await commands.recv()) {
        if (auto* send = std::get_if<MuxCommand::Send>(&command->value)) got.push_back(static_cast<int>(send->type));
      }
      co_return got;
    }(std::move(commands)));
    std::vector<rt::TaskHandle<std::vector<int>>> senders;
    for (int c = 0; c < kChannels; ++c) {
      auto [events_tx, events_rx] = rt::unbounded_channel<ChannelEvent>();
      OpenReply reply{std::move(events_rx), static_cast<std::uint32_t>(c + 1), 1, std::make_shared<Backlog>()};
      Channel ch("t", std::nullopt, handle.sender(), room, std::move(reply));
      senders.push_back(rt::spawn(runtime, [](Channel ch, int first) -> asio::awaitable<std::vector<int>> {
        std::vector<int> told_sent;
        for (int v = first; v < first + kEach; ++v) {
          auto sent = co_await rt::timeout(std::chrono::milliseconds(1), ch.send(static_cast<std::uint32_t>(v), Bytes(kPayload, 1)));
          if (sent && *sent) told_sent.push_back(v);
        }
        co_return told_sent;
      }(std::move(ch), c * kEach)));
    }
    { auto gone = std::move(handle); }
    // Joined however the round ends: a failed assertion below leaves the test with it running.
    std::jthread ticker([&clock](std::stop_token stop) {
      while (!stop.stop_requested()) clock->advance(std::chrono::milliseconds(1));
    });
    std::vector<int> told_sent;
    for (auto& s : senders) {
      auto sent = s.join_blocking();
      ASSERT_TRUE(sent);
      told_sent.insert(told_sent.end(), sent->begin(), sent->end());
    }
    ticker.request_stop();
    ticker.join();
    auto got = loop.join_blocking();
    ASSERT_TRUE(got);
    std::sort(told_sent.begin(), told_sent.end());
    std::sort(got->begin(), got->end());
    ASSERT_EQ(*got, told_sent) << "round " << round;
  }
}

}  // namespace
