/*
 * Checks the life of an outgoing request: it gets a tid and an in-flight entry, goes out at once
 * if the send window has room, and otherwise waits in the send queue. From there rotate_window()
 * drains the queue, sweep_timeouts() re-sends or gives up, and cancelling, suspending or shutting
 * down removes entries. The tests call these by hand on the fixture's shared io state and read
 * what was sent from `f.sent`. Time is passed in as an offset from T0, so nothing sleeps and calls
 * must follow in time order. The parsing of socket addresses is checked at the end.
 */
#include <gtest/gtest.h>

#include "io_fixture.hpp"
#include "meshquill-dht/io/cancel.hpp"
#include "meshquill-dht/io/requests.hpp"

namespace {

using namespace rpc_test;
using requests::RequestDescription;

// Retries and timeout keep their defaults, which the sweep test below relies on: three re-sends,
// 1000 ms apart.
RequestDescription ping(unsigned n) {
  RequestDescription d;
  d.to = peer_n(n);
  d.command = commands::PING;
  d.internal = true;
  return d;
}

// Sends through the socket the io state chooses, since no explicit one is given. An empty result
// means the request was refused; a queued request still returns its tid.
std::optional<uint16_t> create(IoFixture& f, RequestDescription d, Instant now = T0,
                               std::optional<RequestOwner> owner = std::nullopt) {
  return requests::create_request(f.io, std::move(d), owner, std::nullopt, now);
}

// Two limits are at work: 80 sends in the current slot and 160 over all four slots.
TEST(SendWindow, EightyPerSlotAndOneHundredSixtyInAll) {
  IoFixture f;
  // 80 within one slot go out at once; the 81st waits for the next slot.
  for (unsigned i = 0; i < 81; ++i) ASSERT_TRUE(create(f, ping(i)));
  EXPECT_EQ(f.sent.size(), 80u);
  EXPECT_EQ(f.io.send_queue.size(), 1u);
  requests::rotate_window(f.io, T0 + 750ms);
  EXPECT_EQ(f.sent.size(), 81u);
  EXPECT_TRUE(f.io.send_queue.empty());

  // 79 more fill the second slot (total 160): the next two slots send nothing, and rotating back
  // onto the first slot frees its 80 units.
  for (unsigned i = 0; i < 79 + 100; ++i) ASSERT_TRUE(create(f, ping(100 + i), T0 + 750ms));
  EXPECT_EQ(f.sent.size(), 160u);
  EXPECT_EQ(f.io.window.total(), 160u);
  EXPECT_EQ(f.io.send_queue.size(), 100u);
  // The third and fourth slots are empty, yet the total of 160 holds everything back. The third
  // rotation returns to the first slot, clears its 80 and lets 80 of the 100 queued requests go,
  // leaving 20.
  struct Step {
    size_t sent_after;
  } steps[] = {{160}, {160}, {240}};
  for (size_t s = 0; s < std::size(steps); ++s) {
    requests::rotate_window(f.io, T0 + 750ms * (2 + s));
    EXPECT_EQ(f.sent.size(), steps[s].sent_after) << "rotation " << s;
  }
  EXPECT_EQ(f.io.send_queue.size(), 20u);
}

// A send that is not released within its own slot stays counted until four rotations bring the
// window round to that slot again.
TEST(SendWindow, ReleaseComesOnlyFromTheCurrentSlot) {
  SendWindow w(80);
  w.record_send();
  w.rotate();
  w.release();  // the current slot holds nothing
  EXPECT_EQ(w.total(), 1u);
  w.rotate();
  w.rotate();
  w.rotate();  // back to the first slot: its send is forgotten
  EXPECT_EQ(w.total(), 0u);
}

// The counter has 16 bits, so 65535 is followed by 0. After the reset below, 65535, 0 and 1 are
// all still in flight, which makes 2 the next free id.
TEST(Requests, TidWrapsToZeroAndSkipsIdsInFlight) {
  IoFixture f;
  f.io.next_tid = 65535;
  EXPECT_EQ(create(f, ping(1)), 65535);
  EXPECT_EQ(create(f, ping(2)), 0);
  EXPECT_EQ(create(f, ping(3)), 1);
  // After a full turn of the counter the ids still in flight are passed over.
  f.io.next_tid = 65535;
  EXPECT_EQ(create(f, ping(4)), 2);
  EXPECT_EQ(f.io.next_tid, 3);

  // Refusals: suspended and unparsable addresses take no id; an encoding failure does.
  RequestDescription named = ping(5);
  named.to.host = "node.example";
  EXPECT_FALSE(create(f, named));
  RequestDescription leading_zero = ping(5);
  leading_zero.to.host = "10.0.0.01";
  EXPECT_FALSE(create(f, leading_zero));
  EXPECT_EQ(f.io.next_tid, 3);
  // This address parses, so tid 3 is taken before the encoding fails, and the id is not given
  // back.
  RequestDescription v6 = ping(5);
  v6.to.host = "[::1]";
  EXPECT_FALSE(create(f, v6));
  EXPECT_EQ(f.io.next_tid, 4);
  requests::clear_on_suspend(f.io);
  EXPECT_FALSE(create(f, ping(6)));
  EXPECT_EQ(f.io.next_tid, 4);
  // Only the four requests that got a tid back are counted; the refused ones, even the one that
  // used up an id, are not.
  EXPECT_EQ(f.io.created, 4u);
}

// The own id is sent only if the node is neither firewalled nor ephemeral and no socket was passed
// in; any one of the three is enough to leave it out.
TEST(Requests, DatagramCarriesTheOwnIdOnlyFromAnOpenServerSocket) {
  struct Case {
    bool firewalled, ephemeral, explicit_socket;
    SocketKind kind;
    bool with_id;
  } cases[] = {
      {false, false, false, SocketKind::Server, true},
      {true, false, false, SocketKind::Client, false},
      {false, true, false, SocketKind::Server, false},
      {false, false, true, SocketKind::Server, false},
  };
  for (const auto& c : cases) {
    IoFixture f(c.firewalled);
    f.io.ephemeral = c.ephemeral;
    const DriftSocket socket;
    std::optional<DriftSocket> via;
    if (c.explicit_socket) via = socket;
    RequestDescription d = ping(9);
    d.target = id_of(3);
    d.value = std::vector<uint8_t>{1, 2};
    const auto tid = requests::create_request(f.io, d, std::nullopt, via, T0);
    ASSERT_TRUE(tid);
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].kind, c.kind);
    // `via` is null when the socket is picked by `kind`; an explicit socket is passed through as
    // it is.
    EXPECT_EQ(f.sent[0].via != nullptr, c.explicit_socket);
    if (c.explicit_socket) {
      EXPECT_EQ(*f.sent[0].via, socket);
    }
    EXPECT_EQ(f.sent[0].to, SocketAddr::v4(10, 0, 0, 9, 49737));
    const RpcRequest sent = f.sent_request(0);
    EXPECT_EQ(sent.id.has_value(), c.with_id);
    EXPECT_EQ(sent.tid, *tid);
    EXPECT_EQ(sent.target, d.target);
    EXPECT_EQ(sent.value, d.value);
    EXPECT_TRUE(sent.internal);
    EXPECT_EQ(*f.io.sent_bytes, f.sent[0].bytes.size());
  }
}

// Both requests go out on creation, so the count starts at 2. A deadline counts as expired at its
// exact instant, and each re-send sets a new one from the time of the sweep: 1000, 2000, 3000, and
// finally 4000 ms, when the retries are used up.
TEST(Requests, SweepResendsUntilTheRetriesAreSpentThenGivesUp) {
  IoFixture f;
  RequestDescription d = ping(1);
  d.expected_id = id_of(9);
  const auto tid = create(f, d);
  RequestDescription once = ping(2);
  once.retries = 0;
  once.timeout_ms = 2000;
  create(f, once);

  struct Step {
    Duration at;
    size_t sent_total;
    size_t retried;
    size_t removed;
  } steps[] = {
      {999ms, 2, 0, 0},  // nothing expired yet
      {1000ms, 3, 1, 0},  // first re-send
      {2000ms, 4, 1, 1},  // the request without retries is given up at its first deadline
      {3000ms, 5, 1, 0},
      {4000ms, 5, 0, 1},  // sent 4 times in all, then given up
  };
  for (const auto& s : steps) {
    const auto result = requests::sweep_timeouts(f.io, T0 + s.at);
    EXPECT_EQ(f.sent.size(), s.sent_total) << s.at.count();
    EXPECT_EQ(result.retried.size(), s.retried) << s.at.count();
    EXPECT_EQ(result.removed.size(), s.removed) << s.at.count();
    if (s.at == 4000ms) {
      EXPECT_EQ(result.removed[0].tid, *tid);
      EXPECT_EQ(result.removed[0].sends, 4u);
      EXPECT_EQ(result.removed[0].expected_id, id_of(9));
      // The record handed back for a request that was given up no longer holds its encoded bytes.
      EXPECT_TRUE(result.removed[0].datagram.empty());
    }
    if (s.retried) {
      EXPECT_EQ(result.retried[0].tid, *tid);
      EXPECT_EQ(result.retried[0].to, peer_n(1));
    }
  }
  EXPECT_TRUE(f.io.inflight.empty());
  EXPECT_EQ(f.io.inflight_count, 0u);
  // `timeouts` counts requests given up, not expired deadlines: five deadlines passed here, three
  // of which led to re-sends.
  EXPECT_EQ(f.io.timeouts, 2u);
  EXPECT_EQ(f.io.retries, 3u);
  EXPECT_FALSE(f.io.earliest_deadline());
}

TEST(Requests, QueuedRequestPastItsDeadlineIsSentBySweepAndAgainByTheDrain) {
  IoFixture f;
  for (unsigned i = 0; i < 80; ++i) create(f, ping(i));
  // The window is full, so this one only waits in the queue, but its deadline already runs from
  // creation.
  const auto queued = create(f, ping(80));
  ASSERT_EQ(f.io.send_queue.size(), 1u);
  // Earliest deadline is the first try of everything created at T0.
  EXPECT_EQ(f.io.earliest_deadline(), T0 + 1000ms);

  // All 81 deadlines have passed. For the queued request this is a first send, so it is not
  // reported as retried, and it keeps its place in the queue.
  const auto result = requests::sweep_timeouts(f.io, T0 + 1000ms);
  const auto index = f.io.find_inflight(*queued);
  ASSERT_TRUE(index);
  EXPECT_EQ(f.io.inflight[*index].sends, 1u);
  EXPECT_EQ(result.retried.size(), 80u);  // the 80 that had been sent before; not the queued one
  for (const auto& r : result.retried) EXPECT_NE(r.tid, *queued);

  // Four rotations later the window has room again and the drain sends it once more.
  for (int i = 1; i <= 4; ++i) requests::rotate_window(f.io, T0 + 1000ms + 750ms * i);
  // The sweep is not held back by the window, but its sends count: 80 + 81 = 161 is above the
  // total of 160, so the first three rotations send nothing.
  EXPECT_EQ(f.io.inflight[*f.io.find_inflight(*queued)].sends, 2u);
  // The drain sets the deadline anew from its own time: 1000 + 3000 + 1000 puts it at T0 + 5000
  // ms.
  EXPECT_EQ(f.io.inflight[*f.io.find_inflight(*queued)].deadline, T0 + 1000ms + 750ms * 4 + 1000ms);
}

// A send error is logged but not returned. The attempt counts in `sends`, no bytes are counted,
// and the entry stays for the timeout sweep to deal with.
TEST(Requests, FailedSendStaysInFlightLikeALostDatagram) {
  IoFixture f;
  f.fail_sends = true;
  DiagCapture diag;
  const auto tid = create(f, ping(1));
  ASSERT_TRUE(tid);
  EXPECT_EQ(f.io.inflight.at(0).sends, 1u);
  EXPECT_EQ(*f.io.sent_bytes, 0u);
  EXPECT_EQ(diag.count("send_inflight_at: send_to failed"), 1u);
  EXPECT_EQ(diag.count("create_request: new inflight"), 1u);
}

// The 79 requests of another owner plus one of ours fill the slot, so the next two are queued. Of
// 82 in flight, 80 remain after the cancel.
TEST(Cancel, TakesOnlyTheOwnersRequestsFromFlightAndQueue) {
  IoFixture f;
  DiagCapture diag;
  const auto mine = RequestOwner::session(7);
  for (unsigned i = 0; i < 79; ++i) create(f, ping(i), T0, RequestOwner::query(1));
  const auto sent_mine = create(f, ping(100), T0, mine);
  const auto queued_mine = create(f, ping(101), T0, mine);
  const auto queued_other = create(f, ping(102), T0, RequestOwner::session(8));
  ASSERT_EQ(f.io.send_queue.size(), 2u);
  EXPECT_EQ(f.io.window.total(), 80u);

  EXPECT_TRUE(cancel::cancel_owner(f.io, RequestOwner::session(9)).empty());
  EXPECT_EQ(diag.count("cancel_owner"), 0u);

  auto tids = cancel::cancel_owner(f.io, mine);
  // Sorted first, so the test does not depend on the order in which the tids are returned.
  std::sort(tids.begin(), tids.end());
  EXPECT_EQ(tids, (std::vector<uint16_t>{*sent_mine, *queued_mine}));
  EXPECT_EQ(f.io.inflight.size(), 80u);
  EXPECT_EQ(f.io.inflight_count, 80u);
  EXPECT_EQ(f.io.cancelled, 2u);
  EXPECT_EQ(f.io.window.total(), 79u);  // only the sent one gave its unit back
  // Cancelling frees a unit but does not drain the queue; the other owner's request still waits
  // there.
  EXPECT_EQ(f.io.send_queue, std::deque<uint16_t>{*queued_other});
  EXPECT_EQ(diag.count("cancel_owner owner=Session(7)"), 1u);
}

// The 81 requests cover both states, 80 sent and one queued. As the tid counter carries on, the
// ids of dropped requests are not handed out again right away.
TEST(Requests, SuspendDropsEverythingButKeepsCounters) {
  IoFixture f;
  for (unsigned i = 0; i < 81; ++i) create(f, ping(i));
  const uint16_t next = f.io.next_tid;
  requests::clear_on_suspend(f.io);
  EXPECT_TRUE(f.io.suspended);
  EXPECT_TRUE(f.io.inflight.empty());
  EXPECT_TRUE(f.io.send_queue.empty());
  EXPECT_EQ(f.io.inflight_count, 0u);
  EXPECT_EQ(f.io.window.total(), 0u);
  EXPECT_EQ(f.io.window.current(), 0u);
  EXPECT_EQ(f.io.next_tid, next);
  EXPECT_EQ(f.io.created, 81u);
}

// Each dropped request leaves one log line of its own, and the window is emptied along with the
// list.
TEST(Requests, ShutdownDropsEachRequestInFlight) {
  IoFixture f;
  DiagCapture diag;
  for (unsigned i = 0; i < 3; ++i) create(f, ping(i));
  drop_inflight_for_shutdown(f.io);
  EXPECT_TRUE(f.io.inflight.empty());
  EXPECT_EQ(f.io.inflight_count, 0u);
  EXPECT_EQ(f.io.window.total(), 0u);
  EXPECT_EQ(diag.count("destroy: dropping inflight request"), 3u);
}

// IPv4 needs exactly four decimal parts up to 255, with no leading zero, sign or trailing space.
// IPv6 needs its brackets, and a `%` must be followed by a scope. Host names are not resolved but
// refused.
TEST(SocketAddress, ParsesDottedIpv4AndBracketedIpv6Only) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {{"1.2.3.4", true},   {"0.0.0.0", true},    {"1.2.3", false},    {"1.2.3.4.5", false},
               {"256.1.1.1", false}, {"01.2.3.4", false},  {"+1.2.3.4", false}, {"1.2.3.4 ", false},
               {"::1", false},       {"[::1]", true},      {"[::1", false},     {"[::1%3]", true},
               {"[::1%]", false},    {"node.example", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_socket_addr(c.host, 80).has_value(), c.ok) << c.host;
  EXPECT_EQ(parse_socket_addr("10.1.2.3", 80), SocketAddr::v4(10, 1, 2, 3, 80));
  const auto v6 = parse_socket_addr("[::1%3]", 80);
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->is_v6());
  EXPECT_EQ(v6->scope_id, 3u);
  EXPECT_EQ(v6->ip.bytes[15], 1);
}

}  // namespace
