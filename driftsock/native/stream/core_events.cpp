#include "driftsock/native/stream/core_events.hpp"

namespace driftsock::native::stream::events {

void bbr_transition(congestion::BbrMode, congestion::BbrMode, const char*) {}
void bbr_on_ack(congestion::BbrMode, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void mtu_probeify(std::uint64_t, std::uint32_t) {}
void mtu_probe_failed(std::uint32_t, std::uint32_t) {}
void mtu_probe_acked(std::uint64_t, std::uint64_t, MtuState) {}
void rto_fired(std::uint32_t, const std::optional<SocketAddr>&, std::uint32_t, std::uint32_t, std::uint32_t) {}
void rto_failed(const RtoFailure&) {}

}  // namespace driftsock::native::stream::events
