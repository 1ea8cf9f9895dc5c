#include "meshquill-dht/rpc/handle.hpp"

namespace meshquill_dht::rpc::handle {

namespace {

std::expected<void, NodeError> push(const CommandSender& commands, NodeCommand command) {
  if (!commands.send(std::move(command))) return std::unexpected(NodeError(NodeError::ChannelClosed{}));
  return {};
}

}  // namespace

std::expected<void, NodeError> send_reply(const CommandSender& commands, uint16_t tid,
                                          std::optional<Bytes32> closer_target, const Ipv4Peer& to,
                                          std::optional<std::vector<uint8_t>> value) {
  return push(commands, cmd::SendReply{.to = to, .value = std::move(value), .tid = tid, .closer_target = closer_target});
}

std::expected<void, NodeError> send_relayed_request(const CommandSender& commands, uint64_t command,
                                                    std::optional<Bytes32> target,
                                                    std::optional<std::vector<uint8_t>> value, const Ipv4Peer& to,
                                                    uint16_t tid, std::optional<DriftSocket> socket) {
  return push(commands, cmd::RelayRequest{.to = to,
                                          .value = std::move(value),
                                          .command = command,
                                          .socket = std::move(socket),
                                          .tid = tid,
                                          .target = target});
}

}  // namespace meshquill_dht::rpc::handle
