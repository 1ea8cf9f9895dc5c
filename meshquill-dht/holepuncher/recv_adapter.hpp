#pragma once
// The task that watches the probes arriving on one punch socket. On the initiator's side the
// first probe proves the path open and is reported as Connected (once per puncher, whichever of
// its sockets hears first); on the other side every probe is answered with a probe to its
// sender, which opens our NAT towards it.
//
// The other side also learns which of its sockets the initiator chose: the initiator opens its
// stream towards the socket whose probe it heard, and that socket is not always the one where the
// stream waits (a random NAT gives every socket of a many-socket punch its own port). The first
// transport packet that no stream on a socket took is therefore reported as Connected too, with
// that socket, so that the waiting stream can move there.

#include <atomic>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "meshquill-dht/holepuncher/holepuncher.hpp"

namespace meshquill_dht::holepuncher::recv_adapter {

// Takes the probe receiver (and, on the passive side, the stray-packet receiver) out of the
// socket and starts the adapter on `ex`; none when the socket has no probe receiver.
std::optional<rt::TaskHandle<void>> spawn(const asio::any_io_executor& ex, socket_pool::PunchSocket& socket,
                                          bool is_initiator, EventSender events,
                                          std::shared_ptr<std::atomic<bool>> connected);

asio::awaitable<void> run(driftsock::DriftSocket socket, socket_pool::ProbeReceiver probes,
                          std::optional<socket_pool::StrayReceiver> strays, EventSender events,
                          std::shared_ptr<std::atomic<bool>> connected, bool is_initiator);

}  // namespace meshquill_dht::holepuncher::recv_adapter
