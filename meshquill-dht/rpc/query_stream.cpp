#include "meshquill-dht/rpc/query_stream.hpp"

#include "diag/diag.hpp"
#include "meshquill-dht/io/state.hpp"

namespace meshquill_dht::rpc::query_stream {

asio::awaitable<void> run(rt::OneshotReceiver<QueryResult> completion_in, RpcSession session_in) {
  // Locals go in reverse order: an abandoned task lets go of the answer before it cancels.
  RpcSession session = std::move(session_in);
  rt::OneshotReceiver<QueryResult> completion = std::move(completion_in);
  {
    auto answer = co_await completion.recv();
    if (!answer && answer.error() == rt::Error::Cancelled) co_return;  // aborted: nothing to log
    if (answer) {
      log_find_peer_result(*answer, true);
    } else {
      log_find_peer_result(std::unexpected(NodeError(NodeError::ChannelClosed{})), true);
    }
  }  // the outcome goes before the session
  // Dropping the session pushes its cancel and then lets go of the node's command sender.
  { RpcSession done = std::move(session); }
}

void log_find_peer_result(const QueryResult& result, bool detached) {
  if (result) {
    DIAG_DEBUG("meshquill_dht::peerdht::connect_holders", "find_and_connect: FIND_PEER completed",
               diag::f("reply_count", result->size()), diag::f("detached", detached));
  } else {
    DIAG_DEBUG("meshquill_dht::peerdht::connect_holders", "find_and_connect: FIND_PEER query failed",
               diag::f("err", io::DebugField{result.error().debug()}), diag::f("detached", detached));
  }
}

}  // namespace meshquill_dht::rpc::query_stream
