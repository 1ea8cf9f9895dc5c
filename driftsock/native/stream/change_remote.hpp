#pragma once
// The path change of a connected stream: the peer's stream id, its address and the UDP socket
// the stream sends on are replaced together under the stream lock, and the MTU search starts
// again on the new path. Packets built before the change keep going where they went until the
// peer is first heard on the new path; from then on they go there too. When some of them are
// still unacknowledged, the change waits for a confirmation: it completes once the peer has
// acknowledged everything sent before the change (after that the old path carries nothing of
// this stream any more), and fails when the stream's control state ends first.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "driftsock/error.hpp"
#include "driftsock/native/addr.hpp"
#include "driftsock/native/stream/state.hpp"
#include "rt/oneshot.hpp"

namespace driftsock::native::stream {

// Completes when a path change is confirmed; fails (the sender is dropped) when the stream's
// control state is torn down first.
using Confirmation = rt::OneshotReceiver<Unit>;

// Whether the stream's control watch reports the control state ended.
bool control_closed(const StreamState& s);

}  // namespace driftsock::native::stream

namespace driftsock::native::stream::change_remote {

enum class Check : std::uint8_t { Ok, Closed };

// Under the stream lock: may the path change now? Closed once the control state has ended;
// "Remote already changing" while an earlier change waits for its confirmation; "Not yet
// connected" for a stream without a peer.
std::expected<Check, IoError> check(const StreamState& s);

// Under the stream lock, after a successful check: switches the path and resets the MTU search.
// Returns the confirmation receiver when data sent before the change is still unacknowledged;
// nothing when the change is complete at once.
std::optional<Confirmation> apply(StreamState& s, std::shared_ptr<UdpSocket> udp, std::uint32_t remote_id,
                                  const SocketAddr& remote_addr);

// Under the stream lock: every packet in flight or queued goes to the current remote address from
// now on, carrying the current remote id (a copy is made of one that is being sent right now).
void readdress_in_flight(StreamState& s);

// Under the stream lock, for a packet from the peer's current address: the first one while a
// change waits for its confirmation proves that the peer is on the new path, and the packets
// still aimed at the old path go over to it. The old path may never acknowledge them: the peer
// may never have been there (it reached us straight while a relay was pairing us) or have left.
void on_peer_heard(StreamState& s);

// Under the stream lock, after every packet's acknowledgements: confirms a pending change once
// the peer's cumulative acknowledgement has reached the change's sequence number.
void confirm_if_reached(StreamState& s);

}  // namespace driftsock::native::stream::change_remote
