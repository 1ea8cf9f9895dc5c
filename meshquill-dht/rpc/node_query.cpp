// Iterative queries started by callers of the node. Until the node runs queries of its own, a
// query is refused: the caller learns at once that no result will come.

#include "meshquill-dht/rpc/node.hpp"

namespace meshquill_dht::rpc::node {

void start_query(RpcNode& node, const Bytes32& target, bool internal, uint64_t command,
                 std::optional<std::vector<uint8_t>> value, bool commit, uint64_t concurrency,
                 std::optional<uint64_t> session, std::optional<rt::UnboundedSender<QueryReply>> reply_stream,
                 Reply<QueryResult> reply) {
  (void)target, (void)internal, (void)command, (void)value, (void)commit, (void)concurrency, (void)session;
  reply_stream.reset();  // the stream ends with the refusal
  if (node.suspended->load()) reply.send(std::unexpected(NodeError(NodeError::Suspended{})));
  else reply.send(std::unexpected(NodeError(NodeError::ChannelClosed{})));
}

uint64_t end_session_queries(RpcNode& node, uint64_t session) {
  (void)node, (void)session;
  return 0;
}

}  // namespace meshquill_dht::rpc::node
