#include "driftsock/native/stream/state.hpp"

#include "driftsock/native/stream/fix.hpp"
#include "driftsock/native/stream/recv_window.hpp"

namespace driftsock::native::stream {

StreamState::StreamState() = default;
StreamState::~StreamState() = default;

void fill_from_switches(StreamState& s, std::uint32_t local_id, Instant now) {
  s.local_id = local_id;
  if (std::optional<std::uint32_t> k = fix::read_rwa()) {
    s.recv_auto = recv_window::make_auto(*k, fix::read_rwp());
    s.recv_window = 65536;
  } else {
    s.recv_auto.reset();
    s.recv_window = 4194304;
  }
  s.pacer.debt_mode = fix::read_nodebt();
  s.recv_budget = fix::recv_budget();
  s.bbr.min_rtt_stamp = now;
}

}  // namespace driftsock::native::stream
