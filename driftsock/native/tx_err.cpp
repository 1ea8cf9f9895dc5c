/*
 * Sends single datagrams on a shared UDP socket and accounts for the outcome. The fire-and-forget
 * forms wrap the datagram in a Job, which attempt either sends or parks until the socket is
 * writable; the awaitable form does the same as a loop in the caller's coroutine. A finished send
 * ends in on_sent or on_failed, which update process-wide counters, and failures then pass a gate
 * that limits the warnings.
 */
#include "driftsock/native/tx_err.hpp"

#include <chrono>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "driftsock/error.hpp"
#include "diag/diag.hpp"
#include "driftsock/native/header.hpp"
#include "driftsock/native/tx_err_async.hpp"
#include "driftsock/native/udp.hpp"

namespace driftsock::native::tx_err {
namespace {

// Statistics only: each counter is updated on its own with relaxed order, so a reader may see a
// datagram counted before its bytes are.
std::atomic<std::uint64_t> g_sent{0};
std::atomic<std::uint64_t> g_sent_bytes{0};
std::atomic<std::uint64_t> g_dropped{0};
std::atomic<std::uint64_t> g_dropped_bytes{0};
WarnGate g_gate;

std::uint64_t report_clock_ms() noexcept {
  static const auto start = std::chrono::steady_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Never 0, because the gate takes a stored 0 to mean that no warning was issued yet. The very
  // first call measures about 0 ms and so returns 1.
  return ms < 1 ? 1 : static_cast<std::uint64_t>(ms);
}

bool would_block(const asio::error_code& ec) noexcept {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// All that a fire-and-forget send needs until it finishes. It owns the bytes and a share of the
// socket, so both outlive a pending wait; the label is a bare pointer and must stay valid that
// long, as a string literal does.
struct Job {
  PacketBuf bytes;
  asio::ip::udp::endpoint ep;
  SocketAddr dest;
  std::shared_ptr<UdpSocket> sock;
  const char* label;
};

void attempt(Job&& job) {
  asio::error_code ec;
  job.sock->count_send_call();
  std::size_t n = job.sock->raw().send_to(asio::buffer(job.bytes.data(), job.bytes.size()), job.ep, 0, ec);
  if (!ec) {
    on_sent(n);
    return;
  }
  if (would_block(ec)) {
    // Taken before the job moves into the handler, which empties job.sock; the socket itself lives
    // on through the handler's share.
    asio::ip::udp::socket& s = job.sock->raw();
    s.async_wait(asio::socket_base::wait_write, [job = std::move(job)](const asio::error_code& wec) mutable {
      // A wait cut short (the socket closed) leaves the datagram unsent and uncounted.
      if (!wec) attempt(std::move(job));
    });
    return;
  }
  on_failed(job.bytes.size(), job.label, job.dest, ec.value());
}

}  // namespace

Totals totals() noexcept {
  return {g_sent.load(std::memory_order_relaxed), g_sent_bytes.load(std::memory_order_relaxed),
          g_dropped.load(std::memory_order_relaxed), g_dropped_bytes.load(std::memory_order_relaxed)};
}

void on_sent(std::size_t n) noexcept {
  g_sent.fetch_add(1, std::memory_order_relaxed);
  g_sent_bytes.fetch_add(n, std::memory_order_relaxed);
}

void on_failed(std::size_t len, const char* label, const SocketAddr& dest, int err) {
  g_dropped.fetch_add(1, std::memory_order_relaxed);
  g_dropped_bytes.fetch_add(len, std::memory_order_relaxed);
  // The failure is already counted here, so failures that stay silent still show in the totals of
  // the next warning.
  if (!g_gate.claim(report_clock_ms())) return;
  Totals t = totals();
  DIAG_WARN("drift::tx", "datagrams not sent", diag::f("what", std::string_view(label)), diag::f("addr", dest),
            diag::f("err", IoError::from_os(err).message()), diag::f("ok", t.sent), diag::f("dropped", t.dropped),
            diag::f("ok_b", t.sent_bytes), diag::f("dropped_b", t.dropped_bytes));
}

namespace {
std::string local_text(const UdpSocket& sock) {
  asio::error_code ec;
  // The cast is needed because raw() has no const form; the endpoint is only read.
  auto local = const_cast<UdpSocket&>(sock).raw().local_endpoint(ec);
  return ec ? std::string("None") : from_endpoint(local).to_string();
}
}  // namespace

void trace_send(const UdpSocket& sock, std::span<const std::uint8_t> bytes, const SocketAddr& dest, const char* label) {
  // The id and flags are read only from a datagram that is long enough for a header and starts
  // with the magic byte; any other is logged with 0 for both.
  const bool hdr = bytes.size() >= header::kHeaderLen && bytes[0] == header::kMagic;
  DIAG_DEBUG("driftsock::native::tx_err", "drift send", diag::f("addr", dest), diag::f("from", local_text(sock)),
             diag::f("dest_id", hdr ? header::load_le32(&bytes[4]) : 0u),
             diag::f("flags", hdr ? static_cast<unsigned>(bytes[2]) : 0u), diag::f("len", bytes.size()),
             diag::f("what", std::string_view(label)));
}

void send_detached(PacketBuf bytes, const SocketAddr& dest, std::shared_ptr<UdpSocket> sock, const char* label) {
  trace_send(*sock, bytes.bytes(), dest, label);
  // Fetched before sock moves into the job below.
  asio::any_io_executor ex = sock->executor();
  // Posting never runs the handler inside this call, so the caller does no socket send here, even
  // when it is already on that executor.
  asio::post(ex, [job = Job{std::move(bytes), to_endpoint(dest), dest, std::move(sock), label}]() mutable {
    attempt(std::move(job));
  });
}

void send_now(PacketBuf bytes, const SocketAddr& dest, std::shared_ptr<UdpSocket> sock, const char* label) {
  trace_send(*sock, bytes.bytes(), dest, label);
  attempt(Job{std::move(bytes), to_endpoint(dest), dest, std::move(sock), label});
}

asio::awaitable<bool> send(PacketBuf bytes, SocketAddr dest, std::shared_ptr<UdpSocket> sock, const char* label) {
  trace_send(*sock, bytes.bytes(), dest, label);
  asio::ip::udp::endpoint ep = to_endpoint(dest);
  // The reference stays valid across the waits because sock is a by-value parameter kept in the
  // coroutine frame, as are the bytes.
  asio::ip::udp::socket& s = sock->raw();
  while (true) {
    asio::error_code ec;
    sock->count_send_call();
    std::size_t n = s.send_to(asio::buffer(bytes.data(), bytes.size()), ep, 0, ec);
    if (!ec) {
      on_sent(n);
      co_return true;
    }
    if (!would_block(ec)) {
      on_failed(bytes.size(), label, dest, ec.value());
      co_return false;
    }
    // Being writable is no promise that the send succeeds, hence the loop. A failed wait, as when
    // the socket is closed, is thrown as an exception, so the caller then gets neither true nor
    // false.
    co_await s.async_wait(asio::socket_base::wait_write, asio::use_awaitable);
  }
}

}  // namespace driftsock::native::tx_err
