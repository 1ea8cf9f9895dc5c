// Fuzzes the handshake payload decoder (the plaintext of a Noise handshake message).
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/meshquill-dht/round_trip.hpp"
#include "meshquill-dht/compact_encoding/handshake_payload.hpp"

using namespace meshquill_dht;
namespace ce = meshquill_dht::compact_encoding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = ce::decode_handshake_payload(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  // The writer always writes version 1 (and 1 for every part's version): a foreign version does
  // not survive a round trip by design.
  if (decoded->version != HandshakePayload::VERSION) return 0;
  if (decoded->drift) decoded->drift->version = 1;
  if (decoded->secret_stream) decoded->secret_stream->version = 1;
  if (decoded->relay_through) decoded->relay_through->version = 1;
  fuzz_wire::round_trip(
      *decoded, [](const HandshakePayload& p) { return ce::encode_handshake_payload(p); },
      [](const std::vector<uint8_t>& bytes) { return ce::decode_handshake_payload(bytes); });
  return 0;
}
