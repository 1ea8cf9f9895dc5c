#include "meshquill-dht/holepuncher/recv_adapter.hpp"

#include <array>

#include "diag/diag.hpp"
#include "meshquill-dht/spawn_unit.hpp"

namespace meshquill_dht::holepuncher::recv_adapter {

namespace {
constexpr std::array<uint8_t, 1> PROBE{0};
}

std::optional<rt::TaskHandle<void>> spawn(const asio::any_io_executor& ex, socket_pool::PunchSocket& socket,
                                          bool is_initiator, EventSender events,
                                          std::shared_ptr<std::atomic<bool>> connected) {
  if (!socket.probes) return std::nullopt;
  socket_pool::ProbeReceiver probes = std::move(*socket.probes);
  socket.probes.reset();
  return spawn_unit::spawn_on(
      ex, run(socket.socket, std::move(probes), std::move(events), std::move(connected), is_initiator));
}

asio::awaitable<void> run(driftsock::DriftSocket socket, socket_pool::ProbeReceiver probes, EventSender events,
                          std::shared_ptr<std::atomic<bool>> connected, bool is_initiator) {
  for (;;) {
    auto from = co_await probes.recv();
    if (!from) co_return;  // the pool's receive loop for the socket has stopped, or we were aborted
    if (!is_initiator) {
      DIAG_INFO("meshquill::_events::holepunch::passive_reflected", "holepuncher(passive): probe received, reflecting",
                diag::f("addr", *from));
      (void)driftsock::send_datagram(socket, PROBE, *from);
      continue;
    }
    bool expected = false;
    if (!connected->compare_exchange_strong(expected, true)) continue;  // another socket fired first
    DIAG_INFO("meshquill::_events::holepunch::probe_received", "holepuncher(initiator): probe received, firing Connected",
              diag::f("addr", *from));
    (void)events.send(HolepunchEvent(Connected{*from, socket}));
    co_return;
  }
}

}  // namespace meshquill_dht::holepuncher::recv_adapter
