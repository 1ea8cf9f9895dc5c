/*
 * Turns what arrives on a punch socket into at most one Connected event for the whole puncher.
 * spawn() moves the receivers out of the socket and starts run() as a task. On the initiator's
 * side run() waits for a probe; on the other side it reflects probes and watches for a stray
 * packet at the same time. The tasks of one puncher share the `connected` flag, and whichever sets
 * it first sends the event.
 */
#include "meshquill-dht/holepuncher/recv_adapter.hpp"

#include <array>

#include <asio/experimental/awaitable_operators.hpp>

#include "diag/diag.hpp"
#include "meshquill-dht/spawn_unit.hpp"

namespace meshquill_dht::holepuncher::recv_adapter {

namespace {

constexpr std::array<uint8_t, 1> PROBE{0};

// Whether this socket is the first of its puncher to see the path open.
bool first_to_fire(std::atomic<bool>& connected) {
  // The exchange succeeds for one caller only, even when adapters run on several threads. Nothing
  // here sets the flag back.
  bool expected = false;
  return connected.compare_exchange_strong(expected, true);
}

// Reflecting never fires Connected: on the passive side a probe is only answered, and the event is
// left to watch_strays().
asio::awaitable<void> reflect(driftsock::DriftSocket socket, socket_pool::ProbeReceiver probes) {
  for (;;) {
    auto from = co_await probes.recv();
    if (!from) co_return;  // the pool's receive loop for the socket has stopped, or we were aborted
    DIAG_INFO("meshquill::_events::holepunch::passive_reflected", "holepuncher(passive): probe received, reflecting",
              diag::f("addr", *from));
    (void)driftsock::send_datagram(socket, PROBE, *from);
  }
}

// The first stray transport packet: the initiator's stream, sent to this socket.
asio::awaitable<void> watch_strays(driftsock::DriftSocket socket, socket_pool::StrayReceiver strays,
                                   EventSender events, std::shared_ptr<std::atomic<bool>> connected) {
  // Reads a single packet: whether it wins the flag or loses it, this watcher is done.
  auto from = co_await strays.recv();
  if (!from || !first_to_fire(*connected)) co_return;
  DIAG_INFO("meshquill::_events::holepunch::passive_stream", "holepuncher(passive): peer's stream arrived, firing Connected",
            diag::f("addr", *from));
  (void)events.send(HolepunchEvent(Connected{*from, std::move(socket)}));
}

}  // namespace

std::optional<rt::TaskHandle<void>> spawn(const asio::any_io_executor& ex, socket_pool::PunchSocket& socket,
                                          bool is_initiator, EventSender events,
                                          std::shared_ptr<std::atomic<bool>> connected) {
  // Returns before anything is taken, so the stray receiver stays in the socket.
  if (!socket.probes) return std::nullopt;
  socket_pool::ProbeReceiver probes = std::move(*socket.probes);
  // A moved-from optional still holds a value; the reset makes a second spawn() on this socket
  // return none instead of reading from an emptied receiver.
  socket.probes.reset();
  std::optional<socket_pool::StrayReceiver> strays;
  // On the initiator's side the stray receiver stays where it is.
  if (!is_initiator) strays = std::exchange(socket.strays, std::nullopt);
  return spawn_unit::spawn_on(ex, run(socket.socket, std::move(probes), std::move(strays), std::move(events),
                                      std::move(connected), is_initiator));
}

// The parameters are taken by value because the coroutine outlives the spawn() call that made it;
// references to the PunchSocket could dangle once that is moved.
asio::awaitable<void> run(driftsock::DriftSocket socket, socket_pool::ProbeReceiver probes,
                          std::optional<socket_pool::StrayReceiver> strays, EventSender events,
                          std::shared_ptr<std::atomic<bool>> connected, bool is_initiator) {
  if (!is_initiator) {
    if (!strays) {
      co_await reflect(std::move(socket), std::move(probes));
      co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    auto reflecting = reflect(socket, std::move(probes));
    auto watching = watch_strays(socket, std::move(*strays), std::move(events), std::move(connected));
    // `&&` waits for both, so probes are still reflected after the watcher has finished. With `||`
    // the first stray packet would end the reflecting.
    co_await (std::move(reflecting) && std::move(watching));
    co_return;
  }
  for (;;) {
    auto from = co_await probes.recv();
    if (!from) co_return;  // the pool's receive loop for the socket has stopped, or we were aborted
    // A socket that lost keeps draining its probes until its receiver ends.
    if (!first_to_fire(*connected)) continue;  // another socket fired first
    DIAG_INFO("meshquill::_events::holepunch::probe_received", "holepuncher(initiator): probe received, firing Connected",
              diag::f("addr", *from));
    (void)events.send(HolepunchEvent(Connected{*from, socket}));
    co_return;
  }
}

}  // namespace meshquill_dht::holepuncher::recv_adapter
