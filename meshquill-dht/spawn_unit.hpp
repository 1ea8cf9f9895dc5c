#pragma once
// The one way the node and peer layers start their background tasks.

#include <asio/awaitable.hpp>

#include "rt/task.hpp"

namespace meshquill_dht::rpc {
struct QueryStream;
}

namespace meshquill_dht::spawn_unit {

// Starts `task` on its own strand of the calling task's runtime and returns its handle at once.
// Call detach() on the handle to let the task run on by itself; destroying the handle unspent
// aborts the task.
asio::awaitable<rt::TaskHandle<void>> spawn(asio::awaitable<void> task);

// As spawn, from code that already holds an executor of the runtime.
rt::TaskHandle<void> spawn_on(const asio::any_io_executor& ex, asio::awaitable<void> task);

// Starts the task and lets it run on without a handle.
void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task);

// Lets go of a query stream without cutting its query short. Progress reports stop at once (those
// queued are dropped). While the query's answer is still to come, a detached task on `ex` waits
// for it, logs it and then cancels the stream's session; otherwise the session is cancelled now.
// Never waits.
void spawn_query_stream(const asio::any_io_executor& ex, rpc::QueryStream stream);

}  // namespace meshquill_dht::spawn_unit
