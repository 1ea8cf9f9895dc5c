/*
 * Reads and writes one signed record per public key through queries toward the key's hash.
 * mutable_get queries once and lets newest choose among the replies. mutable_put signs and encodes
 * first, then runs the same command as a query to collect tokens, and sends the record to each
 * node that gave one, together with that node's token. Both refuse to start on a destroyed node
 * and hand package errors on as DhtError.
 */
#include "dht/records.hpp"

#include "meshquill-dht/compact_encoding.hpp"
#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/peerdht/mutable_record.hpp"
#include "meshquill-dht/rpc/handle.hpp"

namespace dht {

using meshquill_dht::Bytes32;
using meshquill_dht::PeerDhtError;
namespace commands = meshquill_dht::commands;
namespace peerdht = meshquill_dht::peerdht;
namespace rpc = meshquill_dht::rpc;

namespace records {

// Take min_seq 2 and seqs 1, 5, 3, 5, 7, with 7 badly signed: 1 is too low, the first 5 is held, 3
// and the second 5 are not above it, 7 fails verification, and the first 5 is returned.
std::optional<MutableValue> newest(std::span<const rpc::QueryReply> replies, const std::array<std::uint8_t, 32>& public_key,
                                   std::uint64_t min_seq) {
  std::optional<meshquill_dht::MutableRecord> held;
  for (const auto& reply : replies) {
    if (!reply.value) continue;
    auto record = peerdht::decode_mutable_record(*reply.value);
    if (!record) continue;
    if (record->seq < min_seq) continue;
    if (held && record->seq <= held->seq) continue;
    // The signature check is the costly step, so it comes after the cheap ones. It has to precede
    // the assignment, or a badly signed high seq would push out a valid lower one.
    if (!peerdht::verify_mutable(public_key, *record)) continue;
    held = std::move(*record);
  }
  if (!held) return std::nullopt;
  return MutableValue{held->seq, std::move(held->value)};
}

std::vector<PutTarget> put_targets(std::span<const rpc::QueryReply> replies) {
  std::vector<PutTarget> out;
  for (const auto& reply : replies) {
    if (reply.token) out.push_back(PutTarget{reply.from, *reply.token});
  }
  return out;
}

}  // namespace records

asio::awaitable<std::expected<std::optional<MutableValue>, DhtError>> mutable_get(Dht dht,
                                                                                  std::array<std::uint8_t, 32> public_key) {
  if (dht.state->destroyed.load()) co_return std::unexpected(DhtError(DhtError::Destroyed{}));
  const Bytes32 target = meshquill_dht::crypto::hash32(public_key);
  constexpr std::uint64_t min_seq = 0;
  std::optional<std::vector<std::uint8_t>> request = meshquill_dht::compact_encoding::encode_uint_vec(min_seq);
  auto replies = co_await rpc::handle::query_all(dht.state->node, std::nullopt, std::move(request), target,
                                                 commands::MUTABLE_GET, false);
  if (!replies) co_return std::unexpected(coded_error_message(PeerDhtError(std::move(replies.error()))));
  // Finding no usable record is a success with an empty value, distinct from the failed query
  // above.
  co_return records::newest(*replies, public_key, min_seq);
}

asio::awaitable<std::expected<void, DhtError>> mutable_put(Dht dht, meshquill_dht::KeyPair key_pair,
                                                           std::vector<std::uint8_t> value, std::uint64_t seq) {
  if (dht.state->destroyed.load()) co_return std::unexpected(DhtError(DhtError::Destroyed{}));
  const Bytes32 target = meshquill_dht::crypto::hash32(key_pair.public_key);
  meshquill_dht::MutablePutRequest request{key_pair.public_key, peerdht::sign_mutable(key_pair, seq, std::move(value))};
  // Encoding comes before the query, so a request that cannot be encoded fails without network
  // traffic.
  auto encoded = meshquill_dht::compact_encoding::encode_mutable_put_request(request);
  if (!encoded) co_return std::unexpected(coded_error_message(PeerDhtError(std::move(encoded.error()))));

  std::optional<std::vector<std::uint8_t>> query_value = meshquill_dht::compact_encoding::encode_uint_vec(seq);
  // Run for the tokens: records carried in the replies are not compared with seq here.
  auto replies = co_await rpc::handle::query_all(dht.state->node, std::nullopt, std::move(query_value), target,
                                                 commands::MUTABLE_GET, false);
  if (!replies) co_return std::unexpected(coded_error_message(PeerDhtError(std::move(replies.error()))));
  if (replies->empty()) co_return std::unexpected(coded_error_message(PeerDhtError(PeerDhtError::TooFewNodes{})));

  for (auto& put : records::put_targets(*replies)) {
    rpc::RequestFields fields;
    // Copied for each node, since they all get the same bytes; token and address differ.
    fields.value = *encoded;
    fields.command = commands::MUTABLE_PUT;
    fields.token = put.token;
    fields.target = target;
    // Whether a node takes the record does not change the outcome.
    (void)co_await rpc::handle::request_to(dht.state->node, std::move(fields), std::move(put.to));
  }
  co_return std::expected<void, DhtError>{};
}

}  // namespace dht
