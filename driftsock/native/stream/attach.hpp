#pragma once
// Attaching a created stream to a socket: register (the id is entered in the socket's table and
// packets wait in the stream's channel), connect (the peer's id and address are known and the
// processor starts), and listen (only the peer's id is known; the first plausible packet is shown
// to a firewall hook that accepts or refuses its sender).

#include <cstdint>
#include <expected>

#include "driftsock/error.hpp"
#include "driftsock/native/addr.hpp"
#include "driftsock/native/socket_handle.hpp"
#include "driftsock/native/stream/state.hpp"

namespace driftsock::native::stream {
class DriftStream;
}

namespace driftsock::native::stream::handle {

// Enters the stream's id in the socket's table; the processor does not start. (Named with a
// trailing underscore: `register` is a reserved word.)
std::expected<void, IoError> register_(DriftStream& h, const DriftSocket& s);

// Connects the stream to the peer's stream `remote_id` at `remote_addr` on the socket and starts
// its processor. A stream that listens behind a firewall hook on another socket is moved to this
// one instead. Never waits.
std::expected<void, IoError> connect(DriftStream& h, const DriftSocket& s, std::uint32_t remote_id,
                                     const SocketAddr& remote_addr);

}  // namespace driftsock::native::stream::handle

namespace driftsock::native::stream::firewall {

// Starts the stream's processor on the socket knowing only the peer's stream id; the first
// plausible packet, from wherever it comes, is shown to `hook` (called once, on the processor
// task, never while a lock is held), which accepts its sender as the peer or ends the stream.
std::expected<void, IoError> listen(DriftStream& h, const DriftSocket& s, std::uint32_t remote_id, FirewallHook hook);
// As above; packets from sources that `filter` turns down are dropped without reaching the hook,
// which stays armed.
std::expected<void, IoError> listen(DriftStream& h, const DriftSocket& s, std::uint32_t remote_id, FirewallHook hook,
                                    SenderFilter filter);

}  // namespace driftsock::native::stream::firewall
