/*
 * Rebinds a stream that still holds its firewall hook to another socket. The stream id is claimed
 * in the target first, so a refused claim leaves the stream untouched; then the peer's id, address
 * and UDP socket are swapped in under one hold of the state lock, and the stream is kicked.
 */
#include "driftsock/native/stream/upgrade.hpp"

#include "diag/diag.hpp"
#include "driftsock/native/socket.hpp"
#include "driftsock/native/stream/handle.hpp"

namespace driftsock::native::stream::upgrade {

std::expected<void, IoError> move_to_socket(DriftStream& h, const DriftSocket& target, std::uint32_t remote_id,
                                            const SocketAddr& remote_addr, std::shared_ptr<UdpSocket> udp) {
  if (!h.packet_sender()) return std::unexpected(errors::other(errors::kAlreadyConsumed));
  auto claimed = socket::claim_stream_id(target, h.local_id(), *h.packet_sender());
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  std::optional<SocketRegistration> reg = std::move(*claimed);

  FirewallHook hook;
  std::optional<DriftSocket> hook_socket;
  {
    auto g = h.state()->lock();
    if (!g->firewall_hook) {
      g.unlock();
      // The claim is given up after the unlock, so its cleanup runs without the state lock held.
      reg.reset();
      return std::unexpected(errors::other(errors::kRegisteredElsewhere));
    }
    hook = std::move(g->firewall_hook);
    // Cleared explicitly, since a move alone need not leave the hook empty and the check above
    // relies on that to refuse a second move.
    g->firewall_hook = nullptr;
    hook_socket = std::move(g->firewall_socket);
    g->firewall_socket.reset();

    g->remote_id = remote_id;
    g->remote_addr = remote_addr;
    g->mtu_max = 1500;
    g->udp_socket = std::move(udp);
    g->connected = true;
    // Only queued packets still addressed to the unspecified IPv4 address get the peer's; the
    // others keep their destination.
    g->send_queue.for_each([&](QueuedPacket& p) {
      if (p.dest.is_unspecified_v4_zero()) p.dest = remote_addr;
    });
    if (reg) g->registrations.push_back(std::move(*reg));
    if (g->command_sender) g->command_sender->send(StreamCommand::Kick);
    DIAG_DEBUG("driftsock::native::stream::upgrade", "stream moved to another socket",
               diag::f("local_id", g->local_id), diag::f("remote_id", remote_id),
               diag::f("remote_addr", remote_addr));
  }
  // The hook and the old socket share are dropped outside the lock.
  return {};
}

}  // namespace driftsock::native::stream::upgrade
