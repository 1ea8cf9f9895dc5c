#pragma once
// The receive task of a socket: reads every datagram and routes it, transport packets to the
// stream that owns the packet's stream id, everything else (and packets for ids no stream owns)
// to the socket's one datagram subscriber. Receive errors that report earlier sends are skipped;
// only a truly fatal error ends the task.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "driftsock/native/socket.hpp"

namespace driftsock::native {

// The socket's subscriber slot: at most one sender of non-transport datagrams.
struct SubscriberSlot {
  std::mutex mu;
  std::optional<rt::Sender<Datagram>> tx;
  // Buffer bytes of the datagrams the current subscriber has not dropped yet.
  std::shared_ptr<std::atomic<std::size_t>> queued = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace driftsock::native

namespace driftsock::native::socket_recv {

using Clock = std::chrono::steady_clock;

// Datagrams taken in by all receive loops while the "z" diagnostics are on.
extern std::atomic<std::uint64_t> g_received;

enum class ErrorClass : std::uint8_t {
  Echo,      // a report about an earlier datagram (port unreachable, TTL expired): skip it
  Retry,     // an interruption: receive again at once
  Shortage,  // the kernel is short of memory: receive again after a pause (ShortageBackoff)
  Fatal,     // the loop ends
};
ErrorClass classify(int os_error) noexcept;

// Consecutive send echoes, saturating; from the 256th on every receive waits 10 ms first.
class EchoCounter {
 public:
  struct Step {
    std::uint32_t skipped;
    bool note;   // exactly the 256th: say that the loop pauses from now on
    bool pause;  // sleep 10 ms before the next receive
  };
  static constexpr std::uint32_t kPauseAt = 256;
  Step on_echo() noexcept {
    if (n_ != UINT32_MAX) ++n_;
    return {n_, n_ == kPauseAt, n_ >= kPauseAt};
  }
  void reset() noexcept { n_ = 0; }
  std::uint32_t count() const noexcept { return n_; }

 private:
  std::uint32_t n_ = 0;
};

// The pause before receiving again after a receive failed for want of kernel memory (ENOBUFS,
// ENOMEM): retrying at once would only spin on the shortage and take memory from whoever could
// end it. 1 ms at first, doubling while the failures repeat, at most 64 ms, so the loop still
// takes a datagram soon after the shortage ends; a received datagram starts again at 1 ms.
class ShortageBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{1};
  static constexpr std::chrono::milliseconds kMax{64};
  std::chrono::milliseconds on_shortage() noexcept {
    const std::chrono::milliseconds pause = next_;
    next_ = std::min(next_ * 2, kMax);
    return pause;
  }
  void reset() noexcept { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

// One "packet for unknown stream id" line per id per second; the map never grows past 1024.
class UnknownIdLog {
 public:
  static constexpr std::size_t kMaxEntries = 1024;
  bool allow(std::uint32_t id, Clock::time_point now);
  std::size_t size() const noexcept { return seen_.size(); }

 private:
  std::unordered_map<std::uint32_t, Clock::time_point> seen_;
};

// One received datagram; `routed` once it has been handed on.
struct Received {
  PacketBuf bytes;
  SocketAddr from;
  bool routed = false;
};

// Routes the datagrams of one receive call (each is consumed), under one lock of the table.
void dispatch_batch(std::span<Received> batch, StreamTable& table, SubscriberSlot& subscriber, UnknownIdLog& log,
                    Clock::time_point now, bool with_instant);

// Routes one received datagram (the datagram is consumed).
void dispatch(PacketBuf&& bytes, const SocketAddr& from, StreamTable& table, SubscriberSlot& subscriber,
              UnknownIdLog& log, Clock::time_point now, bool with_instant);

// The loop; runs until a fatal receive error or until its task is aborted.
asio::awaitable<void> run(std::shared_ptr<UdpSocket> udp, std::shared_ptr<StreamTable> table,
                          std::shared_ptr<SubscriberSlot> subscriber);

}  // namespace driftsock::native::socket_recv
