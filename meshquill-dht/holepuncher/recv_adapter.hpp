#pragma once
// The task that watches the probes arriving on one punch socket. On the initiator's side the
// first probe proves the path open and is reported as Connected (once per puncher, whichever of
// its sockets hears first); on the other side every probe is answered with a probe to its
// sender, which opens our NAT towards it.

#include <atomic>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "meshquill-dht/holepuncher/holepuncher.hpp"

namespace meshquill_dht::holepuncher::recv_adapter {

// Takes the probe receiver out of the socket and starts the adapter on `ex`; none when the socket
// has no probe receiver.
std::optional<rt::TaskHandle<void>> spawn(const asio::any_io_executor& ex, socket_pool::PunchSocket& socket,
                                          bool is_initiator, EventSender events,
                                          std::shared_ptr<std::atomic<bool>> connected);

asio::awaitable<void> run(driftsock::DriftSocket socket, socket_pool::ProbeReceiver probes, EventSender events,
                          std::shared_ptr<std::atomic<bool>> connected, bool is_initiator);

}  // namespace meshquill_dht::holepuncher::recv_adapter
