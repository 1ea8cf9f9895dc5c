/*
 * Lets tasks that do not own a stream steer and observe it through the shared state, under the
 * stream's lock. A path change claims the stream's id in the target socket's table while that lock
 * is free, then locks again, rechecks the stream and installs the new path together with its
 * registration. Completions, wakers and replaced hooks are moved out under the lock and used or
 * destroyed after it is released.
 */
#include "driftsock/native/stream/stream_control.hpp"

#include "driftsock/native/header.hpp"
#include "driftsock/native/socket.hpp"
#include "driftsock/native/stream/control.hpp"
#include "driftsock/native/stream/handle.hpp"
#include "driftsock/native/stream/wire.hpp"

namespace driftsock::native::stream {

bool send_message(const StreamControl& c) {
  auto g = c.state()->lock();
  StreamState& s = *g;
  if (control_closed(s) || !s.connected || !s.udp_socket || !s.remote_addr) return false;
  // Building and sending share one hold of the lock, so what the header takes from the state
  // cannot change in between.
  wire::send_raw(s, header::build_message(s));
  return true;
}

void abort(const StreamControl& c) {
  // These outlive the locked block below, so what is moved into them is completed, called or
  // destroyed without the stream lock.
  Ring<WriteWaiter> waiters;
  std::optional<Waker> writer;
  std::optional<UnboundedTx<StreamCommand>> commands;
  FirewallHook hook;
  std::optional<DriftSocket> hook_socket;
  {
    auto g = c.state()->lock();
    StreamState& s = *g;
    if (control_closed(s)) return;
    // Set before the Kick and under the same lock, so a processor that wakes at once already finds
    // the stream aborted.
    s.aborted = true;
    if (s.connected && s.command_sender && !s.command_sender->is_closed()) {
      // The processor sends the DESTROY and ends the stream.
      s.command_sender->send(StreamCommand::Kick);
      return;
    }
    s.connected = false;
    commands = std::exchange(s.command_sender, std::nullopt);
    // A listening stream that was aborted must not come back to life through its first packet.
    hook = std::exchange(s.firewall_hook, nullptr);
    hook_socket = std::exchange(s.firewall_socket, std::nullopt);
    control::teardown(s);
    waiters = std::exchange(s.write_waiters, {});
    writer = std::exchange(s.writer_waker, std::nullopt);
  }
  commands.reset();
  for (WriteWaiter& w : waiters) {
    if (w.done) w.done->send(WriteResult(std::unexpected(DriftError::stream_closed())));
  }
  // The mutex is not recursive: a writer that resumes inside this call can lock the stream only
  // because the guard is gone.
  if (writer) (*writer)();
}

void set_path_hook(const StreamControl& c, std::optional<PathHook> hook) {
  std::shared_ptr<PathHook> old;
  {
    auto g = c.state()->lock();
    old = std::exchange(g->path_hook, hook ? std::make_shared<PathHook>(std::move(*hook)) : nullptr);
  }
  // `old` goes here, outside the stream's lock.
}

StreamStats stats(const StreamControl& c) {
  auto g = c.state()->lock();
  const StreamState& s = *g;
  // Rounds up so that 0 keeps meaning "no sample": 300 us gives 1 ms, 1500 us gives 2 and 2000 us
  // stays 2.
  const std::uint32_t rtt_ms = s.srtt_us / 1000 + (s.srtt_us % 1000 != 0 ? 1 : 0);
  return StreamStats{rtt_ms, s.rto_ms, s.cwnd, s.in_flight(), s.delivered_bytes, s.connected, s.srtt_us};
}

}  // namespace driftsock::native::stream

namespace driftsock::native::stream::handle {

StreamControl control_handle(const DriftStream& h) {
  WeakPacketSink weak;
  if (h.packet_sender()) {
    weak = h.packet_sender()->downgrade();
  } else {
    // A consumed stream: a reference to a channel that is already closed.
    auto [tx, rx] = rt::bounded_channel<PacketMsg>(1);
    // Both channel ends die with this block, so `packet_sender()` later yields nothing and a path
    // change reports Closed.
    weak = tx.downgrade();
  }
  return StreamControl(h.state(), std::move(weak), h.local_id());
}

}  // namespace driftsock::native::stream::handle

namespace driftsock::native::stream::control {

std::expected<ChangeOutcome, IoError> change_remote(const StreamControl& c, const DriftSocket& target,
                                                    std::uint32_t remote_id, const SocketAddr& remote_addr) {
  if (remote_addr.port == 0) return std::unexpected(IoError(IoKind::InvalidInput, std::string(errors::kRemotePortZero)));
  // The strong sink is held until the function returns, so the packet channel keeps a sender while
  // the id is being claimed.
  std::optional<PacketSink> sink = c.packet_sender();
  if (!sink) return ChangeOutcome{};
  {
    auto g = c.state()->lock();
    // An early refusal that spares the target's table a useless claim; the check after the claim
    // is the one that decides.
    auto checked = change_remote::check(*g);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (*checked == change_remote::Check::Closed) return ChangeOutcome{};
  }
  std::shared_ptr<UdpSocket> udp = socket::udp_of(target);
  if (!udp) return std::unexpected(errors::socket_not_bound());
  // The table is claimed with the stream lock released: the two locks are never held together.
  auto claimed = socket::claim_stream_id(target, c.local_id(), *sink);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  std::optional<SocketRegistration> reg = std::move(*claimed);

  ChangeOutcome out;
  {
    auto g = c.state()->lock();
    // Another task may have changed or ended the stream meanwhile.
    auto checked = change_remote::check(*g);
    if (!checked || *checked == change_remote::Check::Closed) {
      // Dropping the claim may go back to the socket's table, so the stream lock is released first
      // to keep the two locks apart.
      g.unlock();
      reg.reset();
      if (!checked) return std::unexpected(std::move(checked.error()));
      return ChangeOutcome{};
    }
    out.confirmation = change_remote::apply(*g, std::move(udp), remote_id, remote_addr);
    if (reg) g->registrations.push_back(std::move(*reg));
  }
  out.status = ChangeStatus::Changed;
  return out;
}

std::expected<ChangeOutcome, IoError> return_to_path(const StreamControl& c, const DriftSocket& target,
                                                     std::uint32_t remote_id, const SocketAddr& remote_addr) {
  if (remote_addr.port == 0) return std::unexpected(IoError(IoKind::InvalidInput, std::string(errors::kRemotePortZero)));
  std::optional<PacketSink> sink = c.packet_sender();
  if (!sink) return ChangeOutcome{};
  std::shared_ptr<UdpSocket> udp = socket::udp_of(target);
  if (!udp) return std::unexpected(errors::socket_not_bound());
  // The pending change is still untouched here, so a failed claim leaves it waiting for its
  // confirmation.
  auto claimed = socket::claim_stream_id(target, c.local_id(), *sink);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  std::optional<SocketRegistration> reg = std::move(*claimed);

  ChangeOutcome out;
  std::optional<PendingPathChange> given_up;
  {
    auto g = c.state()->lock();
    StreamState& s = *g;
    // Taken out before the check, which would otherwise refuse with "Remote already changing". The
    // old record is destroyed after the lock is released, and its confirmation is never sent.
    given_up = std::exchange(s.pending_path_change, std::nullopt);
    auto checked = change_remote::check(s);
    if (!checked || *checked == change_remote::Check::Closed) {
      g.unlock();
      reg.reset();
      if (!checked) return std::unexpected(std::move(checked.error()));
      return ChangeOutcome{};
    }
    // Must precede the readdressing, which gets only the state and so needs the new path and
    // remote id stored there.
    out.confirmation = change_remote::apply(s, std::move(udp), remote_id, remote_addr);
    // Whatever went out since the move carries the other path's id: it goes again, readdressed.
    change_remote::readdress_in_flight(s);
    if (reg) g->registrations.push_back(std::move(*reg));
  }
  out.status = ChangeStatus::Changed;
  return out;
}

PeerActivity wait_for_peer(const StreamControl& c) {
  auto [tx, rx] = rt::oneshot<Unit>();
  // On an ended stream the sender lands here and is destroyed on return, so the receiver fails
  // instead of waiting for a packet that cannot come.
  std::optional<OneshotTx<Unit>> dropped;
  {
    auto g = c.state()->lock();
    if (control_closed(*g)) {
      dropped.emplace(std::move(tx));
    } else {
      g->peer_waiters.push_back(std::move(tx));
    }
  }
  return std::move(rx);
}

ControlWatch subscribe(const StreamControl& c) {
  {
    auto g = c.state()->lock();
    if (g->control_watch) return g->control_watch->subscribe();
  }
  // A state made without a watch has no control state to end: its receiver reports at once.
  auto [tx, rx] = rt::watch_channel<bool>(true);
  return std::move(rx);
}

asio::awaitable<std::expected<void, IoError>> changed(ControlWatch rx) {
  auto seen = co_await rx.changed();
  // Only cancellation is an error. A watch whose sender is gone counts as completion, just like a
  // changed value, since both mean the control state is over.
  if (!seen && seen.error() == rt::Error::Cancelled) co_return std::unexpected(errors::aborted());
  co_return std::expected<void, IoError>{};
}

}  // namespace driftsock::native::stream::control
