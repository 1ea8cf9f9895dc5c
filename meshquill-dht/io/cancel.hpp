#pragma once
// Cancelling every request of one owner (a session or a query) at once.

#include <cstdint>
#include <vector>

#include "meshquill-dht/io/state.hpp"

namespace meshquill_dht::io::cancel {

// Takes every request of `owner` out of the in-flight list and the send queue and returns their
// tids in the order they were taken; the caller answers them.
std::vector<uint16_t> cancel_owner(IoState& io, const RequestOwner& owner);

}  // namespace meshquill_dht::io::cancel
