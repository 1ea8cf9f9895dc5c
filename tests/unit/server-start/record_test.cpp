// The host record: the seq rule, publishing on the loopback test network with its status lines,
// the 3000 s refresh on the test clock, a DHT no node answers, a destroyed DHT, and the listen
// report.

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "dht/records.hpp"
#include "rt/runtime.hpp"
#include "server/listen.hpp"
#include "server/record.hpp"
#include "unit/server-start/server_util.hpp"

namespace {

using namespace std::chrono_literals;
using server_test::Lines;
using meshquill_dht::KeyPair;

// Runs the record, refresh and listen functions against real DHT facades and compares the status
// lines they write with the expected texts. Two helpers set the scene: on_network gives a body six
// loopback nodes and a clock moved by hand, without_nodes gives it a facade without peers and a
// clock that moves itself. Each stops the facade after the body. Background tasks report through a
// fatal channel, and the logger, the status cell and that channel are what the tests look at. The
// bodies are coroutines, so they use EXPECT with an explicit guard: gtest's ASSERT macros contain
// a plain return, which a coroutine may not have.
std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Contexts are built outside the coroutines (g++ 12 and braced structs with texts in a frame).
server::ListenContext listen_context(const Lines& lines, std::string key, std::shared_ptr<server::StatusCell> status,
                                     rt::UnboundedSender<std::string> fatal_tx) {
  // The logger shares the state behind `lines`, so text written by a task that owns this context
  // still reaches the test.
  return server::ListenContext{lines.logger(), std::move(key), std::move(status), std::move(fatal_tx)};
}

server::refresh::RefreshContext refresh_context(const Lines& lines, std::string text, dht::Dht d,
                                                rt::UnboundedSender<std::string> fatal_tx, const KeyPair& key) {
  // `d` is a handle to shared state: a flag the test sets later through its own `d.state` is seen
  // by the task that holds this copy.
  return server::refresh::RefreshContext{lines.logger(), std::move(text), std::move(d), std::move(fatal_tx), key};
}

// `body` is a coroutine lambda that gets the DHT and the clock by reference. Both live in the
// coroutine below until it has been awaited, so a body must end the tasks it spawned before it
// returns.
template <class F>
void on_network(F body, size_t nodes = 6) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  // The closure is a temporary of this full expression and lives until block_on returns. The
  // coroutine reads its captures from the closure, so the closure must not die earlier.
  runtime.block_on([&]() -> asio::awaitable<void> {
    const tidewisp::testing::TestNetOptions options{.nodes = nodes, .host = "127.0.0.1"};
    auto net = co_await tidewisp::testing::start_testnet(options);
    dht::Dht d = co_await server_test::facade_on(net);
    co_await body(d, *clock);
    // The facade goes before the network, so its node is stopped while its peers still exist.
    co_await server_test::stop_facade(d);
    co_await tidewisp::testing::stop_testnet(net);
  }());
}

TEST(RecordSeq, SameValueKeepsTheSeqAnythingElseRaisesIt) {
  // No stored value starts the count at 0. With seq 4 stored, equal bytes keep 4 and differing
  // bytes give 4 + 1 = 5.
  EXPECT_EQ(server::record::next_seq(std::nullopt, "{}"), 0u);
  EXPECT_EQ(server::record::next_seq(dht::MutableValue{4, bytes_of("{\"a\":1}")}, "{\"a\":1}"), 4u);
  EXPECT_EQ(server::record::next_seq(dht::MutableValue{4, bytes_of("{\"a\":2}")}, "{\"a\":1}"), 5u);
  // A stored prefix of the text differs by its length alone.
  EXPECT_EQ(server::record::next_seq(dht::MutableValue{4, bytes_of("{\"a\":1")}, "{\"a\":1}"), 5u);
  // An empty stored value equals an empty text, so this takes the "same" path and keeps seq 0
  // instead of raising it to 1.
  EXPECT_EQ(server::record::next_seq(dht::MutableValue{0, {}}, ""), 0u);
}

TEST(RecordPublish, FirstPutThenSameRecordThenChangedRecord) {
  on_network([](dht::Dht& d, rt::TestClock&) -> asio::awaitable<void> {
    // The braces set the first seed byte and leave the other 31 at zero. The tests here use 51 to
    // 54, so each has a key pair of its own.
    const KeyPair key = KeyPair::from_seed(std::array<uint8_t, 32>{51});
    const std::string first = R"({"host":"127.0.0.1","port":8080})";
    Lines lines;
    auto published = co_await server::record::publish(d, key, first, lines.logger());
    // gtest evaluates the streamed message just when the check fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(published.has_value()) << published.error().message();
    // The whole list is compared, so an added, missing or reordered line fails the test.
    const std::vector<std::string> expected_first = {
        "[DEBUG] Putting DHT record: " + first,
        "[DEBUG] Incoming data type: string, value: " + first,
        "[DEBUG] Checking for existing DHT record",
        "[DEBUG] No existing DHT record found, creating new",
        "[DEBUG] DHT put completed with seq: 0",
    };
    EXPECT_EQ(lines.all(), expected_first);

    Lines again;
    published = co_await server::record::publish(d, key, first, again.logger());
    EXPECT_TRUE(published.has_value());
    auto seen = again.all();
    // One line more than the first publish: the "No existing" line gives way to the two "Existing"
    // lines checked below, 5 - 1 + 2 = 6.
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "[DEBUG] Existing DHT record found: seq=0, value=" + first), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "[DEBUG] Existing record found, putting with seq: 0 (same: true)"),
              seen.end());

    // The stored bytes now differ from the text, so the seq goes from 0 to 1.
    const std::string changed = R"({"host":"127.0.0.1","udp":true,"port":8080})";
    Lines third;
    published = co_await server::record::publish(d, key, changed, third.logger());
    EXPECT_TRUE(published.has_value());
    seen = third.all();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "[DEBUG] Existing record found, putting with seq: 1 (same: false)"),
              seen.end());
    EXPECT_EQ(seen.back(), "[DEBUG] DHT put completed with seq: 1");

    // Two layers: the outer value says that the query worked, the inner one that a record was
    // found. Both are tested again before the double dereference, as a failed EXPECT does not stop
    // the body.
    auto stored = co_await dht::mutable_get(d, key.public_key);
    EXPECT_TRUE(stored.has_value() && stored->has_value());
    if (stored && *stored) {
      EXPECT_EQ(**stored, (dht::MutableValue{1, bytes_of(changed)}));
    }
  });
}

// A facade whose only bootstrap entry is a port nothing listens on: every query ends without a
// reply once its time-outs have run out, on a clock that moves by itself when nothing runs.
template <class F>
void without_nodes(F body) {
  // With this clock the query time-outs and the 3000 s waits pass without real waiting.
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto options = server_test::options_with(std::vector<std::string>{"127.0.0.1:9"});
    auto made = co_await dht::factory::create_dht(std::move(options));
    EXPECT_TRUE(made.has_value());
    // Nothing was created in this case, so there is no facade to stop, and going on would
    // dereference an empty result.
    if (!made) co_return;
    co_await body(*made, *clock);
    co_await server_test::stop_facade(*made);
  }());
}

// Each cycle measures from the end of the previous publish to the next refresh line. If an
// unanswered publish takes t seconds, a timer with a fixed period would show 3000 - t in the
// second cycle, while a wait begun after the publish shows 3000 again.
TEST(RecordRefresh, RepublishesEvery3000sCountedFromTheEndOfTheLastPublish) {
  without_nodes([](dht::Dht& d, rt::TestClock& clock) -> asio::awaitable<void> {
    const KeyPair key = KeyPair::from_seed(std::array<uint8_t, 32>{52});
    const std::string text = R"({"host":"127.0.0.1","port":22})";
    auto [fatal_tx, fatal_rx] = rt::unbounded_channel<std::string>();
    Lines lines;
    auto context = refresh_context(lines, text, d, std::move(fatal_tx), key);
    const auto ex = co_await asio::this_coro::executor;
    // Read before the task is spawned, so the task's first wait cannot begin ahead of the
    // reference time.
    const auto started = clock.now();
    auto task = rt::spawn(ex, server::refresh::run(std::move(context)));

    auto published_at = started;
    for (int cycle = 0; cycle < 2; ++cycle) {
      const std::string refresh_line = "Refreshing DHT record: " + text;
      // This takes lines off the channel until one ends with the text, so the level in front does
      // not matter. Lines that were passed over cannot be awaited later, which is why the refresh
      // line is awaited before the warning.
      const bool refreshing = co_await lines.until(refresh_line);
      EXPECT_TRUE(refreshing);
      // The clock is read before the test awaits again. The clock moves when nothing runs, so a
      // further await here could let it jump past the moment to be measured.
      EXPECT_EQ(clock.now() - published_at, std::chrono::duration_cast<rt::Duration>(3000s)) << cycle;
      // Nobody answers: a warning, and the task goes on.
      const bool warned = co_await lines.until("no DHT node responded (will retry on the next refresh)");
      EXPECT_TRUE(warned);
      published_at = clock.now();
    }
    EXPECT_FALSE(task.is_finished());
    EXPECT_TRUE(fatal_rx.empty());
    // After two cycles the task is still running and would not end by itself here. It is aborted
    // and awaited before the helper stops the facade.
    co_await task.abort_and_wait();
  });
}

TEST(RecordRefresh, DestroyedDhtEndsTheTaskWithAFatalMessage) {
  on_network([](dht::Dht& d, rt::TestClock& clock) -> asio::awaitable<void> {
    const KeyPair key = KeyPair::from_seed(std::array<uint8_t, 32>{53});
    auto [fatal_tx, fatal_rx] = rt::unbounded_channel<std::string>();
    Lines lines;
    auto context = refresh_context(lines, "{}", d, std::move(fatal_tx), key);
    const auto ex = co_await asio::this_coro::executor;
    auto task = rt::spawn(ex, server::refresh::run(std::move(context)));
    // Gives the spawned task a turn to reach its 3000 s wait. If the clock were advanced first,
    // the wait would start at the later time, and as nothing moves the clock again, the recv below
    // would not return.
    co_await asio::post(ex, asio::use_awaitable);
    d.state->destroyed = true;
    // Exactly one refresh interval: the wait ends and the publish that follows meets the destroyed
    // flag.
    clock.advance(3000s);
    auto text = co_await fatal_rx.recv();
    EXPECT_TRUE(text.has_value());
    if (text) {
      EXPECT_EQ(*text, "NODE_DESTROYED: Node destroyed");
    }
    // The task ended and dropped its sender: the channel ends.
    auto end = co_await fatal_rx.recv();
    EXPECT_FALSE(end.has_value());
    auto joined = co_await task.join();
    EXPECT_TRUE(joined.has_value());
    d.state->destroyed = false;

    // The same failure at a first publish is the publish's error.
    d.state->destroyed = true;
    // This failure comes back in the return value. The fatal channel belongs to the refresh task,
    // and publish gets no sender.
    auto failed = co_await server::record::publish(d, key, "{}", lines.logger());
    EXPECT_FALSE(failed.has_value());
    if (!failed) {
      EXPECT_EQ(failed.error().message(), "NODE_DESTROYED: Node destroyed");
    }
    d.state->destroyed = false;
  });
}

// The first four lines are those of a true first publish, because an unanswered lookup is logged
// as "no existing record". What differs is the last line, a warning in place of the completed put,
// and the result still counts as success.
TEST(RecordPublish, NoNodeAnsweringIsAWarningNotAFailure) {
  without_nodes([](dht::Dht& d, rt::TestClock&) -> asio::awaitable<void> {
    Lines lines;
    const KeyPair key = KeyPair::from_seed(std::array<uint8_t, 32>{54});
    auto published = co_await server::record::publish(d, key, "{}", lines.logger());
    EXPECT_TRUE(published.has_value());
    const std::vector<std::string> expected = {
        "[DEBUG] Putting DHT record: {}",
        "[DEBUG] Incoming data type: string, value: {}",
        "[DEBUG] Checking for existing DHT record",
        "[DEBUG] No existing DHT record found, creating new",
        "[WARN] DHT record not published: no DHT node responded (will retry on the next refresh)",
    };
    EXPECT_EQ(lines.all(), expected);
  });
}

TEST(ListenReport, SuccessSetsTheStatusFailureGoesToTheFatalChannel) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    Lines lines;
    auto [fatal_tx, fatal_rx] = rt::unbounded_channel<std::string>();
    auto status = std::make_shared<server::StatusCell>();
    // The lambda captures nothing, so the coroutine it returns does not depend on the closure.
    auto ready = []() -> asio::awaitable<server::ListenResult> { co_return server::ListenResult{}; };
    // `fatal_tx` is copied here because the second half of the test still needs a sender.
    auto context = listen_context(lines, "abcdefgh****", status, fatal_tx);
    co_await server::listen::listen_task(ready(), std::move(context));
    EXPECT_EQ(status->read(), std::optional<std::string>("listening"));
    EXPECT_EQ(lines.all(), std::vector<std::string>{"[INFO] Server listening on key: abcdefgh****"});
    EXPECT_TRUE(fatal_rx.empty());

    auto other = std::make_shared<server::StatusCell>();
    // The coded message puts the code before the text, which gives the "ALREADY_LISTENING: "
    // prefix expected below.
    const server::ListenResult failed =
        std::unexpected(dht::coded_error_message(meshquill_dht::PeerDhtError(meshquill_dht::PeerDhtError::AlreadyListening{})));
    // The report is called directly with a finished result, without listen_task. The sender is
    // moved in, so no copy stays in the test and the channel can end.
    server::start::report_listen(listen_context(lines, "k", other, std::move(fatal_tx)), failed);
    EXPECT_FALSE(other->read().has_value());
    // Still the one line from the success above: a failed listen writes no status line and leaves
    // the status cell empty.
    EXPECT_EQ(lines.all().size(), 1u);
    auto text = co_await fatal_rx.recv();
    EXPECT_TRUE(text.has_value());
    if (text) {
      EXPECT_EQ(*text, "ALREADY_LISTENING: Already listening");
    }
    // The report dropped the last sender.
    auto end = co_await fatal_rx.recv();
    EXPECT_FALSE(end.has_value());

    // A receiver that is gone: the text is dropped without a trace.
    rt::UnboundedSender<std::string> gone_tx;
    {
      // The receiver dies with this scope while the copied sender lives on, which leaves a sender
      // with nobody at the other end.
      auto channel = rt::unbounded_channel<std::string>();
      gone_tx = channel.tx;
    }
    server::start::report_listen(listen_context(lines, "k", other, gone_tx), failed);
    EXPECT_EQ(lines.all().size(), 1u);
  }());
}

}  // namespace
