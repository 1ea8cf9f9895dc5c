#pragma once
// The end of a FIND_PEER query whose stream's owner stopped reading early: a detached task waits
// for the query's answer, logs it, and only then gives up the stream's session, so the query runs
// to its end instead of being cut off with its reader.

#include <asio/awaitable.hpp>

#include "meshquill-dht/rpc/handle.hpp"

namespace meshquill_dht::rpc::query_stream {

// Waits for the query's answer (a closed channel counts as ChannelClosed), logs it as a detached
// query, then cancels the session at the node (dropped silently when the node has gone) and
// releases the handle. Dropped before the answer arrives, it releases the receiver first and then
// the session, which cancels the same way.
asio::awaitable<void> run(rt::OneshotReceiver<QueryResult> completion, RpcSession session);

// The DEBUG event that closes a FIND_PEER query: its reply count, or its error.
void log_find_peer_result(const QueryResult& result, bool detached);

}  // namespace meshquill_dht::rpc::query_stream
