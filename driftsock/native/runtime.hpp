#pragma once
// Stream creation for the layers above, and the process's stream-id source.

#include <cstdint>

#include "driftsock/native/stream/handle.hpp"

namespace driftsock::native::runtime {

// A new, unattached stream with the given local id. Touches no socket and sends nothing.
stream::DriftStream create_stream(std::uint32_t local_id);

// A fresh local stream id: the process starts from a value drawn from the secure random source
// and counts up by one from there.
std::uint32_t next_stream_id();

}  // namespace driftsock::native::runtime
