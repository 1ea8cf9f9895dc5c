#pragma once
// The operations on a `DriftSocket`: bind with its buffer sizes and don't-fragment probing, the
// single subscriber for datagrams that are not transport packets, fire-and-forget datagram
// sends, TTL-limited probes, the stream table with its registration rules, and the receive task.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "driftsock/error.hpp"
#include "driftsock/native/addr.hpp"
#include "driftsock/native/packet_buf.hpp"
#include "driftsock/native/registration.hpp"
#include "driftsock/native/socket_handle.hpp"
#include "driftsock/native/stream_table.hpp"

namespace driftsock::native::stream {
class DriftStream;
}

namespace driftsock::native {

// The buffer bytes a datagram counts against its subscriber's queue until it is dropped.
class QueuedBytes {
 public:
  QueuedBytes() noexcept = default;
  QueuedBytes(std::shared_ptr<std::atomic<std::size_t>> counter, std::size_t n) noexcept
      : counter_(std::move(counter)), n_(n) {}
  QueuedBytes(QueuedBytes&& o) noexcept : counter_(std::move(o.counter_)), n_(std::exchange(o.n_, 0)) {}
  QueuedBytes& operator=(QueuedBytes&& o) noexcept {
    if (this != &o) {
      give_back();
      counter_ = std::move(o.counter_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~QueuedBytes() { give_back(); }

 private:
  void give_back() noexcept {
    if (counter_) counter_->fetch_sub(n_, std::memory_order_relaxed);
    counter_.reset();
  }
  std::shared_ptr<std::atomic<std::size_t>> counter_;
  std::size_t n_ = 0;
};

// A datagram that is not a transport packet, or one for a stream id without a table entry.
struct Datagram {
  PacketBuf bytes;  // exactly the datagram's length, possibly 0
  SocketAddr from;
  QueuedBytes queued;  // released when the subscriber drops the datagram
};

// The subscriber's queue holds at most this many datagrams, and at most this many bytes of their
// buffers: a subscriber that falls behind drops what arrives beyond either bound.
inline constexpr std::size_t kDatagramChannelCapacity = 4096;
inline constexpr std::size_t kDatagramQueueBytes = 16 << 20;
using DatagramReceiver = rt::Receiver<Datagram>;

}  // namespace driftsock::native

namespace driftsock::native::socket {

using Result = std::expected<void, IoError>;

// A new unbound socket: empty table, no subscriber, no receive task; with `home`, the executor
// where a bind that names none puts it (a DriftRuntime's).
DriftSocket create();
DriftSocket create(const asio::any_io_executor& home);

// Binds the OS socket on the executor's context, sets its buffers and path-MTU probing, and
// stores it. A second bind fails with "socket already bound" and leaves the first in use.
Result bind(const DriftSocket& s, const SocketAddr& addr, const asio::any_io_executor& ex);
// Binds on the executor the socket was made with (`runtime::create_socket`).
Result bind(const DriftSocket& s, const SocketAddr& addr);

std::expected<SocketAddr, IoError> local_addr(const DriftSocket& s);

// Makes a new channel the only subscriber of non-transport datagrams (the previous subscriber's
// receiver ends after the datagrams already queued) and starts the receive task if needed.
std::expected<DatagramReceiver, IoError> subscribe_datagrams(const DriftSocket& s);

// Fire-and-forget send of one datagram; transmission errors are accounted, never returned.
Result send_datagram(const DriftSocket& s, std::span<const std::uint8_t> bytes, const SocketAddr& to);

// Sends one zero byte with IP time-to-live 5 for that datagram alone; the socket's TTL is unchanged.
Result send_ttl_probe(const DriftSocket& s, const SocketAddr& to);

// Gives up this handle; the record goes with its last handle.
void close(DriftSocket& s);

// Starts the receive loop unless one is running.
Result ensure_receive_task(const DriftSocket& s);

// Puts the stream's packet sender into the table under its local id (overwriting any entry) and
// records the registration in the handle.
Result register_stream(stream::DriftStream& stream, const DriftSocket& s);

// Claims `id` on the socket for the channel of `sink`: nothing to undo when the entry is already
// ours, "stream id taken on target socket" when a live stream holds it, else a registration.
std::expected<std::optional<SocketRegistration>, IoError> claim_stream_id(const DriftSocket& s, std::uint32_t id,
                                                                          const PacketSink& sink);

// The parts of the record that streams and tests reach.
std::shared_ptr<StreamTable> table_of(const DriftSocket& s);
std::shared_ptr<UdpSocket> udp_of(const DriftSocket& s);  // null while unbound
bool receive_task_running(const DriftSocket& s);

// The receive-buffer ladder: tries each size with `try_set` (0 = accepted, else an OS error
// number) and keeps the first accepted one. When every size is refused, the error names them all.
inline constexpr int kRcvBufLadder[] = {1048576, 524288, 262144, 212992};
inline constexpr int kSndBuf = 212992;
// Tried first, past the system's limit, where the process is allowed to (the default receive
// window's worth of datagrams).
inline constexpr int kRcvBufForced = 4194304;
std::expected<int, IoError> apply_rcvbuf_ladder(const std::function<int(int)>& try_set);

}  // namespace driftsock::native::socket
