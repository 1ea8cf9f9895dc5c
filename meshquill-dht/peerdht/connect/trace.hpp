#pragma once
// The handshake trace: one DEBUG line per step of a client connect ("handshake-trace: {stage}
// relay={node} t_ms={ms}"), so that a connect that fails can be followed step by step.

#include <optional>
#include <string>
#include <string_view>

#include "meshquill-dht/compact_encoding.hpp"
#include "rt/clock.hpp"

namespace meshquill_dht::peerdht::connect::trace {

// The line's text: the node as host:port ("-" for none), whole milliseconds since `start`.
std::string line(std::string_view stage, const std::optional<Ipv4Peer>& node, rt::Duration elapsed);

// Emits the line at target meshquill_dht::peerdht::connect; `now` and `start` from one clock.
void stage(std::string_view stage, const std::optional<Ipv4Peer>& node, rt::TimePoint start, rt::TimePoint now);

}  // namespace meshquill_dht::peerdht::connect::trace
