/*
 * Leaves a short-lived responder in place of a finished stream. The guard's close procedure copies
 * what it needs from the stream state under the stream lock, then, under the table lock, swaps the
 * stream's packet sink for a new channel and spawns the task that reads it. The two locks are
 * taken one after the other, not nested. From then on the task alone owns the record, so its rules
 * run without a lock; replies and repeats share one send time, so each holds back the other.
 */
#include "driftsock/native/stream/linger.hpp"

#include <algorithm>
#include <atomic>

#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "diag/diag.hpp"
#include "driftsock/native/header.hpp"
#include "driftsock/native/stream/transmit.hpp"
#include "driftsock/native/udp.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace driftsock::native::stream::linger {

namespace {

constexpr const char* kTarget = "driftsock::native::stream::processor_task::linger";
// Late packets for a tombstone beyond this many waiting are dropped; the peer retries anyway.
constexpr std::size_t kTombstoneInbox = 64;

void refuse(std::uint32_t local_id, std::string_view reason) {
  DIAG_DEBUG(kTarget, "tombstone refused", diag::f("local_id", local_id), diag::f("reason", reason));
}

std::int64_t whole_ms(Duration d) noexcept { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// An RTO of 300 ms gives 4.2 s and is raised to 20 s, 2 s gives 28 s, and 5 s gives 70 s and is
// cut to 60 s. An RTO above 60 s returns before the multiplication, which therefore cannot
// overflow.
Duration duration(Duration rto) noexcept {
  constexpr Duration kMin = std::chrono::seconds(20);
  constexpr Duration kMax = std::chrono::seconds(60);
  if (rto.count() <= 0) return kMin;
  // 14 x RTO; a product that does not fit counts as the largest duration.
  if (rto > kMax) return kMax;
  return std::clamp(rto * 14, kMin, kMax);
}

// Counts from the last packet sent, whether reply or repeat, or from the start when there was
// none. With an RTO of 300 ms the one-second floor decides.
Instant Tombstone::repeat_at() const noexcept {
  return last_send.value_or(start) + std::max<Duration>(rto, std::chrono::seconds(1));
}

// Both kinds carry the sequence number frozen at close; only a DESTROY announces a zero window.
PacketBuf Tombstone::build(Reply kind, std::uint32_t ack_value) const {
  header::PacketHeader h;
  h.flags = kind == Reply::Ack ? 0 : header::DESTROY;
  h.stream_id = remote_id;
  h.window = kind == Reply::Ack ? header::kPlaceholderWindow : 0;
  h.seq = seq;
  h.ack = ack_value;
  return header::build_bare(h);
}

// Call only while repeats are left: the counter is an unsigned byte and would wrap from 0 to 255.
PacketBuf Tombstone::take_repeat(Instant now) {
  repeats_left -= 1;
  last_send = now;
  DIAG_DEBUG(kTarget, "tombstone DESTROY repeat", diag::f("local_id", local_id), diag::f("left", unsigned{repeats_left}));
  return build(Reply::Destroy, ack);
}

std::optional<PacketBuf> Tombstone::reply_to(std::span<const std::uint8_t> d, const SocketAddr& from, Instant now) {
  std::optional<header::PacketHeader> h = header::PacketHeader::parse(d);
  if (!h || !(from == remote_addr)) return std::nullopt;
  if ((h->flags & (header::DATA | header::END)) == 0 || (h->flags & header::DESTROY) != 0) return std::nullopt;
  // An ACK needs both directions finished: our END acknowledged, and the peer's END either
  // delivered before the close or being this very packet, next in order. An END further ahead
  // means data before it never arrived, so the answer is a DESTROY.
  const bool ack_it = end_acked && (peer_ended || ((h->flags & header::END) != 0 && h->seq == ack));
  // The first late packet is answered at once unless a repeat has already gone out within the RTO.
  if (last_send && now - *last_send < rto) return std::nullopt;
  last_send = now;
  replies += 1;
  DIAG_DEBUG(kTarget, "tombstone reply", diag::f("local_id", local_id), diag::f("remote_addr", remote_addr),
             diag::f("flags", static_cast<unsigned>(h->flags)), diag::f("reply", ack_it ? "ack" : "destroy"),
             diag::f("sent", replies));
  if (!ack_it) return build(Reply::Destroy, ack);
  const std::uint32_t next = h->seq + 1;
  // The acknowledgement never falls behind the value at close. With ack 100, late DATA 97 is
  // answered with 100, while the END numbered 100 is answered with 101.
  return build(Reply::Ack, seq_after(next, ack) ? next : ack);
}

LingerGuard::LingerGuard(std::shared_ptr<StreamTable> table, PacketSink sender, std::uint32_t local_id,
                         SharedState state, std::weak_ptr<UdpSocket> udp)
    : table_(std::move(table)),
      sender_(std::move(sender)),
      local_id_(local_id),
      state_(std::move(state)),
      udp_(std::move(udp)) {}

LingerGuard& LingerGuard::operator=(LingerGuard&& o) noexcept {
  if (this != &o) {
    // The stream held so far goes through its own close before its shares are overwritten.
    // Self-assignment must skip this, or it would close the stream it is meant to keep.
    close();
    table_ = std::move(o.table_);
    sender_ = std::move(o.sender_);
    local_id_ = o.local_id_;
    state_ = std::move(o.state_);
    udp_ = std::move(o.udp_);
  }
  return *this;
}

void LingerGuard::close() noexcept {
  // An empty state marks a guard that was default-built, moved from or already closed.
  if (!state_) return;
  // Every share goes, whatever happens below.
  std::shared_ptr<StreamTable> table = std::move(table_);
  // Moving an optional leaves it engaged, so the exchange is what really empties the member.
  std::optional<PacketSink> sender = std::exchange(sender_, std::nullopt);
  SharedState state = std::move(state_);
  std::shared_ptr<UdpSocket> udp = udp_.lock();
  udp_.reset();

  Tombstone t;
  t.local_id = local_id_;
  // Without a tombstone the stream's own entry is dead weight: nobody takes its packets any
  // more, and a stream turned into a byte-stream adapter no longer removes it on release.
  auto refuse_and_leave = [&](std::string_view reason) {
    refuse(local_id_, reason);
    if (!table || !sender) return;
    // Declared before the lock guard, so the removed sink is destroyed after the table mutex is
    // released.
    std::optional<PacketSink> removed;
    std::lock_guard lk(table->mu);
    auto it = table->map.find(local_id_);
    if (it != table->map.end() && it->second.same_channel(*sender)) {
      removed.emplace(std::move(it->second));
      table->map.erase(it);
    }
  };
  // Only noted under the stream lock and acted on after it, because refusing takes the table lock.
  const char* refusal = nullptr;
  {
    auto g = state->lock();
    const StreamState& s = *g;
    if (!s.remote_addr) {
      refusal = "no_remote_addr";
    } else if (!udp || !s.udp_socket) {
      refusal = "no_udp";
    } else if (s.udp_socket != udp) {
      refusal = "socket_changed";
    } else {
      t.rto = std::chrono::milliseconds(s.rto_ms);
      t.remote_addr = *s.remote_addr;
      t.remote_id = s.remote_id;
      t.seq = s.next_seq;
      t.ack = s.recv_next;
      t.end_acked = s.end_acked;
      t.peer_ended = s.remote_ended;
      // Repeats only follow a DESTROY that has already been sent.
      t.repeats_left = s.destroy_sent ? 2 : 0;
    }
  }
  if (refusal) return refuse_and_leave(refusal);
  state.reset();
  t.clock = rt::clock_of(udp->executor());
  t.start = t.clock.now();
  const Duration lifetime = duration(t.rto);
  t.deadline = t.start + lifetime;
  t.socket = udp;

  asio::any_io_executor ex = udp->executor();
  // A stopped io_context would never run the task, and its table entry would then stay behind.
  if (!table || !sender || rt::detail::io_context_of(ex).stopped()) return refuse_and_leave("no_runtime");

  auto [tx, rx] = rt::bounded_channel<PacketMsg>(kTombstoneInbox);
  std::optional<PacketSink> displaced;
  {
    std::lock_guard lk(table->mu);
    auto it = table->map.find(local_id_);
    // The id may be gone or belong to another stream by now; only an entry that still leads to
    // this stream's channel is replaced.
    if (it != table->map.end() && it->second.same_channel(*sender)) {
      displaced.emplace(std::move(it->second));
      it->second = tx;
    }
  }
  if (!displaced) return refuse(local_id_, "not_ours");
  displaced.reset();
  DIAG_DEBUG(kTarget, "tombstone set", diag::f("local_id", local_id_), diag::f("remote_addr", t.remote_addr),
             diag::f("kind", t.kind()), diag::f("until_ms", whole_ms(lifetime)));
  // The registration and the task get weak senders. Once the local one goes at return, the table's
  // copy keeps the channel open, so removing the entry ends the task.
  SocketRegistration entry(table, tx.downgrade(), local_id_);
  rt::spawn(ex, run(std::move(t), std::move(entry), std::move(rx), tx.downgrade())).detach();
}

asio::awaitable<void> run(Tombstone t, SocketRegistration entry, PacketInbox packets, WeakPacketSink bell) {
  // The task waits on its packet channel alone; its alarm drops an empty message into that
  // channel (through a weak sender, so the channel still closes with the socket's table).
  rt::Timer alarm(co_await asio::this_coro::executor, t.clock);
  // Each pass starts again from the clock, so it does not matter what woke the task. The deadline
  // is tested first, so no repeat goes out once it has passed.
  for (;;) {
    const Instant now = t.clock.now();
    if (now >= t.deadline) break;
    if (t.repeats_left > 0 && now >= t.repeat_at()) {
      // Locked only around a send, so a lingering stream does not keep the socket alive while it
      // waits.
      std::shared_ptr<UdpSocket> udp = t.socket.lock();
      if (!udp) break;
      transmit::send_or_detach(udp, t.take_repeat(now), t.remote_addr, "tomb");
      continue;
    }
    Instant wake = t.deadline;
    if (t.repeats_left > 0) wake = std::min(wake, t.repeat_at());
    alarm.expires_at(wake);
    alarm.async_wait([bell](std::error_code ec) {
      if (ec) return;
      // A full channel may refuse the empty message without harm, since the packets waiting there
      // wake the task anyway. An alarm that fires just before it is cancelled costs one extra
      // pass.
      if (std::optional<PacketSink> s = bell.upgrade()) (void)s->try_send(PacketMsg{});
    });
    auto m = co_await packets.recv();
    alarm.cancel();
    if (!m) break;                  // the socket dropped its table (or the task was aborted)
    if (m->bytes.empty()) continue;  // the alarm
    std::shared_ptr<UdpSocket> udp = t.socket.lock();
    if (!udp) break;
    if (std::optional<PacketBuf> reply = t.reply_to(m->bytes.bytes(), m->from, t.clock.now()))
      transmit::send_or_detach(udp, std::move(*reply), t.remote_addr, "tomb");
  }
  // `entry` leaves the table now, unless another stream has taken the id meanwhile.
  entry.release();
}

}  // namespace driftsock::native::stream::linger
