/*
 * Answers LAN discovery probes from one UDP socket and keeps that socket in the multicast group.
 * start opens the socket and spawns two coroutines: serve_loop turns each received probe into a
 * reply through answer, and tick_loop calls refresh_membership at a fixed period. serve and
 * unserve change the table that answer reads, under the table's lock, so they can be called while
 * the loops run. The socket is owned by the coroutines and not by the handle, while the membership
 * record merely borrows its descriptor.
 */
#include "lan/responder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "diag/diag.hpp"
#include "rt/time.hpp"

namespace lan {

namespace {

using asio::ip::udp;
using driftsock::IoError;

std::string ip_text(const Ipv4Octets& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

in_addr to_in_addr(const Ipv4Octets& ip) {
  in_addr a{};
  std::memcpy(&a.s_addr, ip.data(), 4);  // network order: first octet first
  return a;
}

// The loops await with as_tuple, which reports a cancelled operation as an error code instead of
// throwing, so they ask the cancellation state to tell an abort from a socket error.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// The responder socket: UDP, address reuse, non-blocking, bound to 0.0.0.0:port. The descriptor,
// or the error with nothing left open.
std::expected<int, IoError> open_socket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::from_os(errno));
  auto fail = [fd] {
    // close may overwrite errno, so the code is saved before it.
    const int code = errno;
    ::close(fd);
    return std::unexpected(IoError::from_os(code));
  };
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail();
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail();
  return fd;
}

// With a configured port of 0 the system picks one at bind, and this is how the handle learns it.
// A failed query yields 0.
std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// The shared pointers are taken by value, so the coroutine's frame keeps the socket and the table
// alive even when the handle has gone.
asio::awaitable<void> serve_loop(std::shared_ptr<udp::socket> socket, std::shared_ptr<ServedTable> served) {
  using asio::experimental::as_tuple;
  // A probe needs 45 bytes. A longer datagram is cut to the buffer, which does no harm because the
  // parser ignores what follows the probe.
  std::array<std::uint8_t, responder::RECEIVE_BUFFER> buf{};
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, as_tuple(asio::use_awaitable));
    // Checked before ec, or an abort would be logged as a receive failure and retried.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (ec) {
      DIAG_DEBUG("pondrake_lan::responder",
                 fmt::format("lan: receive failed: {}", IoError::from_os(ec.value()).message()));
      // The pause keeps a lasting socket error from turning the loop into a busy spin.
      auto slept = co_await rt::sleep(responder::RECEIVE_RETRY);
      if (!slept) co_return;
      continue;
    }
    if (!from.address().is_v4()) continue;
    auto reply = responder::answer(*served, std::span<const std::uint8_t>(buf.data(), n));
    // An invalid probe or an unknown digest gets silence; there is no negative answer.
    if (!reply) continue;
    // The reply lives in the coroutine's frame until the send completes, and the next datagram is
    // received after that.
    auto [send_ec, sent] = co_await socket->async_send_to(asio::buffer(*reply), from, as_tuple(asio::use_awaitable));
    (void)sent;
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (send_ec) {
      DIAG_DEBUG("pondrake_lan::responder",
                 fmt::format("lan: cannot reply to {}:{}: {}", from.address().to_string(), from.port(),
                             IoError::from_os(send_ec.value()).message()));
    }
  }
}

asio::awaitable<void> tick_loop(std::shared_ptr<MembershipRecord> membership) {
  // The first tick comes one full period after the start, because start does the first refresh
  // itself.
  rt::Interval ticks(rt::clock_of(co_await asio::this_coro::executor).now() + responder::MEMBERSHIP_TICK,
                     responder::MEMBERSHIP_TICK);
  for (;;) {
    auto ticked = co_await ticks.tick();
    if (!ticked) co_return;
    responder::refresh_membership(*membership);
  }
}

}  // namespace

// Both tasks have to end before the socket closes, since the tick's coroutine shares its
// ownership.
asio::awaitable<void> LanResponderHandle::stop() {
  (void)co_await responder_task.abort_and_wait();
  (void)co_await tick_task.abort_and_wait();
}

namespace responder {

std::expected<LanResponderHandle, IoError> start(const asio::any_io_executor& ex, const LanDiscoveryConfig& config) {
  auto fd = open_socket(config.port);
  if (!fd) return std::unexpected(std::move(fd.error()));
  const std::uint16_t port = bound_port(*fd);
  auto socket = std::make_shared<udp::socket>(ex);
  std::error_code ec;
  // On success the socket owns the descriptor and closes it; on failure it is still ours, so the
  // branch below closes it by hand.
  socket->assign(udp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return std::unexpected(IoError::from_os(ec.value()));
  }

  LanResponderHandle handle;
  handle.port = port;
  handle.served = std::make_shared<ServedTable>();
  handle.membership = std::make_shared<MembershipRecord>();
  // Borrowed: the number is valid only as long as one of the two coroutines holds the socket.
  handle.membership->fd = *fd;
  handle.membership->interfaces = config.interfaces;
  handle.membership->group = config.group;
  // The tick holds the socket too, so the descriptor it uses stays open while it runs.
  auto tick_body = [](std::shared_ptr<MembershipRecord> m, std::shared_ptr<udp::socket> keep) -> asio::awaitable<void> {
    co_await tick_loop(std::move(m));
    (void)keep;
  };
  handle.responder_task = rt::spawn(ex, serve_loop(socket, handle.served));
  handle.tick_task = rt::spawn(ex, tick_body(handle.membership, socket));
  // Joins now rather than at the first tick, so that multicast probes can arrive at once. A failed
  // join does not fail the start.
  refresh_membership(*handle.membership);
  return handle;
}

void serve(LanResponderHandle& handle, const Digest& digest, std::uint16_t port) {
  std::lock_guard lock(handle.served->lock);
  handle.served->ports[digest] = port;
}

void unserve(LanResponderHandle& handle, const Digest& digest) {
  std::lock_guard lock(handle.served->lock);
  handle.served->ports.erase(digest);
}

std::optional<std::vector<std::uint8_t>> answer(ServedTable& served, std::span<const std::uint8_t> datagram) {
  auto probe = LanProbe::parse(datagram);
  if (!probe) return std::nullopt;
  std::uint16_t port = 0;
  {
    // The lock covers just the lookup; the port is copied out and the reply is encoded without it.
    std::lock_guard lock(served.lock);
    auto it = served.ports.find(probe->digest);
    if (it == served.ports.end()) return std::nullopt;
    port = it->second;
  }
  return LanReply::encode(probe->nonce, probe->digest, port);
}

void refresh_membership(MembershipRecord& membership) {
  std::lock_guard lock(membership.lock);
  // A missing lister counts as an empty list. An empty list, also after a failed listing, clears
  // joined; the next good listing then joins again, gets EADDRINUSE where the membership still
  // stands, and records the address anew.
  const auto current = membership.interfaces ? (*membership.interfaces)() : std::vector<Ipv4Octets>{};
  // This drops the record only and makes no leave call. An address that comes back later is
  // therefore joined again instead of being taken for a member.
  std::erase_if(membership.joined, [&](const Ipv4Octets& ip) {
    return std::find(current.begin(), current.end(), ip) == current.end();
  });
  for (const auto& ip : current) {
    if (std::find(membership.joined.begin(), membership.joined.end(), ip) != membership.joined.end()) continue;
    ip_mreq request{};
    request.imr_multiaddr = to_in_addr(membership.group);
    request.imr_interface = to_in_addr(ip);
    if (::setsockopt(membership.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0 || errno == EADDRINUSE) {
      membership.joined.push_back(ip);
      continue;
    }
    const auto error = IoError::from_os(errno);
    DIAG_DEBUG("pondrake_lan::membership", fmt::format("lan: cannot join {} on {}: {}", ip_text(membership.group),
                                                       ip_text(ip), error.message()));
  }
}

}  // namespace responder
}  // namespace lan
