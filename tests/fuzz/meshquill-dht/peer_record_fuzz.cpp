// Fuzzes the ANNOUNCE / UNANNOUNCE value decoder and the peer record inside it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/meshquill-dht/round_trip.hpp"
#include "meshquill-dht/compact_encoding/announce_record.hpp"

using namespace meshquill_dht;
namespace ce = meshquill_dht::compact_encoding;

// Both decoders read the same bytes independently, so input refused as an announce is still tried
// as a bare peer record. That reaches the record decoder without a valid announce around it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  if (const auto announce = ce::decode_announce(input)) {
    fuzz_wire::round_trip(
        *announce, [](const AnnounceMessage& m) { return ce::encode_announce(m); },
        [](const std::vector<uint8_t>& bytes) { return ce::decode_announce(bytes); });
  }
  if (const auto record = ce::decode_peer_record(input)) {
    fuzz_wire::round_trip(
        *record, [](const PeerRecord& r) { return ce::encode_peer_record(r); },
        [](const std::vector<uint8_t>& bytes) { return ce::decode_peer_record(bytes); });
  }
  return 0;
}
