#pragma once
// The signed mutable record stored under a public key: read the newest valid one, or sign and
// store a new one. Both run as DHT queries toward BLAKE2b-256 of the key.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "dht/dht.hpp"
#include "dht/error.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/rpc/node_commands.hpp"

namespace dht {

// The newest correctly signed record that the nodes hold for the key; absent when none.
asio::awaitable<std::expected<std::optional<MutableValue>, DhtError>> mutable_get(
    Dht dht, std::array<std::uint8_t, 32> public_key);

// Signs {seq, value} with the key pair and stores it on every node of the key's query that
// handed out a token, one after another. The stores' answers do not change the outcome; a query
// that no node answers fails with "Too few nodes responded".
asio::awaitable<std::expected<void, DhtError>> mutable_put(Dht dht, meshquill_dht::KeyPair key_pair,
                                                           std::vector<std::uint8_t> value, std::uint64_t seq);

namespace records {

// The get's choice among the replies, in reply order: a record counts when it decodes, its seq is
// at least `min_seq` and above the one held so far, and its signature verifies for the key; on
// equal seqs the first one stays.
std::optional<MutableValue> newest(std::span<const meshquill_dht::rpc::QueryReply> replies,
                                   const std::array<std::uint8_t, 32>& public_key, std::uint64_t min_seq = 0);

// The nodes a put stores on, in reply order: those whose reply carried a token.
struct PutTarget {
  meshquill_dht::Ipv4Peer to;
  meshquill_dht::Bytes32 token{};
};
std::vector<PutTarget> put_targets(std::span<const meshquill_dht::rpc::QueryReply> replies);

}  // namespace records
}  // namespace dht
