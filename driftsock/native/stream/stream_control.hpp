#pragma once
// `StreamControl`: the cloneable handle that other tasks keep on a stream to move it to another
// remote address or socket, send the peer a MESSAGE, abort the stream, learn when the peer is
// active, and watch the stream's control state end. A control handle shares the stream state but
// never keeps the stream's packet channel open: once the stream is gone, its operations report
// the stream closed.
//
//   StreamControl ctl = handle::control_handle(stream);
//   auto moved = control::change_remote(ctl, other_socket, peer_id, peer_addr);
//   if (moved && moved->confirmation) co_await moved->confirmation->recv();  // old path drained
//   co_await control::changed(control::subscribe(ctl));                      // the stream ended

#include <cstdint>
#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "driftsock/error.hpp"
#include "driftsock/native/addr.hpp"
#include "driftsock/native/socket_handle.hpp"
#include "driftsock/native/stream/change_remote.hpp"
#include "driftsock/native/stream/state.hpp"
#include "driftsock/native/stream_table.hpp"
#include "rt/oneshot.hpp"
#include "rt/watch.hpp"

namespace driftsock::native::stream {

class DriftStream;

class StreamControl {
 public:
  StreamControl(SharedState state, WeakPacketSink packets, std::uint32_t local_id) noexcept
      : state_(std::move(state)), packets_(std::move(packets)), local_id_(local_id) {}

  const SharedState& state() const noexcept { return state_; }
  // The stream's packet channel, as long as anyone still sends on it.
  std::optional<PacketSink> packet_sender() const { return packets_.upgrade(); }
  std::uint32_t local_id() const noexcept { return local_id_; }

 private:
  SharedState state_;
  WeakPacketSink packets_;
  std::uint32_t local_id_ = 0;
};

// A receiver of a stream's control watch: its value turns true, once, when the control state ends.
using ControlWatch = rt::WatchReceiver<bool>;
// Completes when the peer's next DATA or MESSAGE packet arrives from the stream's remote address;
// fails when the control state ends first.
using PeerActivity = rt::OneshotReceiver<Unit>;

// Sends a bare MESSAGE packet to the peer (its acknowledgement fields keep the peer up to date,
// and it counts as activity there). False, with nothing sent, when the stream has ended or has no
// peer, socket or address.
bool send_message(const StreamControl& c);

// Ends the stream. A connected stream with a running processor is woken, and the processor sends
// the peer a DESTROY and ends; any other stream is finished here and now: its control state ends
// and waiting writes fail with "stream closed". Does nothing once the control state has ended.
void abort(const StreamControl& c);

// Sets the stream's path hook (its foreign-packet hook), replacing and releasing the previous
// one; none removes it.
void set_path_hook(const StreamControl& c, std::optional<PathHook> hook);

// What a stream's counters say at one moment.
struct StreamStats {
  std::uint32_t rtt_ms = 0;  // smoothed round-trip estimate rounded up; 0 while there is none
  std::uint32_t rto_ms = 0;
  std::uint32_t cwnd = 0;    // packets
  std::uint32_t in_flight = 0;
  std::uint64_t delivered_bytes = 0;  // handed to the reader
  bool connected = false;
  std::uint32_t rtt_us = 0;  // the same estimate in microseconds
};
StreamStats stats(const StreamControl& c);

}  // namespace driftsock::native::stream

namespace driftsock::native::stream::handle {

StreamControl control_handle(const DriftStream& h);

}  // namespace driftsock::native::stream::handle

namespace driftsock::native::stream::control {

enum class ChangeStatus : std::uint8_t { Changed, Closed };

struct ChangeOutcome {
  ChangeStatus status = ChangeStatus::Closed;
  // Present when data sent before the change still waits for the peer's acknowledgement.
  std::optional<Confirmation> confirmation;
};

// Moves the stream to `remote_id` at `remote_addr`, sending from `target` from now on. The
// stream's id is claimed in the target socket's table first; the stream stays registered where
// it was, so that packets still on the old path arrive. Errors: "remote port is 0" (invalid
// input), "Remote already changing", "Not yet connected", "socket not bound", "stream id taken on
// target socket". Every refusal leaves the path as it was.
std::expected<ChangeOutcome, IoError> change_remote(const StreamControl& c, const DriftSocket& target,
                                                    std::uint32_t remote_id, const SocketAddr& remote_addr);

// Takes the stream back to a path it left by `change_remote` before that move was confirmed (the
// peer was never heard on the new path): a change still waiting for its confirmation is given
// up, and the packets sent or queued since the move go out again on the path returned to, under
// its remote id. Errors as `change_remote`, except that a pending change does not refuse it.
std::expected<ChangeOutcome, IoError> return_to_path(const StreamControl& c, const DriftSocket& target,
                                                     std::uint32_t remote_id, const SocketAddr& remote_addr);

PeerActivity wait_for_peer(const StreamControl& c);

// A new receiver of the control watch that has seen the current version.
ControlWatch subscribe(const StreamControl& c);

// Completes when the watch changes after the version `rx` has seen, or when the stream state is
// gone; errors::aborted() when the wait was cancelled first.
asio::awaitable<std::expected<void, IoError>> changed(ControlWatch rx);

}  // namespace driftsock::native::stream::control
