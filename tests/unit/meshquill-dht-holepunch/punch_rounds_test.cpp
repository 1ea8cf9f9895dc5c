/*
 * Exercises the client's half of a hole punch piece by piece, without a network. The message and
 * round tests call the helpers directly: a relayed reply is decoded and checked, a round's payload
 * is built from what the NAT samples show, and a reply's contents are folded into a Holepuncher
 * whose events land in a channel the test holds. The race tests run coroutines on a one-worker
 * runtime and feed the same kind of channel, to see which of event, abort, deadline or competing
 * work ends a wait. Elapsed time is read from the test clock, so it can be compared exactly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "events.hpp"
#include "meshquill-dht/peerdht/connect/fast_open.hpp"
#include "meshquill-dht/peerdht/connect/punch_rounds.hpp"
#include "meshquill-dht/peerdht/holepunch_message.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::peerdht {
namespace {

using namespace std::chrono_literals;
using holepuncher::Connected;
using holepuncher::Holepuncher;

Bytes32 filled(uint8_t b) {
  Bytes32 t{};
  t.fill(b);
  return t;
}

// The payload is fixed at {1, 2, 3} so that ReplyChecks can compare it after decoding; value()
// throws if encoding fails, which fails the test before any check runs.
std::vector<uint8_t> reply_value(uint64_t mode, uint64_t id, std::optional<Ipv4Peer> peer) {
  return messages::encode_holepunch(HolepunchMessage{mode, id, {1, 2, 3}, std::move(peer)}).value();
}

// Sets just the role and the event channel. The tests count on the rest starting empty, for
// example on nat.sampled reaching 1 after one sample.
Holepuncher rounds_puncher(holepuncher::EventSender events) {
  Holepuncher p;
  p.is_initiator = true;
  p.event_sender = std::move(events);
  return p;
}

TEST(HolepunchMessage, ClientMessageIsModeZeroWithTheServersId) {
  auto bytes = encode_holepunch_message(77, {9, 8}, std::nullopt).value();
  EXPECT_EQ(messages::decode_holepunch(bytes).value(), (HolepunchMessage{0, 77, {9, 8}, std::nullopt}));
}

TEST(HolepunchMessage, ReplyChecks) {
  const Ipv4Peer node{"20.0.0.1", 4000};
  const Ipv4Peer server{"20.0.0.12", 5000};
  struct Case {
    const char* name;
    std::vector<uint8_t> value;
    Ipv4Peer from;
    bool accepted;
    Ipv4Peer peer_address;
  };
  // Cutting three bytes off a good message leaves a valid start with a missing tail, which the
  // decoder has to notice.
  std::vector<uint8_t> truncated = reply_value(4, 1, server);
  truncated.resize(truncated.size() - 3);
  const std::vector<Case> table = {
      {"reply with peer", reply_value(4, 1, server), node, true, server},
      {"another id is fine", reply_value(4, 999, server), node, true, server},
      {"no peer: the node", reply_value(4, 1, std::nullopt), node, true, node},
      {"request echoed back", reply_value(0, 1, server), node, false, {}},
      {"right host, other port", reply_value(4, 1, server), {"20.0.0.1", 4001}, false, {}},
      {"other host", reply_value(4, 1, server), {"20.0.0.2", 4000}, false, {}},
      {"truncated", truncated, node, false, {}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    auto reply = decode_holepunch_reply(c.value, node, c.from, node);
    EXPECT_EQ(reply.has_value(), c.accepted);
    if (reply) {
      EXPECT_EQ(reply->peer_address, c.peer_address);
      EXPECT_EQ(reply->from, node);
      EXPECT_EQ(reply->payload, (std::vector<uint8_t>{1, 2, 3}));
    } else {
      // Wrong mode, wrong sender and broken encoding give the same error text, so a caller cannot
      // tell them apart by message.
      EXPECT_EQ(PeerDhtError(reply.error()).message(), "router error: bad holepunch reply");
    }
  }
}

// A handle built without a router (a default-built one) fails the check as a broken router lock
// does, instead of reaching through the null router.
TEST(HolepunchMessage, ReplyCheckNeedsARouter) {
  const Ipv4Peer node{"20.0.0.1", 4000};
  const std::vector<uint8_t> value = reply_value(4, 1, Ipv4Peer{"20.0.0.12", 5000});
  // The same value and sender pass with a router present, so the refusal further down can come
  // only from its absence.
  PeerDhtHandle with_router;
  with_router.router = std::make_shared<Router>();
  EXPECT_TRUE(connect::holepunch::checked_reply(with_router, value, node, node).has_value());
  auto refused = connect::holepunch::checked_reply(PeerDhtHandle{}, value, node, node);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().get_if<PeerDhtError::ChannelClosed>());
}

TEST(PunchRounds, PayloadsCarryTheNatAndTheTokens) {
  nat::Nat nat;
  auto p = connect::holepunch::round_payload(nat, {"1.2.3.4", 5}, 2, filled(1), std::nullopt, false);
  EXPECT_EQ(p.addresses, std::vector<Ipv4Peer>{});  // present even when nothing is known
  EXPECT_EQ(p.firewall, 0u);
  EXPECT_EQ(p.round, 2u);
  EXPECT_FALSE(p.punching);
  EXPECT_FALSE(p.remote_token.has_value());
  for (uint16_t r = 1; r <= 3; ++r) nat.add_sample({"20.0.0.11", 7000}, {"20.0.0.1", r});
  p = connect::holepunch::round_payload(nat, {"1.2.3.4", 5}, 4, filled(1), filled(2), true);
  EXPECT_EQ(p.addresses, (std::vector<Ipv4Peer>{{"20.0.0.11", 7000}}));
  EXPECT_EQ(p.firewall, 2u);
  EXPECT_TRUE(p.punching);
  EXPECT_EQ(p.remote_address, (Ipv4Peer{"1.2.3.4", 5}));
  EXPECT_EQ(p.token, filled(1));
  EXPECT_EQ(p.remote_token, filled(2));
}

TEST(PunchRounds, ReplyErrorsAndWhatAReplyTeaches) {
  using connect::holepunch::ReplyError;
  // The known codes are not a range: 2 lies between Aborted (1) and TryLater (3) and still maps to
  // Other.
  EXPECT_EQ(connect::holepunch::reply_error(0), ReplyError::None);
  EXPECT_EQ(connect::holepunch::reply_error(1), ReplyError::Aborted);
  EXPECT_EQ(connect::holepunch::reply_error(3), ReplyError::TryLater);
  EXPECT_EQ(connect::holepunch::reply_error(2), ReplyError::Other);

  auto [tx, rx] = holepuncher::event_channel();
  Holepuncher p = rounds_puncher(tx);
  const Ipv4Peer node{"20.0.0.1", 4000};
  HolepunchPayload reply;
  reply.firewall = 2;
  reply.punching = true;
  reply.addresses = std::vector<Ipv4Peer>{{"20.0.0.12", 5000}, {"10.0.2.2", 5000}};
  reply.remote_token = filled(9);  // not this round's token
  // The result tells whether the reply echoed this round's token. Here filled(9) is compared with
  // filled(1), so it is false, yet the firewall, the punching flag, both addresses and the NAT
  // sample are taken over all the same.
  EXPECT_FALSE(connect::holepunch::learn_from_reply(p, reply, filled(1), Ipv4Peer{"20.0.0.11", 6000}, node,
                                                   {"20.0.0.12", 5000}, 0));
  EXPECT_EQ(p.nat.sampled, 1u);
  EXPECT_EQ(p.remote_firewall, Firewall::Consistent);
  EXPECT_TRUE(p.remote_punching);
  EXPECT_EQ(p.remote_addresses, (std::vector<holepuncher::RemoteAddress>{{"20.0.0.12", 5000, false},
                                                                        {"10.0.2.2", 5000, false}}));
  // The echoed token verifies the host of the reply's peer address.
  reply.remote_token = filled(1);
  EXPECT_TRUE(connect::holepunch::learn_from_reply(p, reply, filled(1), std::nullopt, node, {"20.0.0.12", 5000}, 1));
  EXPECT_EQ(p.nat.sampled, 1u);  // no address seen: no sample
  EXPECT_TRUE(p.remote_addresses[0].verified);
  EXPECT_FALSE(p.remote_addresses[1].verified);
  // Without addresses the known ones stay.
  reply.addresses.reset();
  reply.firewall = 3;
  connect::holepunch::learn_from_reply(p, reply, filled(1), std::nullopt, node, {"20.0.0.12", 5000}, 2);
  // The 3 in this reply does not displace the class learnt earlier.
  EXPECT_EQ(p.remote_firewall, Firewall::Consistent);
  EXPECT_EQ(p.remote_addresses.size(), 2u);

  RpcResponse through_socket;  // a response that came through a punch socket names nobody
  EXPECT_FALSE(connect::holepunch::seen_as(through_socket).has_value());
  through_socket.to = {"20.0.0.11", 6000};
  EXPECT_EQ(connect::holepunch::seen_as(through_socket), (Ipv4Peer{"20.0.0.11", 6000}));
}

TEST(PunchRounds, VetoSeesBothSidesAndARefusalAbortsThePuncher) {
  auto [tx, rx] = holepuncher::event_channel();
  Holepuncher p = rounds_puncher(tx);
  EXPECT_TRUE(connect::holepunch::check_holepunch_veto(nullptr, p).has_value());
  p.update_remote(false, Firewall::Random, {{"20.0.0.12", 5000}}, std::string("20.0.0.12"));
  // Three agreeing samples make the local side Consistent while the remote side is Random. With
  // different classes and addresses on each side, swapped veto arguments would show up below.
  for (uint16_t r = 1; r <= 3; ++r) p.nat.add_sample({"20.0.0.11", 7000}, {"20.0.0.1", r});

  std::vector<Ipv4Peer> seen_remote, seen_local;
  Firewall seen_remote_fw{}, seen_local_fw{};
  bool answer = true;
  const connect::holepunch::HolepunchVeto veto = [&](const std::vector<Ipv4Peer>& remote,
                                                    const std::vector<Ipv4Peer>& local, Firewall rf, Firewall lf) {
    seen_remote = remote;
    seen_local = local;
    seen_remote_fw = rf;
    seen_local_fw = lf;
    return answer;
  };
  EXPECT_TRUE(connect::holepunch::check_holepunch_veto(&veto, p).has_value());
  EXPECT_EQ(seen_remote, (std::vector<Ipv4Peer>{{"20.0.0.12", 5000}}));
  EXPECT_EQ(seen_local, (std::vector<Ipv4Peer>{{"20.0.0.11", 7000}}));
  EXPECT_EQ(seen_remote_fw, Firewall::Random);
  EXPECT_EQ(seen_local_fw, Firewall::Consistent);
  EXPECT_FALSE(p.destroyed);

  answer = false;
  // The veto reads `answer` by reference, so the same callback now refuses. The refusal has three
  // effects: an error for the caller, a destroyed puncher, and an Aborted event already queued
  // when the call returns.
  auto refused = connect::holepunch::check_holepunch_veto(&veto, p);
  EXPECT_FALSE(refused.has_value());
  if (!refused) {
    EXPECT_EQ(refused.error().message(), "holepunch aborted");
  }
  EXPECT_TRUE(p.destroyed);
  auto event = rx.try_recv();
  EXPECT_TRUE(event && std::holds_alternative<holepuncher::Aborted>(*event));
}

// The races, on a clock that jumps to the next deadline whenever everything waits.
class FastOpenRaceTest : public ::testing::Test {
 protected:
  holepunch_test::EventLog log;
  // Must stay declared before `runtime`, whose initializer reads it: members are initialized in
  // declaration order.
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
};

// Finishes without suspending; its 7 differs from ready_after's 8, so the value shows which
// coroutine supplied it.
asio::awaitable<int> ready_at_once() { co_return 7; }
asio::awaitable<int> ready_after(rt::Duration d) {
  co_await rt::sleep(d);
  co_return 8;
}

Connected fake_connected(const asio::any_io_executor& ex) {
  return Connected{driftsock::SocketAddr::v4(20, 0, 0, 12, 5000),
                   driftsock::create_socket(driftsock::DriftRuntime(ex, driftsock::Settings{}))};
}

// The index of a race result tells how it ended: 0 for a connection, 1 for an abort, 2 for the
// deadline, 3 for the other branch's own value.
TEST_F(FastOpenRaceTest, AQueuedEventWinsOverAReadyBranch) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    namespace fo = connect::fast_open;
    auto ex = co_await asio::this_coro::executor;
    const rt::TimePoint deadline = clock->now() + 30s;
    auto [tx, rx] = holepuncher::event_channel();
    tx.send(holepuncher::HolepunchEvent(fake_connected(ex)));
    auto won = co_await fo::race(rx, ready_at_once(), deadline);
    EXPECT_EQ(won.index(), 0u);

    // The first race consumed the queued event, so the identical call now falls through to the
    // branch.
    auto other = co_await fo::race(rx, ready_at_once(), deadline);
    EXPECT_EQ(other.index(), 3u);
    if (other.index() == 3) {
      EXPECT_EQ(std::get<3>(other), 7);
    }

    // An event that arrives while the other branch waits.
    auto late_sender = [](holepuncher::EventSender tx, Connected c) -> asio::awaitable<void> {
      co_await rt::sleep(200ms);
      tx.send(holepuncher::HolepunchEvent(std::move(c)));
    };
    // The event is due at 200 ms and the branch at 1 s, so the event wins. The detached coroutine
    // takes sender and event by value, which keeps them alive in its own frame.
    spawn_unit::spawn_detached(ex, late_sender(tx, fake_connected(ex)));
    auto mid = co_await fo::race(rx, ready_after(1s), deadline);
    EXPECT_EQ(mid.index(), 0u);

    // Aborted ends a race as aborted, with the event; try_connected drops a queued Aborted.
    tx.send(holepuncher::HolepunchEvent(holepuncher::Aborted{}));
    auto aborted = co_await fo::race(rx, ready_at_once(), deadline);
    EXPECT_EQ(aborted.index(), 1u);
    EXPECT_EQ(log.count("punch aborted"), 1u);
    tx.send(holepuncher::HolepunchEvent(holepuncher::Aborted{}));
    EXPECT_FALSE(fo::try_connected(rx).has_value());
    EXPECT_TRUE(rx.empty());

    // The deadline bounds the other branch.
    const rt::TimePoint start = clock->now();
    auto expired = co_await fo::race(rx, ready_after(60s), start + 30s);
    EXPECT_EQ(expired.index(), 2u);
    EXPECT_EQ(clock->now() - start, rt::Duration(30s));

    // The channel's end counts as aborted.
    { auto gone = std::move(tx); }
    // Copies of a sender share the channel. It ends here because late_sender's copy went when that
    // coroutine finished and the block above dropped the last one.
    auto closed = co_await fo::wait_connected(rx);
    EXPECT_FALSE(closed.has_value());
    if (!closed) {
      EXPECT_EQ(closed.error().message(), "holepunch aborted");
    }
  }());
}

TEST_F(FastOpenRaceTest, GraceWaitsASecondOnlyForAnUnknownServer) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    namespace fo = connect::fast_open;
    auto [tx, rx] = holepuncher::event_channel();
    const std::vector<std::pair<Firewall, rt::Duration>> table = {
        {Firewall::Unknown, 1s}, {Firewall::Open, 0s}, {Firewall::Consistent, 0s}, {Firewall::Random, 0s}};
    for (const auto& [firewall, waited] : table) {
      const rt::TimePoint start = clock->now();
      auto r = co_await fo::grace_or_connected(rx, firewall, start + 30s);
      // Running out of grace counts as the other branch finishing (3), not as the deadline (2),
      // which lies 30 s away. For the known classes no clock time passes at all.
      EXPECT_EQ(r.index(), 3u);
      EXPECT_EQ(clock->now() - start, waited);
    }
  }());
}

TEST_F(FastOpenRaceTest, FastOpenProbeNeverFailsItsCaller) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The probe returns nothing, so a failure shows only in the debug log; this log names that
    // target and level explicitly.
    holepunch_test::EventLog debug("meshquill_dht::peerdht::connect_fast_open=debug");
    connect::fast_open::fast_open_probe(std::nullopt, {"20.0.0.1", 1});  // no socket: nothing
    auto s = driftsock::create_socket(driftsock::DriftRuntime(ex, driftsock::Settings{}));
    connect::fast_open::fast_open_probe(s, {"not an address", 1});
    EXPECT_EQ(debug.count("open_session failed"), 1u);
    driftsock::close(s);
  }());
}

}  // namespace
}  // namespace meshquill_dht::peerdht
