#pragma once
// The server side of LAN discovery. While a facade has a listening server, one UDP socket on the
// discovery port answers every probe whose digest names a key that this facade serves with the
// UDP port of the facade's DHT node; a tick every 15 s keeps that socket a member of the discovery
// group on every local IPv4 interface.
//
//   auto handle = lan::responder::start(ex, config);       // socket, serve loop, tick, first join
//   lan::responder::serve(*handle, digest, node_port);      // probes for the digest are answered
//   lan::responder::unserve(*handle, digest);               // ... and no longer
//   co_await handle->stop();                                // or just drop it

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "driftsock/error.hpp"
#include "lan/config.hpp"
#include "lan/messages.hpp"
#include "rt/task.hpp"

namespace lan {

// The keys served, by digest, with the port each one's answer carries.
struct ServedTable {
  std::mutex lock;
  std::map<Digest, std::uint16_t> ports;  // under lock
};

// The responder socket as the membership refresh sees it: the socket's descriptor (the socket
// itself belongs to the serve loop), the interface lister, the group, and the interfaces on which
// the socket is known to be a member.
struct MembershipRecord {
  int fd = -1;
  std::shared_ptr<const InterfaceLister> interfaces;
  Ipv4Octets group{};
  std::mutex lock;
  std::vector<Ipv4Octets> joined;  // under lock
};

// A running responder. Dropping it aborts the serve loop and the tick; the socket closes when the
// serve loop has ended.
struct LanResponderHandle {
  std::shared_ptr<ServedTable> served;
  rt::TaskHandle<void> responder_task;
  rt::TaskHandle<void> tick_task;
  std::shared_ptr<MembershipRecord> membership;
  std::uint16_t port = 0;  // the port the socket is bound to

  // Aborts both tasks and waits until they (and so the socket) have gone.
  asio::awaitable<void> stop();
};

namespace responder {

inline constexpr std::chrono::seconds MEMBERSHIP_TICK{15};
inline constexpr std::chrono::milliseconds RECEIVE_RETRY{10};
inline constexpr std::size_t RECEIVE_BUFFER = 256;

// Binds a UDP socket to 0.0.0.0 on the configuration's port (address reuse on), starts the serve
// loop and the tick on `ex` and joins the group once at once. A socket, option or bind error is
// returned; the half-made socket is closed.
std::expected<LanResponderHandle, driftsock::IoError> start(const asio::any_io_executor& ex,
                                                            const LanDiscoveryConfig& config);

// Probes for `digest` are answered with `port` from now on (a later call replaces the port).
void serve(LanResponderHandle& handle, const Digest& digest, std::uint16_t port);
// Probes for `digest` are no longer answered; the responder keeps running.
void unserve(LanResponderHandle& handle, const Digest& digest);

// The answer to one datagram: the reply for a valid probe whose digest is served, else nothing.
std::optional<std::vector<std::uint8_t>> answer(ServedTable& served, std::span<const std::uint8_t> datagram);

// Forgets the interfaces that have gone from the list and joins the group on every listed one
// not joined yet; "address in use" (a member already) counts as joined; other failures are
// reported and tried again at the next refresh. Never fails.
void refresh_membership(MembershipRecord& membership);

}  // namespace responder
}  // namespace lan
