#include "driftsock/native/stream/state.hpp"

namespace driftsock::native::stream {

StreamState::StreamState() = default;
StreamState::~StreamState() = default;

}  // namespace driftsock::native::stream
