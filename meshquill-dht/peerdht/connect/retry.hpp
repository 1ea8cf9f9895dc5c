#pragma once
// The relay keys a connect walks, one attempt per key.

#include <cstdint>
#include <vector>

#include "meshquill-dht/peerdht/connect/options.hpp"

namespace meshquill_dht::peerdht::connect::retry {

// One key: that key. A callback: asked once; its key, or nothing. A list: from index
// `start` modulo its length to the end, then from the beginning, each distinct key once at its
// first place in that walk.
std::vector<Bytes32> relay_key_order(const RelayThrough& source, uint32_t start);

// The "connect: own relay aborted, next key" event.
void log_own_relay_aborted(size_t attempt, size_t of, const std::optional<RelayPick>& relay);

}  // namespace meshquill_dht::peerdht::connect::retry
