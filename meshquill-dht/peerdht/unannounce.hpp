#pragma once
// Withdrawing a server announcement from the nodes that hold it: every node is asked at once, in
// its own task (FIND_PEER for its id and token, then a signed UNANNOUNCE), and whatever has not
// finished 1.5 s after the start is cut off. Nothing is reported: a node that cannot be reached
// keeps the announcement until it expires.

#include <chrono>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/peerdht/handle.hpp"

namespace meshquill_dht::peerdht::unannounce {

inline constexpr std::chrono::milliseconds UNANNOUNCE_DEADLINE{1500};

// Takes its inputs by value: callers may start it as a task of its own.
asio::awaitable<void> unannounce(PeerDhtHandle dht, KeyPair key_pair, std::vector<Ipv4Peer> nodes, Bytes32 target);

// One node; true when it took the UNANNOUNCE.
asio::awaitable<bool> unannounce_node(PeerDhtHandle dht, Ipv4Peer node, Bytes32 target, KeyPair key_pair);

EncodingResult<std::vector<uint8_t>> build_unannounce_value(const Bytes32& target, const Bytes32& node_id,
                                                            const Bytes32& token, const KeyPair& key_pair);

}  // namespace meshquill_dht::peerdht::unannounce
