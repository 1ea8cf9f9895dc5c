/*
 * Converts announce messages, peer records and lookup replies to compact bytes and back. Encoders
 * add up the size first, create a state of that size, then write the fields in the order they were
 * counted; decoders read in the same order. An announce message opens with a flags integer that
 * says which parts follow, while peer records and lookup replies are purely positional. A failing
 * step ends the call with its error, so a half-built result is not returned.
 */
#include "meshquill-dht/compact_encoding/announce_record.hpp"

#include <utility>

#include "meshquill-dht/encoding_try.hpp"

namespace meshquill_dht::compact_encoding {
namespace {
namespace flag {
// These bits are the wire format, and the parts follow the flags in ascending bit order. A message
// with a peer and a signature but nothing else carries 1 | 4 = 5.
constexpr uint64_t PEER = 1, REFRESH = 2, SIGNATURE = 4, BUMP = 8;
}
}  // namespace

// Three encoders size their buffers with this, so it has to count just what encode_peer_record
// writes: the 32-byte key, then the address array.
size_t peer_record_size(const PeerRecord& record) {
  return 32 + ipv4_peer_array_size(record.relay_addresses.size());
}

EncodingResult<void> encode_peer_record(EncodingState& state, const PeerRecord& record) {
  encode_fixed32(state, record.public_key);
  return encode_ipv4_peer_array(state, record.relay_addresses);
}

EncodingResult<std::vector<uint8_t>> encode_peer_record(const PeerRecord& record) {
  auto state = EncodingState::with_size(peer_record_size(record));
  MESHQUILL_DHT_TRY(encode_peer_record(state, record));
  return std::move(state).finish();
}

EncodingResult<std::vector<uint8_t>> encode_announce(const AnnounceMessage& m) {
  uint64_t flags = 0;
  // Starts at one byte for the flags, which are at most 1 + 2 + 4 + 8 = 15. With only refresh and
  // signature set, the flags are 6 and the size is 1 + 32 + 64 = 97.
  size_t size = 1;
  if (m.peer) {
    flags |= flag::PEER;
    size += peer_record_size(*m.peer);
  }
  if (m.refresh) {
    flags |= flag::REFRESH;
    size += 32;
  }
  if (m.signature) {
    flags |= flag::SIGNATURE;
    size += 64;
  }
  // A zero bump is left out altogether, and the decoder then keeps the default 0, so the value
  // survives the round trip without costing a byte.
  if (m.bump != 0) {
    flags |= flag::BUMP;
    size += uint_size(m.bump);
  }
  auto state = EncodingState::with_size(size);
  encode_uint(state, flags);
  // The conditions and order here mirror the sizing above; a part added to one must be added to
  // the other and to decode_announce.
  if (m.peer) MESHQUILL_DHT_TRY(encode_peer_record(state, *m.peer));
  if (m.refresh) encode_fixed32(state, *m.refresh);
  if (m.signature) encode_fixed64(state, *m.signature);
  if (m.bump != 0) encode_uint(state, m.bump);
  return std::move(state).finish();
}

EncodingResult<PeerRecord> decode_peer_record(EncodingState& state) {
  MESHQUILL_DHT_TRY_DECODE(public_key, decode_fixed32(state));
  MESHQUILL_DHT_TRY_DECODE(relays, decode_ipv4_peer_array(state));
  return PeerRecord{public_key, std::move(relays)};
}

EncodingResult<PeerRecord> decode_peer_record(std::span<const uint8_t> bytes) {
  auto state = EncodingState::from_bytes(bytes);
  return decode_peer_record(state);
}

EncodingResult<AnnounceMessage> decode_announce(std::span<const uint8_t> bytes) {
  auto state = EncodingState::from_bytes(bytes);
  AnnounceMessage m;
  MESHQUILL_DHT_TRY_DECODE(flags, decode_uint(state));
  if (flags & flag::PEER) {
    MESHQUILL_DHT_TRY_DECODE(peer, decode_peer_record(state));
    m.peer = std::move(peer);
  }
  if (flags & flag::REFRESH) {
    MESHQUILL_DHT_TRY_DECODE(refresh, decode_fixed32(state));
    m.refresh = refresh;
  }
  if (flags & flag::SIGNATURE) {
    MESHQUILL_DHT_TRY_DECODE(signature, decode_fixed64(state));
    m.signature = signature;
  }
  if (flags & flag::BUMP) {
    MESHQUILL_DHT_TRY_DECODE(bump, decode_uint(state));
    m.bump = bump;
  }
  return m;
}

EncodingResult<std::vector<uint8_t>> encode_lookup_reply(const LookupReply& reply) {
  size_t size = uint_size(reply.peers.size()) + uint_size(reply.bump);
  // Unlike in an announce message, the bump is sized and written even when zero, because no flag
  // could tell the reader that it is absent.
  for (const auto& peer : reply.peers) size += peer_record_size(peer);
  auto state = EncodingState::with_size(size);
  encode_uint(state, reply.peers.size());
  for (const auto& peer : reply.peers) MESHQUILL_DHT_TRY(encode_peer_record(state, peer));
  encode_uint(state, reply.bump);
  return std::move(state).finish();
}

EncodingResult<LookupReply> decode_lookup_reply(std::span<const uint8_t> bytes) {
  auto state = EncodingState::from_bytes(bytes);
  LookupReply reply;
  MESHQUILL_DHT_TRY_DECODE(count, decode_array_length(state));
  for (uint64_t i = 0; i < count; ++i) {
    MESHQUILL_DHT_TRY_DECODE(peer, decode_peer_record(state));
    // Records are appended as they decode and nothing is reserved from count, so memory follows
    // the data actually read rather than a number taken from the input.
    reply.peers.push_back(std::move(peer));
  }
  MESHQUILL_DHT_TRY_DECODE(bump, decode_uint(state));
  reply.bump = bump;
  return reply;
}

}  // namespace meshquill_dht::compact_encoding
