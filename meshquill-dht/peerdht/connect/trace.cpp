/*
 * Formats and emits the trace line for one step of a connect; stage computes the elapsed time and
 * leaves the text to line.
 */
#include "meshquill-dht/peerdht/connect/trace.hpp"

#include <chrono>

#include <fmt/format.h>

#include "diag/diag.hpp"

namespace meshquill_dht::peerdht::connect::trace {

std::string line(std::string_view stage, const std::optional<Ipv4Peer>& node, rt::Duration elapsed) {
  // The cast truncates, so 1999 microseconds print as 1, and a negative elapsed time prints as 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return fmt::format("handshake-trace: {} relay={} t_ms={}", stage, node ? node->message() : std::string("-"),
                     ms < 0 ? 0 : ms);
}

void stage(std::string_view stage, const std::optional<Ipv4Peer>& node, rt::TimePoint start, rt::TimePoint now) {
  DIAG_DEBUG("meshquill_dht::peerdht::connect", line(stage, node, now - start));
}

}  // namespace meshquill_dht::peerdht::connect::trace
