#pragma once
// What a closed stream leaves behind. When the processor task ends, its linger guard replaces
// the stream's entry in the socket's stream table by a `Tombstone`: for 20 to 60 seconds a small
// linger task answers the peer's late DATA and END with an ACK or a DESTROY and repeats this
// side's DESTROY, so that the peer learns the stream's fate instead of retrying into the void.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "driftsock/native/addr.hpp"
#include "driftsock/native/packet_buf.hpp"
#include "driftsock/native/registration.hpp"
#include "driftsock/native/stream/state.hpp"
#include "driftsock/native/stream_table.hpp"

namespace driftsock::native::stream::linger {

// A tombstone lasts 14 RTOs, at least 20 s and at most 60 s.
Duration duration(Duration rto) noexcept;

// The record a lingering stream keeps, with the rules that decide its packets. Every rule takes
// the current instant; the linger task supplies the clock.
struct Tombstone {
  enum class Reply : std::uint8_t { Ack, Destroy };

  Duration rto{};
  Instant deadline{};
  SocketAddr remote_addr;
  std::weak_ptr<UdpSocket> socket;
  std::uint32_t local_id = 0;
  std::uint32_t remote_id = 0;
  std::uint32_t seq = 0;  // this side's `next_seq` at close
  std::uint32_t ack = 0;  // this side's `recv_next` at close
  std::uint32_t replies = 0;
  bool end_acked = false;    // the peer had acknowledged this side's END
  bool peer_ended = false;   // in-order delivery had reached the peer's END
  std::uint8_t repeats_left = 0;
  std::optional<Instant> last_send;
  Instant start{};
  rt::Clock clock;  // the socket's runtime clock

  // "Ended" when this side's END was acknowledged, else "Destroyed".
  const char* kind() const noexcept { return end_acked ? "Ended" : "Destroyed"; }
  // When the next DESTROY repeat is due (meaningful while repeats are left).
  Instant repeat_at() const noexcept;
  // The repeat: one repeat fewer, the rate limit restarts, and the DESTROY to send.
  PacketBuf take_repeat(Instant now);
  // The reply to a late packet, or nothing: foreign, malformed, control-only and DESTROY packets
  // are ignored, and replies come at most once per RTO.
  std::optional<PacketBuf> reply_to(std::span<const std::uint8_t> datagram, const SocketAddr& from, Instant now);

  PacketBuf build(Reply kind, std::uint32_t ack_value) const;
};

// Built by the processor start and owned by the processor task: dropping it runs the close
// procedure (`close`), which sets the tombstone or logs why none is set.
class LingerGuard {
 public:
  LingerGuard() = default;
  LingerGuard(std::shared_ptr<StreamTable> table, PacketSink sender, std::uint32_t local_id, SharedState state,
              std::weak_ptr<UdpSocket> udp);
  LingerGuard(LingerGuard&&) noexcept = default;
  LingerGuard& operator=(LingerGuard&& o) noexcept;
  LingerGuard(const LingerGuard&) = delete;
  LingerGuard& operator=(const LingerGuard&) = delete;
  ~LingerGuard() { close(); }

  // The close procedure, at most once; the guard's shares are released on every path.
  void close() noexcept;

 private:
  std::shared_ptr<StreamTable> table_;
  std::optional<PacketSink> sender_;
  std::uint32_t local_id_ = 0;
  SharedState state_;
  std::weak_ptr<UdpSocket> udp_;
};

// The linger task: answers late packets and repeats the DESTROY until the deadline; its
// registration removes the tombstone's table entry when it ends. `bell` is a weak sender of the
// tombstone's channel for the task's own alarm.
asio::awaitable<void> run(Tombstone t, SocketRegistration entry, PacketInbox packets, WeakPacketSink bell);

}  // namespace driftsock::native::stream::linger
