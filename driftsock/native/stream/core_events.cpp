/*
 * Writes the transport's events as diagnostic lines with named fields. The event functions work
 * only from the values passed in and change no stream state. The formatters above them turn modes,
 * states and optional addresses into text. They must be declared before the first line that prints
 * such a value, and outside the events namespace, which is why that namespace is closed and opened
 * again around one of them.
 */
#include "driftsock/native/stream/core_events.hpp"

#include <fmt/format.h>

#include "diag/diag.hpp"

// Mode and state names print bare, as names rather than texts.
template <>
struct fmt::formatter<driftsock::native::congestion::BbrMode> : fmt::formatter<std::string_view> {
  // Formatting goes through the string_view formatter, whose parse is inherited, so width and
  // alignment in a format spec apply to the name.
  auto format(driftsock::native::congestion::BbrMode m, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(driftsock::native::congestion::mode_name(m), ctx);
  }
};
template <>
struct fmt::formatter<driftsock::native::stream::MtuState> : fmt::formatter<std::string_view> {
  auto format(driftsock::native::stream::MtuState s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(driftsock::native::stream::to_text(s), ctx);
  }
};

namespace driftsock::native::stream::events {

namespace {

// An optional address prints as Some(address) or None.
struct MaybeAddr {
  // Holds a reference, not a copy, so the optional must outlive the wrapper; the functions below
  // build it as a local around an argument of theirs.
  const std::optional<SocketAddr>& a;
};

}  // namespace

}  // namespace driftsock::native::stream::events

template <>
struct fmt::formatter<driftsock::native::stream::events::MaybeAddr> : fmt::formatter<std::string_view> {
  auto format(const driftsock::native::stream::events::MaybeAddr& m, format_context& ctx) const {
    if (!m.a) return fmt::formatter<std::string_view>::format("None", ctx);
    // The whole text is built first and then formatted as one string, so a width covers
    // "Some(...)" and not just the address inside it.
    return fmt::formatter<std::string_view>::format(fmt::format("Some({})", *m.a), ctx);
  }
};

namespace driftsock::native::stream::events {

using congestion::BbrMode;

// Only the mode being entered picks the target: ProbeBw to ProbeRtt is logged under probe_rtt,
// ProbeRtt to ProbeBw under mode. Message and fields are the same in both branches, so a filter on
// one target sees only part of the transitions.
void bbr_transition(BbrMode from, BbrMode to) {
  // Leaving start-up and entering ProbeRtt belong to the round-trip probe; the way back and
  // entering ProbeBw to the mode switch.
  if (to == BbrMode::Drain || to == BbrMode::ProbeRtt) {
    DIAG_DEBUG("driftsock::native::congestion::bbr::probe_rtt", "bbr: mode transition", diag::f("from", from),
               diag::f("to", to));
  } else {
    DIAG_DEBUG("driftsock::native::congestion::bbr::mode", "bbr: mode transition", diag::f("from", from),
               diag::f("to", to));
  }
}

// The pacing rate is in bytes per millisecond, so a value of 1250 means 10 Mbit/s.
void bbr_on_ack(BbrMode mode, std::uint32_t cwnd, std::uint32_t pacing_bytes_per_ms, std::uint32_t delivered,
                std::uint32_t inflight) {
  DIAG_DEBUG("driftsock::native::congestion::on_ack", "bbr: on_ack update", diag::f("mode", mode), diag::f("cwnd", cwnd),
             diag::f("pacing_bytes_per_ms", pacing_bytes_per_ms), diag::f("delivered", delivered),
             diag::f("inflight", inflight));
}

// Logged at trace level, below the debug level of the other MTU events, so a debug log shows how
// probes ended but not how they were built.
void mtu_probeify(std::uint64_t probe_size, std::uint32_t padding) {
  DIAG_TRACE("driftsock::native::stream::mtu", "mtu: probeify", diag::f("probe_size", probe_size),
             diag::f("padding", padding));
}

void mtu_probe_failed(std::uint32_t failures, std::uint32_t max) {
  DIAG_DEBUG("driftsock::native::stream::loss", "mtu: probe failed (retransmit)", diag::f("failures", failures),
             diag::f("max", max));
}

// Prints the MTU before and after, so the gain of a probe can be read from one line; the state
// appears by name through the formatter above.
void mtu_probe_acked(std::uint64_t old_mtu, std::uint64_t new_mtu, MtuState state) {
  DIAG_DEBUG("driftsock::native::stream::mtu", "mtu: probe acked", diag::f("old_mtu", old_mtu),
             diag::f("new_mtu", new_mtu), diag::f("state", state));
}

// The remote address may be empty, as for a stream that listens knowing only the peer's id, and
// then prints as None.
void rto_fired(std::uint32_t local_id, const std::optional<SocketAddr>& remote, std::uint32_t rto_ms,
               std::uint32_t timeouts, std::uint32_t unacked) {
  const MaybeAddr addr{remote};
  DIAG_DEBUG("driftsock::native::stream::timers", "stream rto fired", diag::f("local_id", local_id),
             diag::f("remote_addr", addr), diag::f("rto_ms", rto_ms), diag::f("timeouts", timeouts),
             diag::f("unacked", unacked));
}

// Logged as a warning, unlike a single timeout, because here the stream has failed.
void rto_failed(const RtoFailure& f) {
  const MaybeAddr addr{f.remote_addr};
  // An absent end sequence drops its field from the line, whereas an absent address prints None.
  // The two calls are otherwise identical, so a field added to one belongs in the other too.
  if (f.end_seq) {
    DIAG_WARN("driftsock::native::stream::send_step", "stream failed: exceeded max RTO timeouts",
              diag::f("local_id", f.local_id), diag::f("remote_addr", addr), diag::f("unacked", f.unacked),
              diag::f("closing", f.closing), diag::f("age_ms", f.age_ms), diag::f("rx", f.rx),
              diag::f("last_rx_ms", f.last_rx_ms), diag::f("remote_acked", f.remote_acked),
              diag::f("end_seq", *f.end_seq), diag::f("rto_ms", f.rto_ms));
  } else {
    DIAG_WARN("driftsock::native::stream::send_step", "stream failed: exceeded max RTO timeouts",
              diag::f("local_id", f.local_id), diag::f("remote_addr", addr), diag::f("unacked", f.unacked),
              diag::f("closing", f.closing), diag::f("age_ms", f.age_ms), diag::f("rx", f.rx),
              diag::f("last_rx_ms", f.last_rx_ms), diag::f("remote_acked", f.remote_acked),
              diag::f("rto_ms", f.rto_ms));
  }
}

}  // namespace driftsock::native::stream::events
