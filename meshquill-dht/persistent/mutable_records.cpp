// MUTABLE_PUT, MUTABLE_GET, IMMUTABLE_PUT and IMMUTABLE_GET.

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/peerdht/mutable_record.hpp"
#include "meshquill-dht/persistent/handlers.hpp"

namespace meshquill_dht::persistent {

RequestOutcome on_mutable_put(const RequestView& view, NodeStores& stores, Instant now) {
  const auto& r = view.request;
  if (!r.target || !r.token || !r.value) return RequestOutcome::decline();
  auto put = peerdht::decode_mutable_put_request(*r.value);
  if (!put) return RequestOutcome::decline();
  // The target must be the hash of the public key inside the request. Together with the signature
  // check below, this ties each slot to one key pair.
  if (crypto::hash32(put->public_key) != *r.target) return RequestOutcome::decline();
  if (!peerdht::verify_mutable(put->public_key, put->record)) return RequestOutcome::decline();

  const std::string key = target_key(*r.target);
  // An expired record is not returned here, so it no longer constrains the seq, and a held record
  // that does not decode is overwritten. With seq 5 held, a put of 5 gets 16, a put of 4 gets 17
  // and a put of 6 is stored.
  if (auto held_bytes = stores.mutables.get(key, now)) {
    if (auto held = peerdht::decode_mutable_record(*held_bytes)) {
      if (held->seq == put->record.seq) return RequestOutcome::error_code(ERROR_SEQ_REUSED);
      if (held->seq > put->record.seq) return RequestOutcome::error_code(ERROR_SEQ_TOO_LOW);
    }
  }
  auto encoded = compact_encoding::encode_mutable_record(put->record);
  if (!encoded) return RequestOutcome::decline();
  stores.mutables.put(key, std::move(*encoded), now);
  return RequestOutcome::answer();
}

RequestOutcome on_mutable_get(const RequestView& view, NodeStores& stores, Instant now) {
  const auto& r = view.request;
  if (!r.target || !r.value) return RequestOutcome::decline();
  // The request's value carries the lowest seq the requester accepts. If it does not decode, no
  // lower bound applies; with 7 asked for and 6 held, the answer has no value.
  std::optional<uint64_t> min_seq;
  {
    auto state = EncodingState::from_bytes(*r.value);
    if (auto n = compact_encoding::decode_uint(state)) min_seq = *n;
  }
  auto stored = stores.mutables.get(target_key(*r.target), now);
  if (!stored) return RequestOutcome::answer();
  auto record = peerdht::decode_mutable_record(*stored);
  if (!record) return RequestOutcome::answer();
  if (min_seq && record->seq < *min_seq) return RequestOutcome::answer();
  return RequestOutcome::answer(std::move(*stored));
}

RequestOutcome on_immutable_put(const RequestView& view, NodeStores& stores, Instant now) {
  const auto& r = view.request;
  if (!r.target || !r.token || !r.value) return RequestOutcome::decline();
  // The slot is the hash of the bytes, so a repeated put rewrites the same value and renews its
  // write time.
  if (crypto::hash32(*r.value) != *r.target) return RequestOutcome::decline();
  stores.immutables.put(target_key(*r.target), *r.value, now);
  return RequestOutcome::answer();
}

RequestOutcome on_immutable_get(const RequestView& view, NodeStores& stores, Instant now) {
  const auto& r = view.request;
  if (!r.target) return RequestOutcome::decline();
  return RequestOutcome::answer(stores.immutables.get(target_key(*r.target), now));
}

}  // namespace meshquill_dht::persistent
