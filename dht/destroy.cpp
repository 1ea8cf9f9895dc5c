#include "dht/destroy.hpp"

#include "dht/server.hpp"
#include "meshquill-dht/peerdht/reuse/held.hpp"

namespace dht {

asio::awaitable<std::expected<void, DhtError>> destroy(Dht dht) {
  DhtState& state = *dht.state;
  if (state.destroyed.exchange(true)) co_return std::expected<void, DhtError>{};

  // The LAN responder, for good: no later listen starts another.
  std::optional<lan::LanResponderHandle> responder;
  {
    std::lock_guard lock(state.lan->lock);
    state.lan->stopped = true;
    responder.swap(state.lan->responder);
  }
  if (responder) co_await responder->stop();

  std::vector<std::weak_ptr<server::ServerRecord>> listed;
  {
    std::lock_guard lock(state.servers_lock);
    listed.swap(state.servers);
  }
  for (auto& weak : listed) {
    auto record = weak.lock();
    if (!record) continue;
    DhtServer server{std::move(record), dht};
    co_await server::close(std::move(server));
  }

  // Sockets held for reuse and their routes: released now, and no connect holds another.
  std::shared_ptr<meshquill_dht::peerdht::reuse::HeldSockets> held;
  {
    std::lock_guard lock(state.connect_lock);
    if (state.connect_context) held = state.connect_context->held;
  }
  if (held) meshquill_dht::peerdht::reuse::held::close(*held);

  // The node: told to close (a node that has gone already reads as destroyed), then its task
  // stopped.
  auto closed = co_await meshquill_dht::rpc::handle_state::destroy(state.node);
  std::optional<NodeTask> task;
  {
    std::lock_guard lock(state.node_task_lock);
    task.swap(state.node_task);
  }
  if (task) (void)co_await task->abort_and_wait();
  if (!closed) co_return std::unexpected(coded_error_message(meshquill_dht::PeerDhtError(std::move(closed.error()))));
  co_return std::expected<void, DhtError>{};
}

}  // namespace dht
