#include "driftsock/native/stream/intake.hpp"

#include <algorithm>

#include "driftsock/native/header.hpp"
#include "driftsock/native/stream/change_remote.hpp"
#include "driftsock/native/stream/diag.hpp"
#include "driftsock/native/stream/outgoing.hpp"
#include "driftsock/native/stream/recv_window.hpp"
#include "driftsock/native/socket_handle.hpp"

namespace driftsock::native::stream::intake {

namespace {

constexpr const char* kTarget = "driftsock::native::stream::incoming::packet";
constexpr std::uint8_t kDataOrEnd = header::DATA | header::END;

// The first packet of a listening stream decides, through the firewall hook, who the peer is.
// Returns false when the packet is dropped or the stream ends (`r.next` says which).
bool check_first_packet(IntakeContext& ctx, const header::PacketHeader& h, const SocketAddr& from, IntakeResult& r) {
  // A DESTROY, a bare ACK or a bare SACK proves nothing about the sender: the hook stays armed.
  if ((h.flags & header::DESTROY) != 0 || (h.flags & ~header::SACK) == 0) {
    DIAG_DEBUG(kTarget, "firewall hook: dropping implausible first packet (hook left armed)", diag::f("addr", from),
               diag::f("flags", static_cast<unsigned>(h.flags)));
    return false;
  }
  FirewallHook hook;
  std::optional<DriftSocket> socket;
  std::shared_ptr<const SenderFilter> filter = ctx.state->lock()->sender_filter;
  if (filter && !(*filter)(from)) {
    DIAG_DEBUG(kTarget, "firewall hook: dropping first packet from an unexpected source (hook left armed)",
               diag::f("addr", from));
    return false;
  }
  {
    auto g = ctx.state->lock();
    hook = std::exchange(g->firewall_hook, nullptr);
    g->sender_filter.reset();
    socket = std::exchange(g->firewall_socket, std::nullopt);
    g->hook_deciding = hook && socket;
  }
  // Registered but never connected, or the hook has been used: nobody may decide.
  if (!hook || !socket) return false;
  // The hook may hand the stream to its owner at once (to a task on another thread), so a write
  // can come before the stream is connected below: it queues meanwhile.
  const bool accepted = hook(std::move(*socket), from.port, from.ip);
  hook = nullptr;
  if (!accepted) {
    ctx.state->lock()->hook_deciding = false;
    DIAG_DEBUG(kTarget, "firewall hook: rejected", diag::f("addr", from));
    r.next = IntakeResult::Next::End;
    return false;
  }
  auto g = ctx.state->lock();
  g->hook_deciding = false;
  g->remote_addr = from;
  g->mtu_max = 1500;
  g->connected = true;
  // Data written while the stream waited goes to the peer now.
  outgoing::readdress_queued(g->send_queue, SocketAddr::unspecified_v4(), from);
  if (g->command_sender) g->command_sender->send(StreamCommand::Kick);
  DIAG_DEBUG(kTarget, "firewall hook: accepted", diag::f("addr", from));
  return true;
}

void parse_ranges(std::span<const std::uint8_t> d, std::vector<incoming::SackRange>& out) {
  out.clear();
  header::SackBlock block(d);
  for (std::size_t i = 0; i < block.size(); ++i) {
    header::SackRange r = block[i];
    out.push_back({r.start, r.end});
  }
}

void log_endwait(IntakeContext& ctx, const StreamState& s, const header::PacketHeader& h, std::uint32_t acked_before,
                 const SocketAddr& from, Instant now) {
  if (ctx.endwait_logged && now - *ctx.endwait_logged < std::chrono::seconds(1)) return;
  ctx.endwait_logged = now;
  DIAG_DEBUG("drift::endwait", "packet while our END pending", diag::f("local_id", ctx.local_id), diag::f("ack", h.ack),
             diag::f("remote_acked_before", acked_before), diag::f("remote_acked_after", s.remote_acked),
             diag::f("outgoing", s.sent_map.size()), diag::f("flags", static_cast<unsigned>(h.flags)),
             diag::f("addr", from));
}

}  // namespace

bool in_order_room(const StreamState& s, std::uint64_t n, std::uint64_t held) noexcept {
  const std::uint64_t limit = 2 * std::uint64_t{std::max(s.recv_window_cap, s.recv_window)} + kInOrderSlack;
  return s.unread_bytes + s.reorder_bytes + n <= limit && s.unread_held + held <= limit;
}

std::uint32_t reorder_limit(const StreamState& s) noexcept {
  return std::max(s.recv_window / kReorderSlot, kReorderMin);
}

void hand_over(IntakeContext& ctx, Instant now) {
  if (!ctx.owed_data.empty()) {
    // The whole batch goes to the reader at once: one wake-up, one hold of the channel's lock.
    auto g = ctx.state->lock();
    StreamState& s = *g;
    if (!s.data_sender || !s.data_sender->send_all(ctx.owed_data.begin(), ctx.owed_data.end())) {
      // A reader that is gone frees the bytes at once, so that the window keeps opening.
      std::uint64_t unread = 0, unread_held = 0;
      for (const Delivery& item : ctx.owed_data) {
        unread += item.size();
        unread_held += item.held();
      }
      if (s.data_sender && unread > 0) {
        recv_window::on_taken(s, unread_held);
        (void)recv_window::on_read(s, unread, now);
      }
    }
    g.unlock();
    ctx.owed_data.clear();
  }
  for (OneshotTx<WriteResult>& done : ctx.owed_writes) done.send(WriteResult{});
  ctx.owed_writes.clear();
  if (ctx.owed_writer) (*std::exchange(ctx.owed_writer, std::nullopt))();
}

IntakeResult on_packet(IntakeContext& ctx, PacketMsg& msg, Instant now) {
  // Declared first: it takes the stream lock itself when the packet is done.
  diag::PacketClock clock(ctx.state, msg.received, ctx.backlog, now);
  IntakeResult r;
  std::optional<header::PacketHeader> parsed = header::PacketHeader::parse(msg.bytes.bytes());
  if (!parsed) return r;
  header::PacketHeader h = *parsed;
  const SocketAddr from = msg.from;

  // A packet from the current peer of a connected stream, the steady case, is handled under one
  // hold of the stream lock; it is let go only where a hook decides or the reader is served.
  auto g = ctx.state->lock();

  // Who sent it: the peer, a new path the relay upgrade may want to hear about, or, while the
  // stream still listens, a candidate for the firewall hook.
  bool connected = g->connected;
  bool from_peer = g->remote_addr && *g->remote_addr == from;
  if (!connected || !from_peer) {
    std::shared_ptr<PathHook> path_hook;
    if (connected) path_hook = g->path_hook;
    g.unlock();
    if (!connected) {
      if (!check_first_packet(ctx, h, from, r)) return r;
      from_peer = true;
      g.lock();
    } else {
      // Stream ids and sequence numbers are easy to learn or guess: a packet from anyone but the
      // current peer touches nothing in the stream unless the path hook vouches for its source (a
      // relay the stream has just left, or the peer's new address on its way in).
      if (!path_hook) return r;
      if (!(*path_hook)(from)) {
        DIAG_DEBUG("driftsock::native::stream::path", "path hook: dropping a packet from a foreign source",
                   diag::f("addr", from));
        return r;
      }
      g.lock();
      if (!g->connected) return r;
      from_peer = g->remote_addr && *g->remote_addr == from;
    }
  }

  DIAG_TRACE(kTarget, "process_incoming: received packet", diag::f("flags", static_cast<unsigned>(h.flags)),
             diag::f("seq", h.seq), diag::f("ack", h.ack), diag::f("data_offset", static_cast<unsigned>(h.data_offset)));

  StreamState& s = *g;
  if (h.flags & header::WINDOW_PROBE) {
    diag::zr_tick(s, now);
    r.ack = true;
    return r;
  }

  if (h.flags & header::SACK) {
    parse_ranges(msg.bytes.bytes(), ctx.ranges);
  } else {
    ctx.ranges.clear();
  }

  // Acknowledgements and the timers they move.
  ProcessorTimers& timers = *ctx.timers;
  std::optional<Waker> writer;
  bool more_to_send;
  {
    const std::uint32_t acked_before = s.remote_acked;
    const bool end_pending = s.end_seq && !s.end_acked;
    bool end_acked_now = false;
    s.diag.rx += 1;
    s.last_receive = now;
    s.remote_window = h.window;
    bool probe_done = false;
    if (h.window != 0 && s.window_probe_pending) {
      s.window_probe_pending = false;
      probe_done = true;
    }
    if (!ctx.ranges.empty() || h.ack != 0 || s.remote_acked >= 0x80000001u) {
      incoming::AckOutcome acked = incoming::on_packet(s, h.ack, ctx.ranges, now);
      const bool moved = s.remote_acked != acked_before;
      const Duration rto = std::chrono::milliseconds(s.rto_ms);
      if (s.sent_map.empty()) {
        timers.disarm(Timer::Rto, now);
      } else if (moved || acked.progress) {
        timers.arm(Timer::Rto, now + rto);
      }
      if (s.sent_map.empty() && s.remote_window == 0 && !s.send_queue.empty() && moved && !s.window_probe_pending) {
        s.window_probe_pending = true;
        timers.arm(Timer::WindowProbe, now + rto);
      } else if (probe_done) {
        timers.disarm(Timer::WindowProbe, now);
      }
      if (acked.loss_timer) timers.arm(Timer::Loss, now + *acked.loss_timer);
      if (s.end_seq && !s.end_acked && seq_diff(s.remote_acked, *s.end_seq) >= 1) {
        s.end_acked = true;
        end_acked_now = true;
      }
      for (OneshotTx<WriteResult>& done : acked.completed) ctx.owed_writes.push_back(std::move(done));
    } else if (probe_done) {
      timers.disarm(Timer::WindowProbe, now);
    }
    writer = incoming::write_room(s);
    more_to_send = !s.send_queue.empty() || s.lost_count != 0;
    diag::acked(s, more_to_send);
    if (from_peer) change_remote::on_peer_heard(s);
    change_remote::confirm_if_reached(s);
    if (end_pending) log_endwait(ctx, s, h, acked_before, from, now);
    if (end_acked_now && (h.flags & kDataOrEnd) == 0 && !s.remote_ended) r.ack = true;
  }
  // Only a writer that has run since it was woken parks again: the one woken before is let go
  // once the lock is.
  std::optional<Waker> earlier_writer;
  if (writer) {
    earlier_writer = std::exchange(ctx.owed_writer, std::nullopt);
    ctx.owed_writer = std::move(writer);
  }

  // Data, in order.
  if (h.flags & kDataOrEnd) {
    const std::size_t offset = header::kHeaderLen + h.data_offset;
    const std::size_t len = msg.bytes.size() > offset ? msg.bytes.size() - offset : 0;
    std::vector<Delivery>& ready = ctx.ready;
    ready.clear();
    std::uint64_t ready_bytes = 0;
    const std::int32_t d = seq_diff(h.seq, s.recv_next);
    if (len > 0 && (h.flags & header::DATA) && s.app_dropped && d >= 0) {
      // Nobody will read it: the peer learns at once that the stream is gone.
      r.destroy = build_destroy(s);
      r.next = IntakeResult::Next::End;
      g.unlock();
      if (earlier_writer) (*earlier_writer)();
      return r;
    }
    bool taken = false;
    if (d > 0) {
      const std::uint32_t limit = reorder_limit(s);
      if (static_cast<std::uint32_t>(d) <= limit && s.reorder_buffer.size() < limit &&
          recv_window::accept_out_of_order(s, len) && !s.reorder_buffer.contains(h.seq)) {
        s.reorder_bytes += len;
        recv_window::charge(s, len);
        s.arrival_counter += 1;
        s.reorder_buffer.try_emplace(h.seq, HeldPacket{std::move(msg.bytes), static_cast<std::uint32_t>(offset),
                                                       s.arrival_counter, static_cast<std::uint8_t>(h.flags & kDataOrEnd)});
        taken = true;
      }
    } else if (d == 0 && in_order_room(s, len, len > 0 ? msg.bytes.capacity() : 0)) {
      taken = true;
      const bool end = (h.flags & header::END) != 0;
      if ((h.flags & header::DATA) && len > 0) ready.push_back(Delivery{std::move(msg.bytes), static_cast<std::uint32_t>(offset), false});
      if (end) ready.push_back(Delivery::end_marker());
      s.recv_next = h.seq + 1;
      while (!s.reorder_buffer.empty()) {
        std::optional<HeldPacket> held = s.reorder_buffer.take(s.recv_next);
        if (!held) break;
        const std::size_t n = held->payload_len();
        s.reorder_bytes -= std::min<std::uint64_t>(s.reorder_bytes, n);
        recv_window::release(s, n);
        if ((held->kind & header::DATA) && n > 0) ready.push_back(Delivery{std::move(held->datagram), held->payload_offset, false});
        if (held->kind & header::END) ready.push_back(Delivery::end_marker());
        s.recv_next += 1;
      }
    }
    bool ended = false;
    for (const Delivery& item : ready) {
      if (item.end) {
        ended = true;
      } else {
        ready_bytes += item.size();
        s.unread_held += item.held();
      }
    }
    if (ready_bytes > 0) {
      s.unread_bytes += ready_bytes;
      recv_window::charge(s, ready_bytes);
    }
    if (taken && len > 0) recv_window::on_data(s, len, now);
    if (ended) s.remote_ended = true;
    r.ack = true;
    if (ready_bytes > 0) {
      s.delivered_bytes += ready_bytes;
      s.last_delivery = now;
    }
    diag::after_data(s, taken && len > 0 ? len : 0, now);
    for (Delivery& item : ready) ctx.owed_data.push_back(std::move(item));
    ready.clear();
  }

  // Peer activity and the peer's DESTROY.
  std::vector<OneshotTx<Unit>> waiters;
  bool destroyed = false;
  if ((h.flags & (header::DATA | header::MESSAGE | header::DESTROY)) != 0) {
    // Only the current peer's own address proves the path.
    if (from_peer && (h.flags & (header::DATA | header::MESSAGE)) && !s.peer_waiters.empty()) {
      waiters = std::exchange(s.peer_waiters, {});
    }
    if (h.flags & header::DESTROY) {
      g.unlock();
      // The data that came before the DESTROY reaches the reader before the end does.
      hand_over(ctx, now);
      g.lock();
      destroyed = true;
      s.connected = false;
      if (s.data_sender) s.data_sender->send(Delivery::end_marker());
      if (auto signal = std::exchange(s.end_signal, std::nullopt)) signal->send(Unit{});
    }
  }

  if (destroyed) {
    r.next = IntakeResult::Next::End;
  } else if (more_to_send) {
    r.next = IntakeResult::Next::Kick;
  } else if (ctx.closing) {
    const bool idle = s.send_queue.empty() && s.lost_count == 0 && (s.sent_map.empty() || s.destroy_sent);
    if (idle) r.next = IntakeResult::Next::End;
  }
  g.unlock();
  if (earlier_writer) (*earlier_writer)();
  for (OneshotTx<Unit>& w : waiters) w.send(Unit{});
  return r;
}

}  // namespace driftsock::native::stream::intake
