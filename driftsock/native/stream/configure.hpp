#pragma once
// `native::stream::configure`: applies `StreamOptions` to a stream, each option under the stream
// lock taken for it alone, in a fixed order: receive-window cap, send-window cap, send buffer,
// receive budget, auto-tuning.

#include "driftsock/native/stream/state.hpp"

namespace driftsock::native::stream {

// Returns whether a window update was sent (the receive-window cap opened at least another
// quarter of the window while the peer had seen less than three quarters).
bool configure(const SharedState& state, const StreamOptions& options);

}  // namespace driftsock::native::stream
