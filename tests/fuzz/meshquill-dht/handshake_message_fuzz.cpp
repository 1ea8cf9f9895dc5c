// Fuzzes the PEER_HANDSHAKE value decoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/meshquill-dht/round_trip.hpp"
#include "meshquill-dht/messages.hpp"

using namespace meshquill_dht;

// Refused input is a normal result and ends the run. An accepted value goes to round_trip, where
// any mismatch aborts the process and so shows up as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto decoded = messages::decode_handshake(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  fuzz_wire::round_trip(
      *decoded, [](const HandshakeMessage& m) { return messages::encode_handshake(m); },
      [](const std::vector<uint8_t>& bytes) { return messages::decode_handshake(bytes); });
  return 0;
}
