/*
 * Prepares a stream's state from transport switches, on top of the plain values its default
 * constructor leaves. Null switches mean that the process's own readers decide each setting.
 */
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
  using fix::TransportSwitches;
  if (std::optional<std::uint32_t> k = fix::switch_value(switches, &TransportSwitches::auto_window, fix::read_rwa)) {
    const bool pressure = fix::switch_value(switches, &TransportSwitches::pressure_growth, fix::read_rwp);
    s.recv_auto = recv_window::make_auto(*k, pressure, switches);
    // Auto-tuning starts from 64 KiB; without it the window is a fixed 4 MiB.
    s.recv_window = 65536;
  } else {
    s.recv_auto.reset();
    s.recv_window = 4194304;
  }
  s.pacer.debt_mode = fix::switch_value(switches, &TransportSwitches::pacer_debt, fix::read_nodebt);
  if (switches && switches->from_environment) (void)fix::recv_budget();
  // The caller's budget counts only together with explicit switches: null switches take the
  // process's budget and ignore the argument.
  s.recv_budget = switches ? std::move(budget) : fix::recv_budget();
  s.bbr.min_rtt_stamp = now;
}

}  // namespace driftsock::native::stream
