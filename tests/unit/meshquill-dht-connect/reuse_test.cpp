// The held-socket registry and its routes: leases and the generation-checked release 3 s after the
// last lease went (on a test clock), forwarding of non-transport datagrams, and the route choice
// and failure bookkeeping.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "meshquill-dht/peerdht/reuse/held.hpp"
#include "meshquill-dht/peerdht/reuse/routes.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "support/event_log.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace {

using namespace meshquill_dht;
using namespace meshquill_dht::peerdht;
using namespace std::chrono_literals;

struct Registry {
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
};

// Lets the tasks that a clock move or a send woke run.
asio::awaitable<void> let_run(int turns = 20) {
  const auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < turns; ++i) co_await asio::post(ex, asio::use_awaitable);
}

driftsock::DriftSocket bound_socket(const asio::any_io_executor& ex) {
  driftsock::DriftSocket s = driftsock::create_socket(driftsock::DriftRuntime(ex, driftsock::Settings{}));
  EXPECT_TRUE(driftsock::bind(s, driftsock::SocketAddr::v4(127, 0, 0, 1, 0)).has_value());
  return s;
}

std::shared_ptr<reuse::HeldSockets> registry_on(const asio::any_io_executor& ex, reuse::HeldDatagramSink sink = {}) {
  if (!sink) sink = [](driftsock::Datagram, driftsock::DriftSocket) {};
  return reuse::HeldSockets::create(std::move(sink), ex);
}

size_t slots(reuse::HeldSockets& r) {
  return r.with_contents([](reuse::HeldSockets::Contents& c) { return c.slots.size(); });
}
uint64_t users(reuse::HeldSockets& r, uint64_t id) {
  return r.with_contents([&](reuse::HeldSockets::Contents& c) -> uint64_t {
    for (const auto& s : c.slots)
      if (s.id == id) return s.users;
    return 0;
  });
}
size_t routes_of(reuse::HeldSockets& r, const Bytes32& key) {
  return r.with_contents([&](reuse::HeldSockets::Contents& c) -> size_t {
    auto it = c.routes.find(key);
    return it == c.routes.end() ? 0 : it->second.size();
  });
}

TEST(HeldSockets, HoldingTwiceSharesOneSlotAndIdsAreNeverReused) {
  Registry t;
  tw_test::EventLog log("meshquill_dht::peerdht::reuse=debug");
  t.runtime.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto held = registry_on(ex);
    const auto a = bound_socket(ex);
    auto first = reuse::held::hold_socket(held, a);
    auto second = reuse::held::hold_socket(held, a);
    CO_ASSERT_TRUE(first && second);
    EXPECT_EQ(first->slot(), second->slot());
    EXPECT_EQ(users(*held, first->slot()), 2u);
    EXPECT_EQ(slots(*held), 1u);
    EXPECT_EQ(log.count("reuse: socket held"), 1u);
    auto third = reuse::held::acquire(held, a);
    CO_ASSERT_TRUE(third.has_value());
    EXPECT_EQ(users(*held, first->slot()), 3u);
    EXPECT_FALSE(reuse::held::acquire(held, bound_socket(ex)).has_value());  // never creates a slot

    first.reset();
    second.reset();
    third.reset();
    t.clock->advance(3s);
    co_await let_run();
    EXPECT_EQ(slots(*held), 0u);
    auto again = reuse::held::hold_socket(held, a);
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->slot(), 1u);  // ids go on from 0; the released 0 is not reused
  }());
}

TEST(HeldSockets, ReleaseComesThreeSecondsAfterTheLastDropUnlessUsedAgain) {
  Registry t;
  tw_test::EventLog log("meshquill_dht::peerdht::reuse=debug");
  t.runtime.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto held = registry_on(ex);
    const auto a = bound_socket(ex);
    auto lease = reuse::held::hold_socket(held, a);
    CO_ASSERT_TRUE(lease.has_value());
    const uint64_t id = lease->slot();

    // Dropped and taken again within the 3 s: the pending release finds a user and does nothing.
    lease.reset();
    t.clock->advance(2s);
    co_await let_run();
    lease = reuse::held::acquire(held, a);
    CO_ASSERT_TRUE(lease.has_value());
    t.clock->advance(2s);
    co_await let_run();
    EXPECT_EQ(slots(*held), 1u);

    // Drop, take, drop within 3 s: the first release sees a newer generation; the second one,
    // 3 s after the second drop, releases.
    lease.reset();
    t.clock->advance(1s);
    co_await let_run();
    lease = reuse::held::acquire(held, a);
    lease.reset();
    t.clock->advance(2s);  // 3 s after the first drop
    co_await let_run();
    EXPECT_EQ(slots(*held), 1u);
    t.clock->advance(999ms);
    co_await let_run();
    EXPECT_EQ(slots(*held), 1u);
    EXPECT_EQ(log.count("reuse: socket released"), 0u);
    t.clock->advance(1ms);
    co_await let_run();
    EXPECT_EQ(slots(*held), 0u);
    EXPECT_EQ(log.lines_with("reuse: socket released", fmt::format("slot={}", id)).size(), 1u);
  }());
}

TEST(HeldSockets, ReleasingASlotTakesItsRoutesUnderEveryKey) {
  Registry t;
  tw_test::EventLog log("meshquill_dht::peerdht::reuse=debug");
  t.runtime.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto held = registry_on(ex);
    const auto a = bound_socket(ex);
    const auto other = bound_socket(ex);
    const Bytes32 k1{1}, k2{2};
    auto lease = reuse::held::hold_socket(held, a);
    reuse::held::add_route(*held, k1, a, Ipv4Peer{"10.0.0.1", 1});
    reuse::held::add_route(*held, k1, other, Ipv4Peer{"10.0.0.2", 2});
    reuse::held::add_route(*held, k2, a, Ipv4Peer{"10.0.0.3", 3});
    lease.reset();
    t.clock->advance(3s);
    co_await let_run();
    EXPECT_EQ(routes_of(*held, k1), 1u);
    EXPECT_EQ(held->with_contents([&](reuse::HeldSockets::Contents& c) { return c.routes.count(k2); }), 0u);
    EXPECT_EQ(log.lines_with("reuse: socket released", "routes=2").size(), 1u);
  }());
}

TEST(HeldSockets, ClosedRegistryRefusesAndLateLeasesDoNothing) {
  Registry t;
  t.runtime.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto held = registry_on(ex);
    const auto a = bound_socket(ex);
    auto lease = reuse::held::hold_socket(held, a);
    reuse::held::close(*held);
    EXPECT_EQ(slots(*held), 0u);
    EXPECT_FALSE(reuse::held::hold_socket(held, a).has_value());
    EXPECT_FALSE(reuse::held::acquire(held, a).has_value());
    reuse::held::add_route(*held, Bytes32{1}, a, Ipv4Peer{"10.0.0.1", 1});
    EXPECT_FALSE(reuse::routes::route_hit(*held, Bytes32{1}).has_value());
    lease.reset();
    // A lease that outlives its registry does nothing either.
    auto gone = registry_on(ex);
    auto orphan = reuse::held::hold_socket(gone, bound_socket(ex));
    gone.reset();
    orphan.reset();
    co_return;
  }());
}

TEST(HeldSockets, DatagramsOfTwoBytesOrMoreReachTheSink) {
  Registry t;
  t.runtime.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::unbounded_channel<std::pair<std::vector<uint8_t>, driftsock::DriftSocket>>();
    auto held = registry_on(ex, [tx = std::move(tx)](driftsock::Datagram d, driftsock::DriftSocket s) {
      (void)tx.send({std::vector<uint8_t>(d.bytes.data(), d.bytes.data() + d.bytes.size()), std::move(s)});
    });
    const auto a = bound_socket(ex);
    const auto sender = bound_socket(ex);
    auto lease = reuse::held::hold_socket(held, a);
    CO_ASSERT_TRUE(lease.has_value());
    const auto to = driftsock::local_addr(a);
    CO_ASSERT_TRUE(to.has_value());
    const std::vector<uint8_t> one{7}, two{8, 9};
    (void)driftsock::send_datagram(sender, one, *to);
    (void)driftsock::send_datagram(sender, two, *to);
    auto got = co_await rx.recv();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, two);
    EXPECT_TRUE(got->second == a);
  }());
}

TEST(CachedRoutes, KeyTextAndTheChoiceOfRoute) {
  EXPECT_EQ(reuse::route_key_text(Bytes32{10, 255, 0, 16, 99}), "[10, 255, 0, 16]");
  Registry t;
  t.runtime.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto held = registry_on(ex);
    const Bytes32 key{5};
    const driftsock::DriftSocket a, b;
    reuse::held::add_route(*held, key, a, Ipv4Peer{"10.0.0.1", 1});
    reuse::held::add_route(*held, key, b, Ipv4Peer{"10.0.0.2", 2});
    auto hit = reuse::routes::route_hit(*held, key);
    CO_ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->address.port, 2);  // equal failures: the later route
    EXPECT_FALSE(hit->lease.has_value());  // no slot holds it
    reuse::routes::retry_route(*held, key, b, false, "x");  // b: 1 failure
    EXPECT_EQ(reuse::routes::route_hit(*held, key)->address.port, 1);
    // A fresh record on the same socket replaces the address and clears the failures.
    reuse::held::add_route(*held, key, b, Ipv4Peer{"10.0.0.9", 9});
    EXPECT_EQ(routes_of(*held, key), 2u);
    EXPECT_EQ(reuse::routes::route_hit(*held, key)->address, (Ipv4Peer{"10.0.0.9", 9}));
    reuse::routes::retry_route(*held, key, b, false, "x");
    reuse::routes::route_succeeded(*held, key, b);
    EXPECT_EQ(reuse::routes::route_hit(*held, key)->address.port, 9);
    co_return;
  }());
}

// Routes over a socket that is never held (a server's routes to its clients over the node's own
// socket) are never released with it: the table keeps ROUTE_KEYS keys, and one more pushes out
// the key recorded longest ago. Recording a key again makes it the newest.
TEST(CachedRoutes, TheKeyBeyondTheLimitPushesOutTheOldest) {
  const auto key_of = [](size_t i) {
    Bytes32 k{};
    k[0] = static_cast<uint8_t>(i);
    k[1] = static_cast<uint8_t>(i >> 8);
    k[2] = 1;
    return k;
  };
  Registry t;
  t.runtime.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    const driftsock::DriftSocket node_socket, other;
    struct Case {
      const char* what;
      bool refresh_first;  // the first key recorded again before the last one
      size_t gone;          // the key pushed out
    };
    for (const Case c : {Case{"untouched", false, 0}, Case{"first recorded again", true, 1}}) {
      SCOPED_TRACE(c.what);
      auto held = registry_on(ex);
      // Key 0 has two routes; its older one must not make it look older than it is.
      reuse::held::add_route(*held, key_of(0), other, Ipv4Peer{"10.0.0.1", 1});
      for (size_t i = 0; i < reuse::ROUTE_KEYS; ++i)
        reuse::held::add_route(*held, key_of(i), node_socket, Ipv4Peer{"10.0.0.2", static_cast<uint16_t>(i)});
      if (c.refresh_first) reuse::held::add_route(*held, key_of(0), node_socket, Ipv4Peer{"10.0.0.3", 3});
      EXPECT_EQ(held->with_contents([](reuse::HeldSockets::Contents& x) { return x.routes.size(); }), reuse::ROUTE_KEYS);
      reuse::held::add_route(*held, key_of(reuse::ROUTE_KEYS), node_socket, Ipv4Peer{"10.0.0.4", 4});
      EXPECT_EQ(held->with_contents([](reuse::HeldSockets::Contents& x) { return x.routes.size(); }), reuse::ROUTE_KEYS);
      EXPECT_FALSE(reuse::routes::route_hit(*held, key_of(c.gone)).has_value());
      for (size_t i : {size_t{0}, size_t{1}, size_t{2}, reuse::ROUTE_KEYS - 1, reuse::ROUTE_KEYS}) {
        if (i != c.gone) EXPECT_TRUE(reuse::routes::route_hit(*held, key_of(i)).has_value()) << i;
      }
      // A further route for a key already known pushes nothing out.
      reuse::held::add_route(*held, key_of(2), other, Ipv4Peer{"10.0.0.5", 5});
      EXPECT_EQ(routes_of(*held, key_of(2)), 2u);
      EXPECT_EQ(held->with_contents([](reuse::HeldSockets::Contents& x) { return x.routes.size(); }), reuse::ROUTE_KEYS);
    }
    co_return;
  }());
}

TEST(CachedRoutes, AFailedRouteSurvivesOnlyOnceAndOnlyWhileItsSocketIsInUse) {
  Registry t;
  tw_test::EventLog log("meshquill_dht=debug");
  t.runtime.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto held = registry_on(ex);
    const Bytes32 key{6};
    const Ipv4Peer to{"10.0.0.1", 1};

    // Held only by the failing caller's own lease: dropped at once, and the key goes with it.
    const auto own = bound_socket(ex);
    auto lease = reuse::held::hold_socket(held, own);
    reuse::held::add_route(*held, key, own, to);
    auto hit = reuse::routes::route_hit(*held, key);
    CO_ASSERT_TRUE(hit && hit->lease);
    lease.reset();  // the hit's lease is now the only one
    reuse::routes::retry_route(*held, key, own, true, "handshake failed: empty reply");
    EXPECT_EQ(log.lines_with("retry_route: route failed, falling back to FIND_PEER", "empty reply").size(), 1u);
    EXPECT_EQ(log.count("reuse: route dropped"), 1u);
    EXPECT_FALSE(reuse::routes::route_hit(*held, key).has_value());
    hit.reset();

    // A second user keeps it through one failure, not two.
    const auto shared = bound_socket(ex);
    auto user = reuse::held::hold_socket(held, shared);
    reuse::held::add_route(*held, key, shared, to);
    hit = reuse::routes::route_hit(*held, key);
    reuse::routes::retry_route(*held, key, shared, true, "x");
    EXPECT_EQ(log.lines_with("reuse: route kept after failure", "key=\"[6, 0, 0, 0]\"", "failures=1").size(), 1u);
    reuse::routes::retry_route(*held, key, shared, true, "x");
    EXPECT_EQ(log.count("reuse: route dropped"), 2u);
    EXPECT_EQ(routes_of(*held, key), 0u);
    hit.reset();

    // A socket that no slot holds counts as in use.
    const driftsock::DriftSocket loose;
    reuse::held::add_route(*held, key, loose, to);
    reuse::routes::retry_route(*held, key, loose, false, "x");
    EXPECT_EQ(routes_of(*held, key), 1u);
    reuse::routes::retry_route(*held, key, loose, false, "x");
    EXPECT_EQ(routes_of(*held, key), 0u);

    // Nothing to book: only the first event.
    log.clear();
    reuse::routes::retry_route(*held, Bytes32{7}, loose, false, "x");
    EXPECT_EQ(log.count("retry_route"), 1u);
    EXPECT_EQ(log.count("reuse:"), 0u);
    co_return;
  }());
}

}  // namespace
