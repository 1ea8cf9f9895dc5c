#pragma once
// The signed values of ANNOUNCE and UNANNOUNCE requests: the announcing peer's record (its public
// key and relay addresses) and the message that carries it with its signature.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "meshquill-dht/compact_encoding.hpp"

namespace meshquill_dht {

struct PeerRecord {
  Bytes32 public_key{};
  std::vector<Ipv4Peer> relay_addresses;  // at most three when announcing, none when withdrawing
  friend bool operator==(const PeerRecord&, const PeerRecord&) = default;
};

struct AnnounceMessage {
  std::optional<PeerRecord> peer;
  std::optional<Bytes32> refresh;
  std::optional<Bytes64> signature;
  uint64_t bump = 0;  // 0: absent
  friend bool operator==(const AnnounceMessage&, const AnnounceMessage&) = default;
};

// The value of a LOOKUP answer: the peers announced under the target, then its bump.
struct LookupReply {
  std::vector<PeerRecord> peers;
  uint64_t bump = 0;
  friend bool operator==(const LookupReply&, const LookupReply&) = default;
};

namespace compact_encoding {

size_t peer_record_size(const PeerRecord& record);

// Fail only with InvalidIpv4 for a relay address whose host text does not parse.
EncodingResult<std::vector<uint8_t>> encode_peer_record(const PeerRecord& record);
EncodingResult<std::vector<uint8_t>> encode_announce(const AnnounceMessage& message);
EncodingResult<void> encode_peer_record(EncodingState& state, const PeerRecord& record);

EncodingResult<PeerRecord> decode_peer_record(EncodingState& state);
EncodingResult<PeerRecord> decode_peer_record(std::span<const uint8_t> bytes);
// Flag bits above bit 3 and bytes after the last field are ignored.
EncodingResult<AnnounceMessage> decode_announce(std::span<const uint8_t> bytes);

// A count, the peer records, then the bump as a compact uint.
EncodingResult<std::vector<uint8_t>> encode_lookup_reply(const LookupReply& reply);
EncodingResult<LookupReply> decode_lookup_reply(std::span<const uint8_t> bytes);

}  // namespace compact_encoding
}  // namespace meshquill_dht
