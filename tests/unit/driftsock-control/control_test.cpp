// Stream control on single streams: the path-change rules and their confirmation, the claims a
// change makes in socket tables, abort, MESSAGE and the control watch. Streams here have no
// processor unless a test starts one; the clock is a plain instant that the tests move.
#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>

#include "driftsock/native/header.hpp"
#include "driftsock/native/socket.hpp"
#include "driftsock/native/stream/control.hpp"
#include "driftsock/native/stream/handle.hpp"
#include "driftsock/native/stream/rto.hpp"
#include "driftsock/native/stream/send_step.hpp"
#include "driftsock/native/stream/stream_control.hpp"
#include "driftsock/native/stream/upgrade.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace {

namespace ds = driftsock::native;
using namespace driftsock::native::stream;
using driftsock::IoError;
using driftsock::IoKind;

const ds::SocketAddr kPeerA = ds::SocketAddr::v4(10, 0, 0, 1, 4000);
const ds::SocketAddr kPeerB = ds::SocketAddr::v4(10, 0, 0, 2, 5000);

// Puts a sent packet into the sent map with its index entries, by the send step's own booking.
void book_sent(StreamState& s, std::uint32_t seq, Instant at, std::optional<ds::SocketAddr> dest = std::nullopt) {
  // The payload content is irrelevant here. Without a destination the packet counts as sent on the
  // stream's current path, and a later path change has to fill in the old address. Callers set
  // next_seq themselves to match what they booked.
  SentPacket p;
  p.datagram = ds::PacketBuf::copy_of(std::vector<std::uint8_t>(100, 0));
  p.send_time = at;
  p.destination = dest;
  send_step::book(s, seq, std::move(p));
}

// A connected stream without a processor: the path is set by hand.
void connect_by_hand(StreamState& s, std::uint32_t remote_id, ds::SocketAddr addr) {
  // No command sender is installed, so nothing would receive a wake-up; tests that need one add it
  // themselves.
  s.remote_id = remote_id;
  s.remote_addr = addr;
  s.connected = true;
}

// Gives an empty string on success, so a comparison never reads the error of a result that has
// none.
std::string error_text(const std::expected<change_remote::Check, IoError>& r) {
  return r ? std::string() : r.error().message();
}

TEST(ChangeRemote, CheckDecidesByStreamState) {
  struct Case {
    const char* name;
    bool closed, connected, pending;
    std::optional<change_remote::Check> ok;
    const char* error;
  };
  // Closed is a successful answer rather than an error, and it wins over both refusals: the last
  // case is unconnected with a change pending, yet reports neither.
  const Case cases[] = {
      {"connected", false, true, false, change_remote::Check::Ok, ""},
      {"pending", false, true, true, std::nullopt, "Remote already changing"},
      {"not connected", false, false, false, std::nullopt, "Not yet connected"},
      {"closed wins", true, false, true, change_remote::Check::Closed, ""},
  };
  for (const Case& c : cases) {
    DriftStream h = handle::build(1);
    StreamState& s = h.state()->unlocked();
    s.connected = c.connected;
    if (c.pending) s.pending_path_change = PendingPathChange{5, std::nullopt};
    // Comes last so that teardown acts on the flags set above. It is final for a stream, which is
    // why the loop builds a fresh one per case.
    if (c.closed) control::teardown(s);
    auto r = change_remote::check(s);
    if (c.ok) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.ok) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), IoKind::Other) << c.name;
      EXPECT_EQ(error_text(r), c.error) << c.name;
    }
  }
}

TEST(ChangeRemote, ApplySwitchesPathAndRestartsMtuSearch) {
  DriftStream h = handle::build(1);
  StreamState& s = h.state()->unlocked();
  connect_by_hand(s, 7, kPeerA);
  const Instant t0{};
  // Packet 1 already carries its own destination, so the path change must leave it alone, while
  // packet 0 has none and must receive the old peer address.
  const ds::SocketAddr elsewhere = ds::SocketAddr::v4(10, 0, 0, 9, 9);
  book_sent(s, 0, t0);
  book_sent(s, 1, t0, elsewhere);
  s.next_seq = 2;
  // A search far along on the old path, with values that differ from the restart values, so that a
  // field left untouched shows up below.
  s.mtu = 1400;
  s.mtu_probe_size = 1432;
  s.mtu_max = 1480;
  s.mtu_state = MtuState::Search;
  s.mtu_probe_due = true;
  s.mtu_probe_failures = 2;

  std::optional<Confirmation> confirm = change_remote::apply(s, nullptr, 9, kPeerB);
  EXPECT_EQ(s.remote_id, 9u);
  EXPECT_EQ(s.remote_addr, kPeerB);
  // What was learnt about the old path says nothing about the new one, so the size falls back to
  // 1200. The next probe again lies 32 above it, 1232, just as 1432 lay above 1400, and the
  // ceiling returns from 1480 to 1500.
  EXPECT_EQ(s.mtu, 1200u);
  EXPECT_EQ(s.mtu_probe_size, 1232u);
  EXPECT_EQ(s.mtu_max, 1500u);
  EXPECT_EQ(s.mtu_state, MtuState::Base);
  EXPECT_FALSE(s.mtu_probe_due);
  EXPECT_EQ(s.mtu_probe_failures, 0u);
  // Packets in flight keep the path they took.
  EXPECT_EQ(s.sent_map.find(0)->destination, kPeerA);
  EXPECT_EQ(s.sent_map.find(1)->destination, elsewhere);
  // Two packets unacknowledged: the change waits for the acknowledgement of number 1.
  ASSERT_TRUE(confirm);
  ASSERT_TRUE(s.pending_path_change);
  // The change is tagged with next_seq. An acknowledgement position of 2 means that 0 and 1 have
  // arrived, so nothing sent on the old path is outstanding any more.
  EXPECT_EQ(s.pending_path_change->seq, 2u);
}

TEST(ChangeRemote, NothingInFlightCompletesAtOnce) {
  DriftStream h = handle::build(1);
  StreamState& s = h.state()->unlocked();
  connect_by_hand(s, 7, kPeerA);
  s.next_seq = 40;
  // Equal to next_seq, so nothing is unacknowledged: apply returns no confirmation and leaves no
  // pending entry that would block the next change.
  s.remote_acked = 40;
  EXPECT_FALSE(change_remote::apply(s, nullptr, 9, kPeerB));
  EXPECT_FALSE(s.pending_path_change);
  EXPECT_TRUE(change_remote::check(s));  // a second change may follow at once
}

TEST(ChangeRemote, ConfirmationWaitsForTheChangeNumberAcrossTheWrap) {
  DriftStream h = handle::build(1);
  StreamState& s = h.state()->unlocked();
  connect_by_hand(s, 7, kPeerA);
  // Nineteen numbers are in flight: sixteen from 0xFFFFFFF0 up to the wrap, then 0, 1 and 2. The
  // change gets number 3.
  s.remote_acked = 0xFFFFFFF0u;
  s.next_seq = 3;  // the numbers wrapped while in flight
  std::optional<Confirmation> confirm = change_remote::apply(s, nullptr, 9, kPeerB);
  ASSERT_TRUE(confirm);
  // Compared as plain unsigned values, 0xFFFFFFF8 would already be past 3 and confirm too early.
  // Taken as a wrapped distance it is 11 short, so the change must stay pending up to and
  // including 2.
  for (std::uint32_t acked : {0xFFFFFFF8u, 0xFFFFFFFFu, 0u, 2u}) {
    s.remote_acked = acked;
    change_remote::confirm_if_reached(s);
    EXPECT_TRUE(s.pending_path_change) << acked;
    // Empty means that the sender is still alive and undecided; Closed would tell the waiter that
    // the change had failed.
    EXPECT_EQ(confirm->try_recv().error(), rt::TryRecvError::Empty) << acked;
  }
  s.remote_acked = 3;
  change_remote::confirm_if_reached(s);
  EXPECT_FALSE(s.pending_path_change);
  EXPECT_TRUE(confirm->try_recv());
  auto again = change_remote::check(s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, change_remote::Check::Ok);
}

// The peer never acknowledges: the time-outs run out, the stream ends, and whoever waits for the
// confirmation learns that it failed.
TEST(ChangeRemote, ConfirmationThatNeverComesFailsWhenTheStreamEnds) {
  DriftStream h = handle::build(1);
  // The watch is subscribed before anything fails, so the end of the stream reaches it as a
  // change.
  StreamControl ctl = handle::control_handle(h);
  ControlWatch watch = control::subscribe(ctl);
  StreamState& s = h.state()->unlocked();
  connect_by_hand(s, 7, kPeerA);
  Instant now{};
  book_sent(s, 0, now);
  book_sent(s, 1, now);
  s.next_seq = 2;
  std::optional<Confirmation> confirm = change_remote::apply(s, nullptr, 9, kPeerB);
  ASSERT_TRUE(confirm);

  rto::RtoOutcome out;
  int timeouts = 0;
  do {
    // Twice the current time-out lands past the deadline whatever rto_ms has become after the
    // previous round. The cap of 100 keeps a stream that never fails from looping forever.
    now += std::chrono::milliseconds(s.rto_ms) * 2;
    out = rto::on_timeout(s, now);
    ++timeouts;
  } while (out.kind != rto::RtoOutcome::Kind::Failed && timeouts < 100);
  ASSERT_EQ(out.kind, rto::RtoOutcome::Kind::Failed);
  EXPECT_EQ(timeouts, 7);  // the seventh consecutive time-out ends the stream
  // The failed outcome is just a report: on_timeout leaves the confirmation undecided, and it is
  // the ending below that settles it.
  EXPECT_EQ(confirm->try_recv().error(), rt::TryRecvError::Empty);

  rto::end_stream(s, now, false, 0);
  control::teardown(s);  // what the processor does when it ends
  // The sender was dropped without a value, which is how a waiter learns of failure; success
  // delivers a value instead.
  EXPECT_EQ(confirm->try_recv().error(), rt::TryRecvError::Closed);
  EXPECT_TRUE(watch.has_changed());
  EXPECT_TRUE(watch.borrow());
}

TEST(StreamControl, AbortWithoutProcessorFinishesAtOnce) {
  DriftStream h = handle::build(1);
  StreamControl ctl = handle::control_handle(h);
  ControlWatch watch = control::subscribe(ctl);
  // One waiter of several kinds is attached before the abort: watch, peer activity, blocked write,
  // writer waker and path confirmation. None may be left hanging.
  PeerActivity peer = control::wait_for_peer(ctl);
  auto [cmd_tx, cmd_rx] = rt::unbounded_channel<StreamCommand>();
  auto [w_tx, w_rx] = rt::oneshot<WriteResult>();
  bool woken = false;
  std::optional<Confirmation> confirm;
  {
    auto g = ctl.state()->lock();
    g->command_sender.emplace(std::move(cmd_tx));
    g->write_waiters.push_back(WriteWaiter{std::move(w_tx), 5});
    g->writer_waker = [&woken] { woken = true; };
    connect_by_hand(*g, 7, kPeerA);
    // Leaves 0 to 2 unacknowledged, so that apply returns a real confirmation instead of
    // completing at once.
    g->next_seq = 3;
    confirm = change_remote::apply(*g, nullptr, 8, kPeerB);
    g->connected = false;  // e.g. the peer destroyed it; no processor to wake
  }
  // The guard's scope has closed before this call, because abort has to change the same locked
  // state.
  abort(ctl);
  {
    auto g = ctl.state()->lock();
    EXPECT_TRUE(g->aborted);
    EXPECT_FALSE(g->connected);
    EXPECT_FALSE(g->command_sender);
    EXPECT_TRUE(g->control_watch->borrow());
  }
  EXPECT_TRUE(watch.has_changed());
  EXPECT_EQ(peer.try_recv().error(), rt::TryRecvError::Closed);
  EXPECT_EQ(confirm->try_recv().error(), rt::TryRecvError::Closed);
  // Two layers: the channel delivers a value, and that value is a stream-closed error. The peer
  // and confirmation receivers above just see their channel close.
  auto written = w_rx.try_recv();
  ASSERT_TRUE(written);
  ASSERT_FALSE(*written);
  EXPECT_TRUE(written->error().is_stream_closed());
  EXPECT_TRUE(woken);
  EXPECT_FALSE(cmd_rx.try_recv());  // closed, and nothing was sent

  // After the end every control operation sees a closed stream.
  EXPECT_FALSE(send_message(ctl));
  EXPECT_EQ(control::wait_for_peer(ctl).try_recv().error(), rt::TryRecvError::Closed);
  ControlWatch late = control::subscribe(ctl);
  // A watch taken after the end starts with the final value already seen: borrow is true but
  // has_changed is false. Code that tests has_changed alone would miss that the stream is over.
  EXPECT_TRUE(late.borrow());
  EXPECT_FALSE(late.has_changed());
  // The flag is cleared by hand to reveal whether a second abort would set it again.
  h.state()->lock()->aborted = false;
  abort(ctl);  // does nothing any more
  EXPECT_FALSE(h.state()->lock()->aborted);
}

// With a live connection and a command sender, abort marks the stream and sends one Kick. Ending
// it is left to the processor, so connected stays true and the watch stays unset until then.
TEST(StreamControl, AbortOfAConnectedStreamWakesItsProcessor) {
  DriftStream h = handle::build(1);
  StreamControl ctl = handle::control_handle(h);
  auto [cmd_tx, cmd_rx] = rt::unbounded_channel<StreamCommand>();
  {
    auto g = ctl.state()->lock();
    g->command_sender.emplace(std::move(cmd_tx));
    connect_by_hand(*g, 7, kPeerA);
  }
  abort(ctl);
  auto cmd = cmd_rx.try_recv();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, StreamCommand::Kick);
  auto g = ctl.state()->lock();
  EXPECT_TRUE(g->aborted);
  EXPECT_TRUE(g->connected);  // the processor ends it
  EXPECT_FALSE(g->control_watch->borrow());
}

TEST(StreamControl, AbortedListeningStreamDropsItsHook) {
  DriftStream h = handle::build(1);
  StreamControl ctl = handle::control_handle(h);
  bool called = false;
  // Setting the flag from inside the hook shows that abort discards it without running it. The
  // temporary lock is released at the end of this statement, before abort needs the state.
  h.state()->lock()->firewall_hook = [&called](ds::DriftSocket, std::uint16_t, ds::IpAddr) { return called = true; };
  abort(ctl);
  EXPECT_FALSE(h.state()->lock()->firewall_hook);
  EXPECT_FALSE(called);
}

TEST(StreamControl, ChangedCompletesOnTeardownAndWhenTheStateIsGone) {
  // No socket: the clock jumps whenever every task waits, so the sleep below ends only once the
  // waiter is parked.
  rt::Runtime rt(rt::RuntimeOptions{.clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto)});
  // Held in an optional so that the handle can be destroyed in the middle of the coroutine, while
  // ctl still refers to the stream's state.
  std::optional<DriftStream> h(handle::build(1));
  StreamControl ctl = handle::control_handle(*h);
  ControlWatch first = control::subscribe(ctl);
  ControlWatch second = control::subscribe(ctl);
  EXPECT_FALSE(first.has_changed());
  rt.block_on([&]() -> asio::awaitable<void> {
    auto waiter = rt::spawn(co_await asio::this_coro::executor, control::changed(first));
    // Lets the spawned waiter run first; otherwise the check below would also pass for a task that
    // had not started.
    co_await rt::sleep(std::chrono::milliseconds(1));
    EXPECT_FALSE(waiter.is_finished());
    // Dropping a handle whose processor never started tears the control state down.
    h.reset();
    EXPECT_TRUE(co_await waiter.join());
  }());

  // A watch whose stream state is gone altogether: `changed` returns as well.
  std::optional<StreamControl> lone;
  {
    DriftStream other = handle::build(2);
    lone.emplace(handle::control_handle(other));
  }
  // The handle is already gone here, so dropping lone after subscribing leaves the watch with no
  // stream behind it.
  ControlWatch orphan = control::subscribe(*lone);
  lone.reset();
  // No expectation follows these two calls: block_on returning is the check, since a watch that
  // never completed would hang the test. The second watch was not being awaited when the teardown
  // happened and must still complete.
  rt.block_on(control::changed(std::move(orphan)));
  rt.block_on(control::changed(std::move(second)));
}

TEST(StreamControl, ConsumedStreamGivesAClosedHandle) {
  DriftStream h = handle::build(1);
  // Taking the packet sender consumes the stream, so a control handle made afterwards has none and
  // counts as closed.
  std::optional<ds::PacketSink> taken = h.take_packet_sender();
  taken.reset();
  StreamControl ctl = handle::control_handle(h);
  EXPECT_FALSE(ctl.packet_sender());
  // Forced to true so that the answer cannot come from the stream being unconnected. The socket
  // below is unbound, yet the result is Closed and not a "socket not bound" error, so the closed
  // check comes first.
  h.state()->lock()->connected = true;
  ds::DriftSocket sock = ds::socket::create();
  auto r = control::change_remote(ctl, sock, 3, kPeerB);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, control::ChangeStatus::Closed);
  EXPECT_FALSE(h.state()->lock()->remote_addr);
}

// Changes that claim ids in real socket tables (sockets bound on loopback, no traffic).
class ChangeOnSockets : public ::testing::Test {
 protected:
  ds::DriftSocket bound() {
    ds::DriftSocket s = ds::socket::create();
    // Port 0 lets the system pick a free port, so parallel runs do not collide. EXPECT is used
    // because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(ds::socket::bind(s, ds::SocketAddr::v4(127, 0, 0, 1, 0), rt_.executor()));
    return s;
  }
  static std::optional<ds::PacketSink> entry(const ds::DriftSocket& s, std::uint32_t id) {
    auto t = ds::socket::table_of(s);
    // The table is shared, so the lookup holds its lock and hands back a copy of the sink that
    // stays usable after the lock is released.
    std::lock_guard lk(t->mu);
    auto it = t->map.find(id);
    if (it == t->map.end()) return std::nullopt;
    return it->second;
  }
  // Comparing channels and not just ids matters, since another stream may hold the same id. The
  // handle must still have its packet sender, which is dereferenced here.
  static bool ours(const ds::DriftSocket& s, const DriftStream& h) {
    auto e = entry(s, h.local_id());
    return e && e->same_channel(*h.packet_sender());
  }

  // A fixture member, so it outlives the sockets that are local to the test bodies and bound to
  // its executor.
  rt::Runtime rt_{rt::RuntimeOptions{1}};
};

TEST_F(ChangeOnSockets, ClaimsTheIdOnTheTargetAndGivesItBackAtTheEnd) {
  ds::DriftSocket home = bound();
  ds::DriftSocket target = bound();
  DriftStream h = handle::build(11);
  ASSERT_TRUE(ds::socket::register_stream(h, home));
  connect_by_hand(h.state()->unlocked(), 7, kPeerA);
  StreamControl ctl = handle::control_handle(h);

  // To the socket it is registered on: nothing to claim.
  auto same = control::change_remote(ctl, home, 7, kPeerB);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, control::ChangeStatus::Changed);
  EXPECT_FALSE(same->confirmation);
  // The handle's own entry on home is not counted among the registrations, which list ids claimed
  // by path changes. A change back to home therefore adds nothing.
  EXPECT_TRUE(h.state()->lock()->registrations.empty());

  auto moved = control::change_remote(ctl, target, 8, kPeerA);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, control::ChangeStatus::Changed);
  EXPECT_TRUE(ours(target, h));
  EXPECT_TRUE(ours(home, h));  // packets still on the old path arrive
  {
    auto g = h.state()->lock();
    // One claim, for target. Id 11 now leads to this stream in both tables, while sending has
    // switched to the target's UDP socket.
    EXPECT_EQ(g->registrations.size(), 1u);
    EXPECT_EQ(g->udp_socket, ds::socket::udp_of(target));
    EXPECT_EQ(g->remote_id, 8u);
  }
  // connected is still true, but no command sender was ever installed, so abort ends the state
  // itself and releases the claim on target.
  abort(ctl);  // no processor: the control state ends here
  EXPECT_FALSE(entry(target, 11));
  EXPECT_TRUE(ours(home, h));  // the handle's own registration stays until it is released
}

TEST_F(ChangeOnSockets, RefusalsLeaveThePathAsItWas) {
  ds::DriftSocket home = bound();
  ds::DriftSocket target = bound();
  ds::DriftSocket unbound = ds::socket::create();
  DriftStream h = handle::build(11);
  ASSERT_TRUE(ds::socket::register_stream(h, home));
  connect_by_hand(h.state()->unlocked(), 7, kPeerA);
  StreamControl ctl = handle::control_handle(h);
  // Another live stream holds the id on the target socket.
  DriftStream holder = handle::build(11);
  ASSERT_TRUE(ds::socket::register_stream(holder, target));

  struct Case {
    const char* name;
    const ds::DriftSocket* target;
    ds::SocketAddr addr;
    IoKind kind;
    const char* text;
  };
  ds::SocketAddr port0 = kPeerB;
  port0.port = 0;
  // The port 0 case aims at the socket where id 11 is also taken, yet reports the port: the
  // address is checked before any claim is tried.
  const Case cases[] = {
      {"port 0", &target, port0, IoKind::InvalidInput, "remote port is 0"},
      {"unbound", &unbound, kPeerB, IoKind::Other, "socket not bound"},
      {"id taken", &target, kPeerB, IoKind::Other, "stream id taken on target socket"},
  };
  for (const Case& c : cases) {
    auto r = control::change_remote(ctl, *c.target, 9, c.addr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
    auto g = h.state()->lock();
    // Neither id 9 nor the new address may stick after a refusal, and no claim may remain in the
    // list.
    EXPECT_EQ(g->remote_id, 7u) << c.name;
    EXPECT_EQ(g->remote_addr, kPeerA) << c.name;
    EXPECT_TRUE(g->registrations.empty()) << c.name;
  }
  // A refused claim must not have overwritten the holder's entry, or its packets would go to the
  // wrong stream.
  EXPECT_TRUE(ours(target, holder));

  // Once the holder has ended, its id may be taken over.
  { std::optional<ds::PacketInbox> gone = holder.take_packet_receiver(); }
  // Taking the holder's receiver and dropping it at the closing brace ends its channel, so its
  // entry no longer blocks id 11 even though the holder object still exists.
  auto r = control::change_remote(ctl, target, 9, kPeerB);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, control::ChangeStatus::Changed);
  EXPECT_TRUE(ours(target, h));

  // A second change before the first is confirmed.
  h.state()->lock()->pending_path_change = PendingPathChange{1, std::nullopt};
  // The change above completed at once because nothing was in flight, so the pending entry was set
  // by hand. The refusal must keep the address from that change, kPeerB.
  auto twice = control::change_remote(ctl, home, 7, kPeerA);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "Remote already changing");
  EXPECT_EQ(h.state()->lock()->remote_addr, kPeerB);
}

TEST_F(ChangeOnSockets, MoveOfAStreamWithoutHookLeavesTheTargetAlone) {
  ds::DriftSocket home = bound();
  ds::DriftSocket target = bound();
  DriftStream h = handle::build(12);
  ASSERT_TRUE(ds::socket::register_stream(h, home));
  auto r = upgrade::move_to_socket(h, target, 3, kPeerB, ds::socket::udp_of(target));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stream registered on another socket");
  // An entry left behind after the refusal would route packets for id 12 on target to a stream
  // that never moved there.
  EXPECT_FALSE(entry(target, 12));
  EXPECT_FALSE(h.state()->lock()->connected);
}

TEST_F(ChangeOnSockets, MessageCarriesTheAcknowledgementFields) {
  ds::DriftSocket home = bound();
  ds::DriftSocket peer = bound();
  // Subscribed before anything is sent, so the datagram is waiting in the inbox when it is read.
  auto inbox = ds::socket::subscribe_datagrams(peer);
  ASSERT_TRUE(inbox);
  DriftStream h = handle::build(13);
  StreamControl ctl = handle::control_handle(h);
  EXPECT_FALSE(send_message(ctl));  // no peer yet
  // The remote address is the peer socket's real loopback address, so the datagram arrives there.
  // Being connected is still not enough: without a UDP socket of its own the stream cannot send.
  connect_by_hand(*h.state()->lock(), 77, *ds::socket::local_addr(peer));
  EXPECT_FALSE(send_message(ctl)) << "no socket";
  {
    auto g = h.state()->lock();
    g->udp_socket = ds::socket::udp_of(home);
    // Different values for the two counters, so that swapping them would show: next_seq goes out
    // as seq 5 and recv_next as ack 9.
    g->next_seq = 5;
    g->recv_next = 9;
  }
  EXPECT_TRUE(send_message(ctl));
  // The coroutine uses the lambda's captures, so the lambda object must live until it finishes;
  // block_on runs it to completion within this one statement.
  ds::Datagram d = rt_.block_on([&]() -> asio::awaitable<ds::Datagram> { co_return *co_await inbox->recv(); }());
  auto hdr = ds::header::PacketHeader::parse(d.bytes.bytes());
  ASSERT_TRUE(hdr);
  EXPECT_EQ(d.bytes.size(), 20u);
  EXPECT_EQ(hdr->flags, ds::header::MESSAGE);
  EXPECT_EQ(hdr->stream_id, 77u);
  EXPECT_EQ(hdr->seq, 5u);
  EXPECT_EQ(hdr->ack, 9u);
  // Sending also records the window it announced, so the stored value must equal the one on the
  // wire.
  EXPECT_EQ(h.state()->lock()->advertised_window, hdr->window);
}

}  // namespace
