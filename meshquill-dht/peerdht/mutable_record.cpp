/*
 * Encodes, decodes, signs and verifies mutable records. A put request is a public key followed by
 * the same bytes as a bare record, so both forms share write_record and read_record. Signing and
 * verifying both rebuild the signed bytes through mutable_signable, so a change to its layout
 * invalidates existing signatures. Decoding does not check the signature; that takes a separate
 * call to verify_mutable.
 */
#include "meshquill-dht/peerdht/mutable_record.hpp"

#include <algorithm>

#include "meshquill-dht/encoding_try.hpp"

namespace meshquill_dht {

namespace {

// Has to match what write_record emits, because the buffer is sized from it beforehand. A seq of 5
// with a 3-byte value takes 1 + (1 + 3) + 64 = 69 bytes.
size_t record_size(const MutableRecord& r) {
  return compact_encoding::uint_size(r.seq) + compact_encoding::buffer_size(r.value.size()) + 64;
}

EncodingResult<void> write_record(EncodingState& state, const MutableRecord& r) {
  // Refused before anything is written: 2^53 - 1 still passes, 2^53 does not.
  if (r.seq > compact_encoding::MAX_SAFE_UINT) return std::unexpected(EncodingError(EncodingError::UintOutOfRange{r.seq}));
  compact_encoding::encode_uint(state, r.seq);
  compact_encoding::encode_buffer(state, r.value);
  compact_encoding::encode_fixed64(state, r.signature);
  return {};
}

EncodingResult<MutableRecord> read_record(EncodingState& state) {
  // Fields are read in the order write_record puts them; the first one that fails ends the
  // decoding with its error.
  MESHQUILL_DHT_TRY_DECODE(seq, compact_encoding::decode_uint(state));
  MESHQUILL_DHT_TRY_DECODE(value, compact_encoding::decode_buffer(state));
  MESHQUILL_DHT_TRY_DECODE(signature, compact_encoding::decode_fixed64(state));
  return MutableRecord{seq, std::move(value), signature};
}

}  // namespace

namespace compact_encoding {

EncodingResult<std::vector<uint8_t>> encode_mutable_record(const MutableRecord& record) {
  auto state = EncodingState::with_size(record_size(record));
  MESHQUILL_DHT_TRY(write_record(state, record));
  return std::move(state).finish();
}

EncodingResult<std::vector<uint8_t>> encode_mutable_put_request(const MutablePutRequest& request) {
  auto state = EncodingState::with_size(32 + record_size(request.record));
  encode_fixed32(state, request.public_key);
  MESHQUILL_DHT_TRY(write_record(state, request.record));
  return std::move(state).finish();
}

}  // namespace compact_encoding

namespace peerdht {

EncodingResult<MutableRecord> decode_mutable_record(std::span<const uint8_t> bytes) {
  auto state = EncodingState::from_bytes(bytes);
  return read_record(state);
}

EncodingResult<MutablePutRequest> decode_mutable_put_request(std::span<const uint8_t> bytes) {
  auto state = EncodingState::from_bytes(bytes);
  MESHQUILL_DHT_TRY_DECODE(public_key, compact_encoding::decode_fixed32(state));
  MESHQUILL_DHT_TRY_DECODE(record, read_record(state));
  return MutablePutRequest{public_key, std::move(record)};
}

std::array<uint8_t, 64> mutable_signable(uint64_t seq, std::span<const uint8_t> value) {
  auto state = EncodingState::with_size(compact_encoding::uint_size(seq) + compact_encoding::buffer_size(value.size()));
  compact_encoding::encode_uint(state, seq);
  compact_encoding::encode_buffer(state, value);
  const std::vector<uint8_t> body = std::move(state).finish();
  std::array<uint8_t, 64> out{};
  const auto& ns = crypto::lazy_ns_mutable_put();
  // The namespace takes bytes 0 to 31 and the digest bytes 32 to 63, so the signed message has the
  // same length however long the value is.
  std::copy(ns.begin(), ns.end(), out.begin());
  const auto digest = crypto::hash32(body);
  std::copy(digest.begin(), digest.end(), out.begin() + 32);
  return out;
}

MutableRecord sign_mutable(const KeyPair& key_pair, uint64_t seq, std::vector<uint8_t> value) {
  MutableRecord record{seq, std::move(value), {}};
  // Signs record.value, since `value` itself was moved from on the line above.
  record.signature = crypto::sign(key_pair, mutable_signable(seq, record.value));
  return record;
}

// Shows only that the key signed this seq and value; whether the seq is newer than a stored one is
// not compared here.
bool verify_mutable(const Bytes32& public_key, const MutableRecord& record) {
  return crypto::verify(public_key, mutable_signable(record.seq, record.value), record.signature);
}

}  // namespace peerdht
}  // namespace meshquill_dht
