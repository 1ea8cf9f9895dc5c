// FIND_PEER and LOOKUP.

#include "meshquill-dht/persistent/handlers.hpp"

namespace meshquill_dht::persistent {

RequestOutcome on_find_peer(const RequestView& view, NodeStores& stores, Instant now) {
  if (!view.request.target) return RequestOutcome::decline();
  // Only a server that announced itself under the target is found; other announcements are not.
  if (const ServerEntry* server = stores.servers.get(target_key(*view.request.target), now))
    return RequestOutcome::answer(server->peer);
  // An unknown or stale target is still answered, with error 0 and no value; declining is kept for
  // a request without a target.
  return RequestOutcome::answer();
}

RequestOutcome on_lookup(const RequestView& view, NodeStores& stores, Instant now) {
  if (!view.request.target) return RequestOutcome::decline();
  const std::string key = target_key(*view.request.target);

  LookupReply reply;
  // This call also prunes the target's expired records and hands back a copy, oldest insert first.
  // Records that do not decode are skipped and take no place in the answer.
  for (const auto& record : stores.announcements.fresh_records(key, now)) {
    if (reply.peers.size() >= LOOKUP_MAX_PEERS) break;
    if (record.value.size() < 32) continue;
    if (auto peer = compact_encoding::decode_peer_record(record.value)) reply.peers.push_back(std::move(*peer));
  }
  // The self-announced server gets a place only if one is left: after 19 peers it becomes the
  // 20th, after 20 it is left out.
  if (reply.peers.size() < LOOKUP_MAX_PEERS) {
    if (const ServerEntry* server = stores.servers.get(key, now))
      if (auto peer = compact_encoding::decode_peer_record(server->peer)) reply.peers.push_back(std::move(*peer));
  }
  if (auto bump = stores.bumps.get(key, now)) {
    auto state = EncodingState::from_vec(std::move(*bump));
    if (auto n = compact_encoding::decode_uint(state)) reply.bump = *n;
  }
  // A bump of 0 counts as none, so with no peers either the answer carries no value, as it does
  // when encoding fails.
  if (reply.peers.empty() && reply.bump == 0) return RequestOutcome::answer();
  auto encoded = compact_encoding::encode_lookup_reply(reply);
  if (!encoded) return RequestOutcome::answer();
  return RequestOutcome::answer(std::move(*encoded));
}

}  // namespace meshquill_dht::persistent
