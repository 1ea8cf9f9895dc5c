#pragma once
// The end of a stream's control state: the control watch reports closed, a pending path change
// and the peer-activity waiters fail, and the socket-table claims are given back.

#include "driftsock/native/stream/state.hpp"

namespace driftsock::native::stream::control {

// Runs under the stream lock (the caller holds it).
void teardown(StreamState& s);

}  // namespace driftsock::native::stream::control
