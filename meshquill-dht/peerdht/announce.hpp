#pragma once
// Making a server's target findable: a LOOKUP query toward the target, then a signed ANNOUNCE to
// the first nodes that answered with a token, at most three, one after another. The answer says
// which nodes took it and how each of them sees this node's address.

#include <expected>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/compact_encoding.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/error.hpp"
#include "meshquill-dht/compact_encoding/handshake_payload.hpp"
#include "meshquill-dht/peerdht/handle.hpp"

namespace meshquill_dht::peerdht::announce {

inline constexpr uint64_t MAX_RELAYS = 3;

struct AnnounceOutcome {
  std::vector<Ipv4Peer> closest;        // every node that answered the query, in reply order
  std::vector<HolepunchRelay> announced;  // nodes that took the announcement, with our address as they see it
};

asio::awaitable<std::expected<AnnounceOutcome, PeerDhtError>> announce(const PeerDhtHandle& dht, const Bytes32& target,
                                                                      const KeyPair& key_pair);

// The signed ANNOUNCE or UNANNOUNCE value of the key pair's bare record for one node's id and token.
EncodingResult<std::vector<uint8_t>> signed_value(const crypto::Namespace& ns, const Bytes32& target,
                                                  const Bytes32& node_id, const Bytes32& token,
                                                  const KeyPair& key_pair);

}  // namespace meshquill_dht::peerdht::announce
