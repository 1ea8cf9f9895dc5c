#include "driftsock/native/stream/state.hpp"

#include "driftsock/native/stream/fix.hpp"
#include "driftsock/native/stream/recv_window.hpp"

namespace driftsock::native::stream {

StreamState::StreamState() = default;
StreamState::~StreamState() = default;

void fill_from_switches(StreamState& s, std::uint32_t local_id, Instant now, const fix::TransportSwitches* switches,
                        std::shared_ptr<ReceiveBudget> budget) {
  s.local_id = local_id;
  if (switches) s.switches = *switches;
  if (std::optional<std::uint32_t> k = switches ? switches->auto_window : fix::read_rwa()) {
    s.recv_auto = recv_window::make_auto(*k, switches ? switches->pressure_growth : fix::read_rwp(), switches);
    s.recv_window = 65536;
  } else {
    s.recv_auto.reset();
    s.recv_window = 4194304;
  }
  s.pacer.debt_mode = switches ? switches->pacer_debt : fix::read_nodebt();
  s.recv_budget = switches ? std::move(budget) : fix::recv_budget();
  s.bbr.min_rtt_stamp = now;
}

}  // namespace driftsock::native::stream
