/*
 * Searches the local network for a server with one UDP socket and a single loop. Each turn of
 * probe picks one ready event (the deadline, a due burst or a waiting datagram), handles it and
 * starts over; with none ready it sleeps until the socket is readable or the next due time comes.
 * ProbePlan tells when a burst is due, and send_burst sends the same bytes through each interface.
 * Socket failures become debug events rather than errors for the caller.
 */
#include "dht/prober.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "diag/diag.hpp"
#include "dht/check_order.hpp"
#include "driftsock/error.hpp"
#include "rt/clock.hpp"
#include "rt/time.hpp"

namespace dht::prober {

namespace {

constexpr const char* kTarget = "pondrake_lan::prober";

// Picks the largest unit that divides evenly: 2 s gives "2s", 1.5 s gives "1500ms" and 1.5 ms
// gives "1500000ns".
std::string duration_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d % seconds(1) == nanoseconds(0)) return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d % milliseconds(1) == nanoseconds(0)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  return fmt::format("{}ns", d.count());
}

std::string iface_text(const lan::Ipv4Octets& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

std::string os_text(const std::error_code& ec) { return driftsock::IoError::from_os(ec.value()).message(); }

std::uint64_t draw_nonce(rt::Random& random) {
  std::array<std::uint8_t, 8> b{};
  random.fill(b);
  std::uint64_t n = 0;
  // The first byte drawn ends up lowest, whatever the host's byte order: bytes 1, 2 and six zeros
  // give 2 * 256 + 1 = 513.
  for (int i = 7; i >= 0; --i) n = (n << 8) | b[static_cast<std::size_t>(i)];
  return n;
}

// Whether a receive would end without waiting: a datagram, or an error the socket holds.
bool receive_ready(asio::ip::udp::socket& socket) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  // A timeout of 0 makes this a check that never waits. POLLERR counts as ready so that the
  // receive picks up the pending error.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLERR)) != 0;
}

// One probe per interface, each a single non-blocking attempt; failures are only reported.
void send_burst(asio::ip::udp::socket& socket, const std::vector<lan::Ipv4Octets>& interfaces,
                std::span<const std::uint8_t> probe_bytes, const asio::ip::udp::endpoint& group) {
  for (const auto& iface : interfaces) {
    std::error_code ec;
    socket.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4(iface)), ec);
    if (ec) {
      DIAG_DEBUG(kTarget, fmt::format("lan: cannot select {}: {}", iface_text(iface), os_text(ec)));
      // Without this skip the probe would leave through the interface selected before.
      continue;
    }
    socket.send_to(asio::buffer(probe_bytes.data(), probe_bytes.size()), group, 0, ec);
    if (ec) DIAG_DEBUG(kTarget, fmt::format("lan: cannot send via {}: {}", iface_text(iface), os_text(ec)));
  }
}

}  // namespace

std::string no_reply_text(std::chrono::nanoseconds deadline, std::size_t bursts, std::size_t interfaces) {
  return fmt::format("lan: no reply within {} after {} requests on {} interfaces", duration_text(deadline), bursts,
                     interfaces);
}

asio::awaitable<std::optional<SocketAddrV4>> probe(lan::LanDiscoveryConfig config, lan::Digest digest,
                                                   std::vector<lan::Ipv4Octets> interfaces, rt::Random& random) {
  using asio::ip::udp;
  using asio::experimental::as_tuple;
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  {
    std::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    // One hop keeps the probes on the local network segment; loopback lets a server on this same
    // host hear them.
    if (!ec) socket.set_option(asio::ip::multicast::hops(1), ec);
    if (!ec) socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
      DIAG_DEBUG(kTarget, fmt::format("lan: cannot open probe socket: {}", os_text(ec)));
      co_return std::nullopt;
    }
  }
  // Drawn once per run, so a late reply to an early burst still matches.
  const std::uint64_t nonce = draw_nonce(random);
  const auto probe_bytes = lan::LanProbe::encode(nonce, digest);
  const udp::endpoint group(asio::ip::address_v4(config.group), config.port);
  auto clock = rt::clock_of(ex);
  const auto start = clock.now();
  const auto deadline = start + config.deadline;
  ProbePlan plan(config.schedule, config.deadline);
  std::array<std::uint8_t, 256> buf{};
  for (;;) {
    const auto now = clock.now();
    const auto next = plan.next_burst();
    const bool burst_due = next && now >= start + *next;
    const auto first = first_ready({now >= deadline, burst_due, receive_ready(socket)}, random);
    if (!first) {
      // Neither time has passed here, so the wait is above zero. With the deadline at 1000 ms, the
      // next burst at 250 ms and now at 100 ms, it lasts 150 ms at most.
      auto wake = deadline;
      if (next) wake = std::min(wake, start + *next);
      auto readable = socket.async_wait(udp::socket::wait_read, as_tuple(asio::use_awaitable));
      (void)co_await rt::timeout(wake - now, std::move(readable));
      continue;
    }
    if (*first == 0) {
      DIAG_DEBUG(kTarget, no_reply_text(plan.deadline(), plan.bursts_sent(), interfaces.size()));
      co_return std::nullopt;
    }
    if (*first == 1) {
      send_burst(socket, interfaces, std::span(probe_bytes.data(), lan::PROBE_LEN), group);
      // Counts the burst even if its sends failed; otherwise it would stay due and be repeated at
      // once.
      plan.burst_sent();
      continue;
    }
    udp::endpoint from;
    std::error_code ec;
    const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec == asio::error::would_block) continue;
    if (ec) {
      DIAG_DEBUG(kTarget, fmt::format("lan: receive failed: {}", os_text(ec)));
      // An error that keeps coming back would spin the loop; a pause of 10 ms, cut short at the
      // deadline, slows it down.
      const auto pause = std::min(clock.now() + std::chrono::milliseconds(10), deadline);
      (void)co_await rt::sleep_until(pause);
      continue;
    }
    if (!from.address().is_v4()) continue;
    const auto source = from.address().to_v4().to_bytes();
    // The address is the datagram's sender, while the port comes from the reply itself. A datagram
    // that does not parse is ignored and the search goes on.
    if (auto found = lan::LanReply::parse(std::span(buf.data(), n), source, nonce, digest)) {
      SocketAddrV4 out;
      out.ip = source;
      out.port = found->port;
      co_return out;
    }
  }
}

}  // namespace dht::prober
