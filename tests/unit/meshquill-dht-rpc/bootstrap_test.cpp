// Bootstrap entries: parsing, fallback addresses, the start-up resolution and how later
// resolutions change the bootstrap book. Name look-ups stay on this machine ("localhost").

#include <gtest/gtest.h>

#include <map>

#include <asio/this_coro.hpp>

#include "meshquill-dht/query/helpers.hpp"
#include "meshquill-dht/rpc/node_bootstrap.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "support/run_until.hpp"

namespace {

using namespace meshquill_dht;
using namespace meshquill_dht::rpc;
using query::helpers::parse_bootstrap_node;

struct ParseCase {
  const char* entry;
  std::optional<std::pair<std::string, uint16_t>> parsed;
  std::optional<std::string> fallback;
};

TEST(BootstrapEntry, ParsesHostAndPortAndFindsFallbackAddresses) {
  using P = std::pair<std::string, uint16_t>;
  const ParseCase cases[] = {
      {"203.0.113.5:49737", P{"203.0.113.5", 49737}, std::nullopt},
      {"203.0.113.5@node.example:49737", P{"203.0.113.5", 49737}, "203.0.113.5:49737"},
      {"other.example@node.example:49737", P{"other.example", 49737}, std::nullopt},
      {"node.example:+49737", P{"node.example", 49737}, std::nullopt},
      {"node.example:65535", P{"node.example", 65535}, std::nullopt},
      {":49737", P{"", 49737}, std::nullopt},
      {"@node.example:7", P{"", 7}, std::nullopt},
      {"::1:49737", P{"::1", 49737}, std::nullopt},
      {"::1@node.example:5", P{"::1", 5}, "::1:5"},
      {"node.example", std::nullopt, std::nullopt},
      {"node.example:-1", std::nullopt, std::nullopt},
      {"node.example:65536", std::nullopt, std::nullopt},
      {"node.example:", std::nullopt, std::nullopt},
      {"node.example:+", std::nullopt, std::nullopt},
      {"node.example:++1", std::nullopt, std::nullopt},
      {"node.example:1a", std::nullopt, std::nullopt},
      {"203.0.113.5@node.example:-1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(parse_bootstrap_node(c.entry), c.parsed);
    EXPECT_EQ(node_bootstrap::fallback_address(c.entry), c.fallback);
  }
}

TEST(BootstrapEntry, StartUpUsesLiteralsAndFallbacksAsTheyAreAndResolvesNames) {
  rt::RuntimeOptions options;
  options.workers = 1;
  rt::Runtime runtime(options);
  const std::vector<std::string> entries = {"203.0.113.5:49737", "127.0.0.1@x.invalid:4000", "localhost:5000",
                                            "unparsable", ":49737", "203.0.113.5:49737"};
  auto book = runtime.block_on(node_bootstrap::resolve_initial(entries));
  EXPECT_EQ(book.addresses, (std::vector<std::string>{"203.0.113.5:49737", "127.0.0.1:4000", "127.0.0.1:5000",
                                                      "203.0.113.5:49737"}));
  EXPECT_EQ(book.literals, std::vector<std::string>{"203.0.113.5:49737"});
  ASSERT_EQ(book.resolved.size(), 2u);
  EXPECT_EQ(book.resolved[0].name, "127.0.0.1@x.invalid:4000");
  EXPECT_EQ(book.resolved[0].address, "127.0.0.1:4000");
  EXPECT_EQ(book.resolved[1].name, "localhost:5000");
  EXPECT_EQ(book.resolved[1].address, "127.0.0.1:5000");
  // Parsable but without an address: kept for the next resolution; unparsable: dropped.
  EXPECT_EQ(book.unresolved, std::vector<std::string>{":49737"});
}

// Which fallback addresses a probe was asked about, and when (milliseconds after the start).
struct AskedProbes {
  rt::TestClock* clock;
  rt::TimePoint start;
  std::vector<std::pair<std::string, long long>> asked;
};

asio::awaitable<bool> answer_probe_after(std::shared_ptr<AskedProbes> log, std::string address, rt::Duration delay) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(log->clock->now() - log->start);
  log->asked.emplace_back(std::move(address), since.count());
  // Like a real probe: true once the node answers, false when the wait is cut short.
  auto answered = co_await rt::sleep(delay);
  co_return answered.has_value();
}

// Each entry has 10 s of its own, counted from when it starts: a probe that never answers costs
// its entry the address after 10 s, and the next entry still gets its full 10 s. All entries
// have literal fallbacks, so each asks the probe first.
TEST(BootstrapEntry, EachEntryHasItsOwnTenSeconds) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  auto log = std::make_shared<AskedProbes>(AskedProbes{clock.get(), clock->now(), {}});
  const std::map<std::string, rt::Duration> answers_after = {
      {"203.0.113.1", 24h}, {"203.0.113.2", 9900ms}, {"203.0.113.3", 0ms}};
  const query::helpers::Probe probe = [log, answers_after](std::string address, uint16_t) {
    const rt::Duration delay = answers_after.at(address);
    return answer_probe_after(log, std::move(address), delay);
  };
  const std::vector<std::string> entries = {"203.0.113.1@localhost:1", "203.0.113.2@localhost:2",
                                            "203.0.113.3@localhost:3"};
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto resolving = rt::spawn(ex, node_bootstrap::resolve_entries(entries, probe));
    const auto asked = [&] { return log->asked.size(); };
    co_await tw_test::run_until([&] { return asked() == 1; });
    // A moment before its 10 s are over the first entry is still waited for...
    clock->advance(10s - 1ms);
    co_await tw_test::run_until([&] { return asked() > 1; }, 1000);
    EXPECT_EQ(asked(), 1u) << "the first entry was given up before its 10 s were over";
    // ...and then given up: the second starts, with 10 s of its own...
    clock->advance(1ms);
    const bool second = co_await tw_test::run_until([&] { return asked() == 2; });
    EXPECT_TRUE(second) << "the first entry still held up the second when its 10 s were over";
    clock->advance(9899ms);
    co_await tw_test::run_until([&] { return asked() > 2 || resolving.is_finished(); }, 1000);
    EXPECT_EQ(asked(), 2u) << "the second entry was given up before its own 10 s were over";
    // ...so that its answer after 9.9 s still counts.
    clock->advance(1ms);
    const bool finished = co_await tw_test::run_until([&] { return resolving.is_finished(); });
    EXPECT_TRUE(finished) << "the entries were not all resolved 19.9 s after the start";
    const std::vector<std::pair<std::string, long long>> expected_asked = {
        {"203.0.113.1", 0}, {"203.0.113.2", 10000}, {"203.0.113.3", 19900}};
    EXPECT_EQ(log->asked, expected_asked);
    if (!finished) co_return;  // the handle aborts the task
    auto got = co_await resolving.join();
    EXPECT_TRUE(got.has_value());
    if (!got) co_return;
    const node_bootstrap::Resolutions expected = {
        {entries[0], std::nullopt}, {entries[1], "203.0.113.2:2"}, {entries[2], "203.0.113.3:3"}};
    EXPECT_EQ(*got, expected);
  }());
}

TEST(BootstrapEntry, LaterResolutionsMoveAddressesOnlyWhenNothingElseUsesThem) {
  const auto t0 = rt::TimePoint{} + std::chrono::hours(1);
  BootstrapBook book;
  book.addresses = {"203.0.113.1:1", "203.0.113.9:9", "203.0.113.1:1"};
  book.literals = {"203.0.113.9:9"};
  node_bootstrap::store_resolved_host(book.resolved, "a:1", "203.0.113.1:1", t0);
  node_bootstrap::store_resolved_host(book.resolved, "b:1", "203.0.113.1:1", t0);
  book.unresolved = {"c:3"};
  book.re_resolving = true;

  // Same address again: nothing changes but the time of the resolution.
  const auto t1 = t0 + std::chrono::seconds(5);
  EXPECT_FALSE(node_bootstrap::apply_to_book(book, {{"a:1", "203.0.113.1:1"}}, t1));
  EXPECT_EQ(book.resolved[0].resolved_at, t1);
  EXPECT_FALSE(book.re_resolving);

  // "a" moves, but "b" still resolves to the old address: it stays.
  EXPECT_TRUE(node_bootstrap::apply_to_book(book, {{"a:1", "203.0.113.2:1"}}, t1));
  EXPECT_EQ(book.addresses,
            (std::vector<std::string>{"203.0.113.1:1", "203.0.113.9:9", "203.0.113.1:1", "203.0.113.2:1"}));

  // "b" moves too: every copy of the old address goes, the new one is there once.
  EXPECT_TRUE(node_bootstrap::apply_to_book(book, {{"b:1", "203.0.113.2:1"}, {"c:3", std::nullopt}}, t1));
  EXPECT_EQ(book.addresses, (std::vector<std::string>{"203.0.113.9:9", "203.0.113.2:1"}));
  EXPECT_EQ(book.unresolved, std::vector<std::string>{"c:3"});

  // An unresolved entry that resolves leaves the unresolved list.
  EXPECT_TRUE(node_bootstrap::apply_to_book(book, {{"c:3", "203.0.113.3:3"}}, t1));
  EXPECT_TRUE(book.unresolved.empty());
  EXPECT_EQ(book.addresses.back(), "203.0.113.3:3");
}

}  // namespace
