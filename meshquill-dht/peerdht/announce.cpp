/*
 * Looks up a target, then asks nodes that answered, one after another, to store a signed record of
 * the key pair's public key. Each lookup reply supplies the node id and token that go into the
 * signature, and the token also travels with the request, so the value is made anew for each node.
 * The caller gets back both the nodes that replied and those that accepted.
 */
#include "meshquill-dht/peerdht/announce.hpp"

#include <fmt/format.h>

#include "diag/diag.hpp"
#include "meshquill-dht/compact_encoding/announce_record.hpp"
#include "meshquill-dht/messages.hpp"

namespace meshquill_dht::peerdht::announce {

namespace {

constexpr const char* kTarget = "meshquill_dht::peerdht::announce";
constexpr const char* kKind = "server";

std::string short_hex(const Bytes32& key) { return fmt::format("{:02x}{:02x}{:02x}{:02x}", key[0], key[1], key[2], key[3]); }

}  // namespace

EncodingResult<std::vector<uint8_t>> signed_value(const crypto::Namespace& ns, const Bytes32& target,
                                                  const Bytes32& node_id, const Bytes32& token,
                                                  const KeyPair& key_pair) {
  PeerRecord record{key_pair.public_key, {}};
  auto encoded = compact_encoding::encode_peer_record(record);
  if (!encoded) return std::unexpected(encoded.error());
  AnnounceMessage m;
  // The signature covers the encoded form of the same record that is sent in m.peer, so the two
  // must not drift apart.
  m.signature = crypto::sign(key_pair, crypto::announce_signable(ns, target, node_id, token, *encoded, {}));
  m.peer = std::move(record);
  return compact_encoding::encode_announce(m);
}

asio::awaitable<std::expected<AnnounceOutcome, PeerDhtError>> announce(const PeerDhtHandle& dht, const Bytes32& target,
                                                                      const KeyPair& key_pair) {
  const std::string short_target = short_hex(target);
  const std::optional<std::vector<uint8_t>> no_value;
  auto replies = co_await rpc::handle::query_all(dht.rpc, std::nullopt, no_value, target, commands::LOOKUP, false);
  if (!replies) co_return std::unexpected(PeerDhtError(std::move(replies.error())));

  AnnounceOutcome outcome;
  uint64_t tried = 0;
  uint64_t accepted_count = 0;
  for (const rpc::QueryReply& reply : *replies) {
    outcome.closest.push_back(reply.from);
    // Skips instead of stopping, so that closest still receives the later replies: with five
    // usable replies, three nodes are asked and five are listed.
    if (tried == MAX_RELAYS || !reply.token || !reply.id) continue;
    auto value = signed_value(crypto::lazy_ns_announce(), target, *reply.id, *reply.token, key_pair);
    if (!value) co_return std::unexpected(PeerDhtError(value.error()));
    // Counted before the answer is known: a node that refuses uses up one of the three tries and
    // no other node takes its place.
    ++tried;
    rpc::RequestFields fields;
    fields.command = commands::ANNOUNCE;
    fields.target = target;
    fields.token = reply.token;
    fields.value = std::move(*value);
    auto answer = co_await rpc::handle::request_to(dht.rpc, std::move(fields), reply.from);
    // A failed request and a response with a nonzero error both count as a refusal, and neither
    // ends the loop.
    const bool accepted = answer && answer->response.error == 0;
    DIAG_DEBUG(kTarget, "announce: ANNOUNCE sent", diag::f("to", reply.from.message()), diag::f("accepted", accepted),
               diag::f("kind", kKind), diag::f("target", short_target));
    if (!accepted) continue;
    if (accepted_count < MAX_RELAYS) ++accepted_count;
    // The address comes from the lookup reply, not from the answer to ANNOUNCE. Without one the
    // acceptance is counted but not listed.
    if (reply.to) outcome.announced.push_back(HolepunchRelay{reply.from, *reply.to});
  }
  DIAG_DEBUG(kTarget, "announce done", diag::f("kind", kKind), diag::f("relays_accepted", accepted_count),
             diag::f("relays_tried", tried), diag::f("target", short_target));
  // Acceptance by no node is still returned as an outcome, with announced empty, not as an error.
  if (accepted_count == 0)
    DIAG_WARN(kTarget, "announce done with no relays accepted", diag::f("kind", kKind), diag::f("relays_tried", tried),
              diag::f("target", short_target));
  co_return outcome;
}

}  // namespace meshquill_dht::peerdht::announce
