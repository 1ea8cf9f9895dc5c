// The LAN responder: which datagrams it answers, a real socket answering probes, and the group
// membership kept on a test clock.

#include <gtest/gtest.h>

#include <thread>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lan/responder.hpp"
#include "rt/runtime.hpp"
#include "support/event_log.hpp"
#include "support/run_until.hpp"

namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

lan::Digest served_digest(std::uint8_t seed) {
  std::array<std::uint8_t, 32> key{};
  key.fill(seed);
  return lan::key_digest(key);
}

TEST(LanResponder, AnswersOnlyValidProbesForServedKeys) {
  lan::ServedTable served;
  const auto mine = served_digest(1);
  const auto other = served_digest(2);
  served.ports[mine] = 40001;

  auto probe = lan::LanProbe::encode(0x0102030405060708ULL, mine);
  auto longer = probe;
  longer.push_back(0xee);
  auto shorter = probe;
  shorter.pop_back();
  auto wrong_version = probe;
  wrong_version[4] = 2;
  auto wrong_magic = probe;
  wrong_magic[0] = 'X';

  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"a probe for a served key", probe, true},
      {"a 46-byte probe", longer, true},
      {"a 44-byte datagram", shorter, false},
      {"version 2", wrong_version, false},
      {"wrong magic", wrong_magic, false},
      {"a key nobody serves", lan::LanProbe::encode(7, other), false},
  };
  for (const auto& c : cases) {
    auto reply = lan::responder::answer(served, c.datagram);
    EXPECT_EQ(reply.has_value(), c.answered) << c.what;
    if (reply) EXPECT_EQ(*reply, lan::LanReply::encode(0x0102030405060708ULL, mine, 40001)) << c.what;
  }
  // The reply is the probe followed by the port, big-endian.
  auto reply = lan::responder::answer(served, probe);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), lan::REPLY_LEN);
  EXPECT_TRUE(std::equal(probe.begin(), probe.begin() + lan::PROBE_LEN, reply->begin()));
  EXPECT_EQ((*reply)[45], 0x9C);
  EXPECT_EQ((*reply)[46], 0x41);
}

// The interface list the responder sees, changed by the test; counts the responder's calls.
struct FakeInterfaces {
  std::mutex m;
  std::vector<lan::Ipv4Octets> list;
  int calls = 0;
  void set(std::vector<lan::Ipv4Octets> l) {
    std::lock_guard lk(m);
    list = std::move(l);
  }
  int count() {
    std::lock_guard lk(m);
    return calls;
  }
};

std::vector<lan::Ipv4Octets> joined_of(lan::MembershipRecord& m) {
  std::lock_guard lk(m.lock);
  return m.joined;
}

TEST(LanResponder, AnswersProbesOnItsSocketAndKeepsItsMembership) {
  tw_test::EventLog events("pondrake_lan=debug");
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto interfaces = std::make_shared<FakeInterfaces>();
    interfaces->set({{127, 0, 0, 1}});
    auto config = lan::LanDiscoveryConfig::defaults();
    config.port = 0;  // a free port: tests must not take the real discovery port
    config.interfaces = std::make_shared<const lan::InterfaceLister>([interfaces] {
      std::lock_guard lk(interfaces->m);
      ++interfaces->calls;
      return interfaces->list;
    });
    auto started = lan::responder::start(ex, config);
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    auto& handle = *started;
    EXPECT_NE(handle.port, 0);
    // Joined at once, before any tick.
    EXPECT_EQ(interfaces->count(), 1);
    EXPECT_EQ(joined_of(*handle.membership), (std::vector<lan::Ipv4Octets>{{127, 0, 0, 1}}));

    const auto mine = served_digest(3);
    lan::responder::serve(handle, mine, 41000);
    lan::responder::serve(handle, mine, 41001);  // the later listen's port wins

    udp::socket client(ex, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const udp::endpoint responder(asio::ip::make_address_v4("127.0.0.1"), handle.port);
    // A probe for another key first: had it been answered, its reply would arrive first.
    auto unwanted = lan::LanProbe::encode(11, served_digest(4));
    co_await client.async_send_to(asio::buffer(unwanted), responder, asio::use_awaitable);
    auto probe = lan::LanProbe::encode(12, mine);
    co_await client.async_send_to(asio::buffer(probe), responder, asio::use_awaitable);
    std::array<std::uint8_t, 64> buf{};
    udp::endpoint from;
    const std::size_t n = co_await client.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), lan::LanReply::encode(12, mine, 41001));
    EXPECT_EQ(from.port(), handle.port);

    // A new interface that cannot be joined (no such local address): reported, tried again.
    interfaces->set({{127, 0, 0, 1}, {192, 0, 2, 77}});
    clock->advance(lan::responder::MEMBERSHIP_TICK);
    EXPECT_TRUE(co_await tw_test::run_until([&] { return interfaces->count() == 2; }));
    EXPECT_EQ(joined_of(*handle.membership), (std::vector<lan::Ipv4Octets>{{127, 0, 0, 1}}));
    EXPECT_EQ(events.lines_with("lan: cannot join 239.255.80.82 on 192.0.2.77: ").size(), 1u);
    clock->advance(lan::responder::MEMBERSHIP_TICK);
    EXPECT_TRUE(co_await tw_test::run_until([&] { return interfaces->count() == 3; }));
    EXPECT_EQ(events.lines_with("lan: cannot join 239.255.80.82 on 192.0.2.77: ").size(), 2u);

    // An interface that vanishes is forgotten; when it returns, the socket is a member already
    // ("address in use"), which counts as joined.
    interfaces->set({});
    clock->advance(lan::responder::MEMBERSHIP_TICK);
    EXPECT_TRUE(co_await tw_test::run_until([&] { return interfaces->count() == 4; }));
    EXPECT_TRUE(joined_of(*handle.membership).empty());
    interfaces->set({{127, 0, 0, 1}});
    clock->advance(lan::responder::MEMBERSHIP_TICK);
    EXPECT_TRUE(co_await tw_test::run_until([&] { return interfaces->count() == 5; }));
    EXPECT_EQ(joined_of(*handle.membership), (std::vector<lan::Ipv4Octets>{{127, 0, 0, 1}}));
    EXPECT_EQ(events.count("lan: cannot join 239.255.80.82 on 127.0.0.1"), 0u);

    // No longer served: unanswered, while the socket stays bound.
    lan::responder::unserve(handle, mine);
    co_await client.async_send_to(asio::buffer(probe), responder, asio::use_awaitable);
    lan::responder::serve(handle, served_digest(5), 41002);
    auto next = lan::LanProbe::encode(13, served_digest(5));
    co_await client.async_send_to(asio::buffer(next), responder, asio::use_awaitable);
    const std::size_t m = co_await client.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + m), lan::LanReply::encode(13, served_digest(5), 41002));

    // Stopped: the tasks end and the socket closes, so its port can be bound again without reuse.
    const auto port = handle.port;
    co_await handle.stop();
    EXPECT_TRUE(handle.responder_task.is_finished());
    EXPECT_TRUE(handle.tick_task.is_finished());
    udp::socket again(ex);
    again.open(udp::v4());
    std::error_code ec;
    again.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(events.count("lan: receive failed"), 0u);
  }());
}

TEST(LanResponder, StartFailsWhenThePortIsTaken) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = nullptr}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Held without address reuse, so the responder's bind fails.
    udp::socket holder(ex, udp::endpoint(asio::ip::address_v4::any(), 0));
    auto config = lan::LanDiscoveryConfig::defaults();
    config.port = holder.local_endpoint().port();
    config.interfaces = std::make_shared<const lan::InterfaceLister>([] { return std::vector<lan::Ipv4Octets>{}; });
    auto started = lan::responder::start(ex, config);
    EXPECT_FALSE(started.has_value());
    if (!started) {
      EXPECT_EQ(started.error().kind(), driftsock::IoKind::AddrInUse);
    }
  }());
}

}  // namespace
