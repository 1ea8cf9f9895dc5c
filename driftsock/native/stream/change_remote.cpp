#include "driftsock/native/stream/change_remote.hpp"

#include "driftsock/native/header.hpp"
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
  // too and the peer can still acknowledge them there, until it is heard on the new path.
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

void readdress_in_flight(StreamState& s) {
  if (!s.remote_addr) return;
  for (auto [seq, p] : s.sent_map) {
    p.destination.reset();
    if (p.datagram.size() < header::kHeaderLen || header::load_le32(&p.datagram.bytes()[4]) == s.remote_id) continue;
    // A copy: the send step may still be handing the old bytes to the socket.
    PacketBuf copy = p.datagram.clone();
    header::store_le32(&copy.bytes()[4], s.remote_id);
    PacketBuf old = std::exchange(p.datagram, std::move(copy));
    if (s.transmitting) s.sent_given_up.push_back(std::move(old));
  }
  for (std::size_t i = 0; i < s.send_queue.size(); ++i) {
    QueuedPacket& q = s.send_queue[i];
    q.dest = *s.remote_addr;
    if (q.datagram.size() >= header::kHeaderLen) header::store_le32(&q.datagram.bytes()[4], s.remote_id);
  }
}

void on_peer_heard(StreamState& s) {
  if (!s.pending_path_change || s.pending_path_change->peer_heard) return;
  s.pending_path_change->peer_heard = true;
  readdress_in_flight(s);
}

void confirm_if_reached(StreamState& s) {
  if (!s.pending_path_change || seq_diff(s.remote_acked, s.pending_path_change->seq) < 0) return;
  std::optional<PendingPathChange> done = std::exchange(s.pending_path_change, std::nullopt);
  if (done->confirm) done->confirm->send(Unit{});
}

}  // namespace driftsock::native::stream::change_remote
