/*
 * Attaches a stream to a bound socket, either by entering it in the socket's table alone or by
 * also starting its processor. The two starting paths share one order: create the command channel,
 * store the sender and the peer's data in the stream state under its lock, release the lock,
 * register, then hand the receiver to the processor. Packets can be routed to the stream from
 * registration on, so the state has to be filled in first.
 */
#include "driftsock/native/stream/attach.hpp"

#include "diag/diag.hpp"
#include "driftsock/native/socket.hpp"
#include "driftsock/native/stream/handle.hpp"
#include "driftsock/native/stream/processor_task.hpp"
#include "driftsock/native/stream/upgrade.hpp"

namespace driftsock::native::stream::handle {

std::expected<void, IoError> register_(DriftStream& h, const DriftSocket& s) {
  if (!socket::udp_of(s)) return std::unexpected(errors::socket_not_bound());
  if (auto r = check_same_socket(h, s); !r) return r;
  if (auto r = socket::register_stream(h, s); !r) return r;
  DIAG_DEBUG("driftsock::native::stream::handle", "stream registered", diag::f("local_id", h.local_id()));
  return {};
}

std::expected<void, IoError> connect(DriftStream& h, const DriftSocket& s, std::uint32_t remote_id,
                                     const SocketAddr& remote_addr) {
  std::shared_ptr<UdpSocket> udp = socket::udp_of(s);
  if (!udp) return std::unexpected(errors::socket_not_bound());
  // Reached through another socket while listening there: the stream moves, its processor runs on.
  if (registered_elsewhere(h, s)) return upgrade::move_to_socket(h, s, remote_id, remote_addr, std::move(udp));
  if (auto r = check_same_socket(h, s); !r) return r;

  // The sender goes into the stream state and the receiver to the processor, so commands sent
  // before the processor runs wait in the channel.
  auto [tx, rx] = rt::unbounded_channel<StreamCommand>();
  {
    auto g = h.state()->lock();
    g->remote_id = remote_id;
    g->remote_addr = remote_addr;
    g->mtu_max = 1500;
    g->udp_socket = std::move(udp);
    g->connected = true;
    // Replaces a sender left by an earlier attachment; commands from here on go to the new
    // channel.
    g->command_sender.emplace(std::move(tx));
  }
  if (auto r = socket::register_stream(h, s); !r) return r;
  if (auto r = processor_task::start(h, s, std::move(rx)); !r) return r;
  DIAG_DEBUG("driftsock::native::stream::handle", "stream connected", diag::f("local_id", h.local_id()),
             diag::f("remote_id", remote_id), diag::f("remote_addr", remote_addr));
  return {};
}

}  // namespace driftsock::native::stream::handle

namespace driftsock::native::stream::firewall {

std::expected<void, IoError> listen(DriftStream& h, const DriftSocket& s, std::uint32_t remote_id, FirewallHook hook) {
  return listen(h, s, remote_id, std::move(hook), SenderFilter{});
}

std::expected<void, IoError> listen(DriftStream& h, const DriftSocket& s, std::uint32_t remote_id, FirewallHook hook,
                                    SenderFilter filter) {
  std::shared_ptr<UdpSocket> udp = socket::udp_of(s);
  if (!udp) return std::unexpected(errors::socket_not_bound());  // the hook goes with this frame
  auto [tx, rx] = rt::unbounded_channel<StreamCommand>();
  // The replaced hook and socket handle are moved out to these locals and destroyed when the
  // function returns, so their destructors don't run while the stream lock is held.
  FirewallHook old_hook;
  std::optional<DriftSocket> old_socket;
  {
    auto g = h.state()->lock();
    // Only the peer's id is known here, so the remote address and the connected flag stay as they
    // were, unlike in connect.
    g->remote_id = remote_id;
    g->udp_socket = std::move(udp);
    g->command_sender.emplace(std::move(tx));
    old_hook = std::exchange(g->firewall_hook, std::move(hook));
    old_socket = std::exchange(g->firewall_socket, s);
    // An empty filter is stored as null, so the overload without a filter also clears one set by
    // an earlier listen.
    g->sender_filter = filter ? std::make_shared<const SenderFilter>(std::move(filter)) : nullptr;
  }
  if (auto r = socket::register_stream(h, s); !r) return r;
  if (auto r = processor_task::start(h, s, std::move(rx)); !r) return r;
  DIAG_DEBUG("driftsock::native::stream::firewall", "stream listening (firewall hook set)",
             diag::f("local_id", h.local_id()), diag::f("remote_id", remote_id));
  return {};
}

}  // namespace driftsock::native::stream::firewall
