#pragma once
// What the peer-level request handlers use to answer or forward a request without waiting for
// the node: each builds one command and pushes it on the node's unbounded command channel.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "meshquill-dht/rpc/node_commands.hpp"

namespace meshquill_dht::rpc::handle {

// ChannelClosed when the node has stopped (the command is dropped).
std::expected<void, NodeError> send_reply(const CommandSender& commands, uint16_t tid,
                                          std::optional<Bytes32> closer_target, const Ipv4Peer& to,
                                          std::optional<std::vector<uint8_t>> value);

std::expected<void, NodeError> send_relayed_request(const CommandSender& commands, uint64_t command,
                                                    std::optional<Bytes32> target,
                                                    std::optional<std::vector<uint8_t>> value, const Ipv4Peer& to,
                                                    uint16_t tid, std::optional<DriftSocket> socket);

}  // namespace meshquill_dht::rpc::handle
