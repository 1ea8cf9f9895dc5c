#pragma once
// Mutable records: a value owned by an Ed25519 key, stored under BLAKE2b-256 of that key, with a
// sequence number that only grows. The record's signature covers the namespace of mutable puts and
// a digest of the sequence number and the value.

#include <cstdint>
#include <span>
#include <vector>

#include "meshquill-dht/compact_encoding.hpp"
#include "meshquill-dht/crypto.hpp"

namespace meshquill_dht {

// On the wire: seq (compact uint), value (length-prefixed), signature (64 bytes).
struct MutableRecord {
  uint64_t seq = 0;
  std::vector<uint8_t> value;
  Bytes64 signature{};
  friend bool operator==(const MutableRecord&, const MutableRecord&) = default;
};

// The value of a MUTABLE_PUT request: the owner's public key, then the record.
struct MutablePutRequest {
  Bytes32 public_key{};
  MutableRecord record;
  friend bool operator==(const MutablePutRequest&, const MutablePutRequest&) = default;
};

namespace compact_encoding {
// Fails only for a seq that is not below 2^53.
EncodingResult<std::vector<uint8_t>> encode_mutable_record(const MutableRecord& record);
EncodingResult<std::vector<uint8_t>> encode_mutable_put_request(const MutablePutRequest& request);
}  // namespace compact_encoding

namespace peerdht {

// Bytes after the signature are ignored; fewer than 64 bytes left for it is out of bounds.
EncodingResult<MutableRecord> decode_mutable_record(std::span<const uint8_t> bytes);
EncodingResult<MutablePutRequest> decode_mutable_put_request(std::span<const uint8_t> bytes);

// The 64 signed bytes: NS_MUTABLE_PUT, then BLAKE2b-256 of compact uint seq ‖ compact buffer value.
std::array<uint8_t, 64> mutable_signable(uint64_t seq, std::span<const uint8_t> value);

// A record signed by the key pair.
MutableRecord sign_mutable(const KeyPair& key_pair, uint64_t seq, std::vector<uint8_t> value);
bool verify_mutable(const Bytes32& public_key, const MutableRecord& record);

}  // namespace peerdht
}  // namespace meshquill_dht
