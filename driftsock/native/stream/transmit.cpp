/*
 * Sends datagrams on a non-blocking UDP socket from the calling thread and reports each finished
 * one to tx_err for tracing and counting. A batch is cut into runs that share a destination and a
 * segment length: a run of two or more goes to the kernel as one sendmsg, and whatever that does
 * not deliver goes through the single send. A full socket ends the batch early, and the result
 * tells the caller where to resume.
 */
#include "driftsock/native/stream/transmit.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "driftsock/native/tx_err.hpp"
#include "driftsock/native/udp.hpp"

namespace driftsock::native::stream::transmit {

bool send_now(UdpSocket& sock, std::span<const std::uint8_t> bytes, const SocketAddr& dest, const char* label) {
  asio::error_code ec;
  sock.count_send_call();
  const std::size_t n = sock.raw().send_to(asio::buffer(bytes.data(), bytes.size()), to_endpoint(dest), 0, ec);
  // Checked before the trace and the counters, so a datagram that is offered again later is not
  // logged or counted twice.
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  tx_err::trace_send(sock, bytes, dest, label);
  if (ec) {
    tx_err::on_failed(bytes.size(), label, dest, ec.value());
  } else {
    tx_err::on_sent(n);
  }
  return true;
}

namespace {

// Cleared for good when the system turns segmentation offload down as unsupported.
std::atomic<bool> g_gso{true};

constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65000;

bool would_block(int e) noexcept { return e == EAGAIN || e == EWOULDBLOCK; }

// One sendmsg of `count` datagrams cut every `seg` bytes by the kernel. Returns 0 on success, or
// the error number.
int send_segmented(int fd, const asio::ip::udp::endpoint& ep, std::span<Datagram> run, std::size_t seg) {
  // Left uninitialised: only the first run.size() entries are filled and passed on, so a run must
  // not exceed kMaxSegments.
  std::array<iovec, kMaxSegments> iov;
  for (std::size_t i = 0; i < run.size(); ++i) iov[i] = {const_cast<std::uint8_t*>(run[i].bytes.data()), run[i].bytes.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(ep.data());
  msg.msg_namelen = static_cast<socklen_t>(ep.size());
  msg.msg_iov = iov.data();
  msg.msg_iovlen = run.size();
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  // The cast loses nothing: a run has at least two datagrams, and their total of at most
  // kMaxGsoBytes keeps seg below 65536.
  const auto size = static_cast<std::uint16_t>(seg);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
  return ::sendmsg(fd, &msg, MSG_DONTWAIT) < 0 ? errno : 0;
}

}  // namespace

std::size_t send_batch(UdpSocket& sock, std::span<Datagram> ds, const char* label) {
  std::size_t i = 0;
  while (i < ds.size()) {
    // The run: same destination and length; a shorter datagram may close it.
    const std::size_t seg = ds[i].bytes.size();
    std::size_t j = i + 1;
    std::size_t total = seg;
    if (g_gso.load(std::memory_order_relaxed)) {
      while (j < ds.size() && j - i < kMaxSegments && ds[j].dest == ds[i].dest && total + ds[j].bytes.size() <= kMaxGsoBytes) {
        const std::size_t len = ds[j].bytes.size();
        // The kernel cuts at fixed steps, so only the last piece may be short: lengths 1200, 1200,
        // 500, 1200 make a run of the first three. An empty datagram would vanish in the joined
        // payload, so it goes alone.
        if (len > seg || len == 0) break;
        total += len;
        ++j;
        if (len < seg) break;
      }
    }
    if (j - i >= 2) {
      sock.count_send_call();
      const int err = send_segmented(sock.raw().native_handle(), to_endpoint(ds[i].dest), ds.subspan(i, j - i), seg);
      if (err == 0) {
        for (std::size_t k = i; k < j; ++k) {
          tx_err::trace_send(sock, ds[k].bytes, ds[k].dest, label);
          tx_err::on_sent(ds[k].bytes.size());
        }
        i = j;
        continue;
      }
      // Nothing of this run has left, so i is exactly the number of finished datagrams.
      if (would_block(err)) return i;
      if (err == ENOPROTOOPT || err == EOPNOTSUPP) g_gso.store(false, std::memory_order_relaxed);
      // Anything else: the run goes one datagram at a time, each failing or passing on its own.
    }
    for (std::size_t k = i; k < j; ++k) {
      // A hard failure returns true and does not stop the batch; only a full socket does, with k
      // datagrams done.
      if (!send_now(sock, ds[k].bytes, ds[k].dest, label)) return k;
    }
    i = j;
  }
  return ds.size();
}

void send_or_detach(const std::shared_ptr<UdpSocket>& sock, PacketBuf bytes, const SocketAddr& dest,
                    const char* label) {
  if (!sock) return;
  if (send_now(*sock, bytes.bytes(), dest, label)) return;
  // The buffer is still whole here, because send_now saw only a view of it.
  tx_err::send_detached(std::move(bytes), dest, sock, label);
}

}  // namespace driftsock::native::stream::transmit
