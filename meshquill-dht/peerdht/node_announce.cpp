// ANNOUNCE and UNANNOUNCE: signed announcements, checked against the node's id and the token it
// gave the sender, so that a signature cannot be replayed to another node or from another address.

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/peerdht/node.hpp"

namespace meshquill_dht::peerdht::node {

namespace {

using persistent::RequestOutcome;
using persistent::RequestView;

// Dereferences target and token unchecked, so callers must have tested both. Without a refresh an
// empty span is signed in its place. The namespace keeps a signature made for announcing from
// passing as one for unannouncing.
bool signature_holds(const crypto::Namespace& ns, const RpcRequest& r, const Bytes32& node_id,
                     const std::vector<uint8_t>& encoded_peer, const std::optional<Bytes32>& refresh,
                     const Bytes32& public_key, const Bytes64& signature) {
  std::span<const uint8_t> refresh_bytes;
  if (refresh) refresh_bytes = *refresh;
  const auto signable = crypto::announce_signable(ns, *r.target, node_id, *r.token, encoded_peer, refresh_bytes);
  return crypto::verify(public_key, signable, signature);
}

// A target that is the hash of the peer's own key means a server announcing itself; with any other
// target the peer is one of possibly several under it.
bool self_announced(const PeerRecord& peer, const Bytes32& target) { return crypto::hash32(peer.public_key) == target; }

}  // namespace

RequestOutcome on_announce(const RequestView& view, persistent::NodeStores& stores,
                           const std::optional<Bytes32>& node_id, Router& router, persistent::Instant now) {
  const RpcRequest& r = view.request;
  if (!node_id || !r.target || !r.token || !r.value) return RequestOutcome::decline();
  auto message = compact_encoding::decode_announce(*r.value);
  if (!message) return RequestOutcome::decline();

  std::optional<PeerRecord> peer = message->peer;
  if (!peer && message->refresh) {
    // A refresh stands for the peer that an earlier announcement with it carried.
    if (auto remembered = stores.refreshes.get(persistent::target_key(*message->refresh), now))
      if (auto decoded = compact_encoding::decode_peer_record(*remembered)) peer = std::move(*decoded);
  }
  // An unknown, expired or undecodable refresh leaves `peer` empty and is declined here. A peer
  // carried in the message itself takes precedence over a remembered one.
  if (!peer || !message->signature) return RequestOutcome::decline();
  auto encoded_peer = compact_encoding::encode_peer_record(*peer);
  if (!encoded_peer) return RequestOutcome::decline();
  if (!signature_holds(crypto::lazy_ns_announce(), r, *node_id, *encoded_peer, message->refresh, peer->public_key,
                       *message->signature))
    return RequestOutcome::decline();

  // The signature was checked over the full relay list, so truncation has to wait until now; only
  // the shortened record is stored.
  auto stored = compact_encoding::encode_peer_record(persistent::truncate_relays(*peer));
  if (!stored) return RequestOutcome::decline();

  const std::string key = persistent::target_key(*r.target);
  const bool self = self_announced(*peer, *r.target);
  if (self) {
    stores.servers.insert(key, persistent::ServerEntry{view.from.host, view.from.port, *stored}, now);
    // Drops an entry the same key may have under this target, so that the peer is not kept in both
    // stores.
    stores.announcements.remove(key, peer->public_key);
  } else {
    stores.announcements.insert(key, peer->public_key, *stored, now);
    // A bump of zero counts as none and leaves an earlier stored one alone.
    if (message->bump != 0) stores.bumps.put(key, compact_encoding::encode_uint_vec(message->bump), now);
  }
  // Last use of `stored`, which is moved away here, so it must stay after the inserts above. The
  // remembered record is the truncated one, and a later refresh is verified against its encoding.
  if (message->refresh) stores.refreshes.put(persistent::target_key(*message->refresh), std::move(*stored), now);

  // Reached only after the signature held, so a declined announcement never changes where
  // handshakes are routed.
  if (self) router::learn_announcer(router, *r.target, view.from, now);
  return RequestOutcome::answer();
}

RequestOutcome on_unannounce(const RequestView& view, persistent::NodeStores& stores,
                             const std::optional<Bytes32>& node_id) {
  const RpcRequest& r = view.request;
  if (!node_id || !r.target || !r.token || !r.value) return RequestOutcome::decline();
  auto message = compact_encoding::decode_announce(*r.value);
  // The peer must be in the message itself: a refresh is covered by the signature but is not
  // looked up here.
  if (!message || !message->peer || !message->signature) return RequestOutcome::decline();
  auto encoded_peer = compact_encoding::encode_peer_record(*message->peer);
  if (!encoded_peer) return RequestOutcome::decline();
  if (!signature_holds(crypto::lazy_ns_unannounce(), r, *node_id, *encoded_peer, message->refresh,
                       message->peer->public_key, *message->signature))
    return RequestOutcome::decline();

  const std::string key = persistent::target_key(*r.target);
  stores.announcements.remove(key, message->peer->public_key);
  // The server entry is stored per target alone, so only the key that hashes to the target may
  // remove it. The answer is the same whether or not anything was there to remove.
  if (self_announced(*message->peer, *r.target)) stores.servers.remove(key);
  return RequestOutcome::answer();
}

}  // namespace meshquill_dht::peerdht::node
