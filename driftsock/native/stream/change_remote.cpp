#include "driftsock/native/stream/change_remote.hpp"

#include "driftsock/native/stream/mtu.hpp"

namespace driftsock::native::stream {

bool control_closed(const StreamState& s) { return s.control_watch && s.control_watch->borrow(); }

}  // namespace driftsock::native::stream

namespace driftsock::native::stream::change_remote {

std::expected<Check, IoError> check(const StreamState& s) {
  if (control_closed(s)) return Check::Closed;
  if (!s.connected) return std::unexpected(errors::other(errors::kNotYetConnected));
  if (s.pending_path_change) return std::unexpected(errors::other(errors::kRemoteChanging));
  return Check::Ok;
}

std::optional<Confirmation> apply(StreamState& s, std::shared_ptr<UdpSocket> udp, std::uint32_t remote_id,
                                  const SocketAddr& remote_addr) {
  // Packets in flight remember the path they went out on, so that their retransmissions take it
  // too and the peer can still acknowledge them there.
  if (s.remote_addr) {
    for (auto [seq, p] : s.sent_map) {
      if (!p.destination) p.destination = *s.remote_addr;
    }
  }
  s.remote_id = remote_id;
  s.remote_addr = remote_addr;
  std::shared_ptr<UdpSocket> old = std::exchange(s.udp_socket, std::move(udp));
  old.reset();
  mtu::reset(s);
  if (s.next_seq == s.remote_acked) return std::nullopt;
  auto [tx, rx] = rt::oneshot<Unit>();
  s.pending_path_change = PendingPathChange{s.next_seq, std::move(tx)};
  return std::move(rx);
}

void confirm_if_reached(StreamState& s) {
  if (!s.pending_path_change || seq_diff(s.remote_acked, s.pending_path_change->seq) < 0) return;
  std::optional<PendingPathChange> done = std::exchange(s.pending_path_change, std::nullopt);
  if (done->confirm) done->confirm->send(Unit{});
}

}  // namespace driftsock::native::stream::change_remote
