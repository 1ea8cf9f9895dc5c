#pragma once
// Every datagram the transport sends leaves through one transmission operation: it sends one
// datagram on a shared UDP socket, waits while the socket would block, and turns any other
// failure into process-wide counters and a warning at most once per 5 s, never an error for the
// caller. Each call carries a label naming the sending path ("stream", "raw", "socket", "close",
// "abort", "closed", "tomb").

#include <atomic>
#include <cstdint>
#include <memory>

#include "driftsock/native/addr.hpp"
#include "driftsock/native/packet_buf.hpp"

namespace driftsock::native {
class UdpSocket;
}

namespace driftsock::native::tx_err {

struct Totals {
  std::uint64_t sent = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t dropped = 0;
  std::uint64_t dropped_bytes = 0;
};
// The process totals so far.
Totals totals() noexcept;

// The warning rule: a failure at `now_ms` (milliseconds since the report clock started, at least
// 1) warns when no warning was issued yet or the last one lies 5 s or more back; of failures that
// race, only the one that wins the compare-and-swap warns.
class WarnGate {
 public:
  bool claim(std::uint64_t now_ms) noexcept {
    std::uint64_t last = last_.load(std::memory_order_relaxed);
    if (last != 0 && now_ms - last <= 4999) return false;
    return last_.compare_exchange_strong(last, now_ms, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> last_{0};
};

// Fire-and-forget transmission: hands the datagram to the socket's executor, which sends it once
// (waiting while the socket would block). Nobody learns the outcome; failures are accounted here.
void send_detached(PacketBuf bytes, const SocketAddr& dest, std::shared_ptr<UdpSocket> sock, const char* label);

// Fire-and-forget transmission that tries the socket at once from the calling thread and hands
// the datagram to the socket's executor only when the socket would block. For callers that hold
// no lock.
void send_now(PacketBuf bytes, const SocketAddr& dest, std::shared_ptr<UdpSocket> sock, const char* label);

// Counting and the warning, for a transmission that has finished (used by the sending paths).
void on_sent(std::size_t n) noexcept;
void on_failed(std::size_t len, const char* label, const SocketAddr& dest, int err);
// The DEBUG event "drift send", when enabled.
void trace_send(const UdpSocket& sock, std::span<const std::uint8_t> bytes, const SocketAddr& dest, const char* label);

}  // namespace driftsock::native::tx_err
