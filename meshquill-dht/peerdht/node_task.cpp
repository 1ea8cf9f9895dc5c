// Starting a node with its peer services, and the task that watches the two.

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "meshquill-dht/peerdht/node.hpp"
#include "meshquill-dht/peerdht/node_handshake.hpp"
#include "meshquill-dht/peerdht/node_holepunch.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/race.hpp"

namespace meshquill_dht::peerdht::node {

namespace {

using Ended = std::optional<std::expected<void, rt::JoinError>>;

// A join that lost the race (cancelled) leaves the slot empty.
asio::awaitable<void> await_end(rt::TaskHandle<void>* task, Ended* slot) {
  auto joined = co_await task->join();
  // Any other join error is kept, since a task that failed has ended too.
  if (joined || joined.error() != rt::JoinError::Cancelled) *slot = joined;
}

}  // namespace

// Ends as soon as either task has ended. The result is success if that task ended normally, and
// ChannelClosed if its join failed or if neither slot was filled.
asio::awaitable<std::expected<void, PeerDhtError>> node_task(rt::TaskHandle<void> io_loop,
                                                            rt::TaskHandle<void> dispatcher, rt::Random& random) {
  Ended io_end;
  Ended dispatcher_end;
  (void)co_await rt::race(await_end(&io_loop, &io_end), await_end(&dispatcher, &dispatcher_end));
  // Both may have ended by now; neither has priority.
  Ended* first = &io_end;
  Ended* second = &dispatcher_end;
  // The order matters when both slots are filled: with the io loop ended normally and the
  // dispatcher failed, 0 gives success and 1 gives ChannelClosed. With one slot filled, the line
  // below finds it in either order.
  if (random.below(2) == 1) std::swap(first, second);
  const Ended& ended = *first ? *first : *second;
  // A handle that goes out of scope aborts its task, so detaching lets the one still running
  // finish by itself.
  io_loop.detach();
  dispatcher.detach();
  if (ended && *ended) co_return std::expected<void, PeerDhtError>{};
  co_return std::unexpected(PeerDhtError(PeerDhtError::ChannelClosed{}));
}

// Both closures hold their own copies, so the shared router stays alive as long as either of them
// does.
RequestRouters peer_routers(rpc::RpcHandle node, std::shared_ptr<Router> router, LocalServerSender local,
                            asio::any_io_executor ex) {
  RequestRouters routers;
  routers.handshake = [node, router, local, ex](rpc::IncomingRequest request) {
    node_handshake::route_handshake(std::move(request), node, *router, local, ex);
  };
  routers.holepunch = [node, router, local, ex](rpc::IncomingRequest request) {
    node_holepunch::route_holepunch(std::move(request), node, *router, local, ex);
  };
  return routers;
}

// Must run before the node is moved into the io loop, because it registers the request channel on
// parts.node and takes handles from parts.
PeerServices attach_services(rpc::NodeParts& parts, const asio::any_io_executor& ex, ServiceOptions options) {
  auto [requests_tx, requests_rx] = rt::unbounded_channel<rpc::IncomingRequest>();
  auto [stats_tx, stats_rx] = rt::unbounded_channel<StatsQuery>();
  parts.node->subscribers.push_back(std::move(requests_tx));
  auto router = options.router ? options.router : std::make_shared<Router>();
  auto [local_tx, local_rx] = local_server_channel();
  RequestRouters routers = std::move(options.routers);
  // The defaults are used when neither router is given; if the caller sets one, the other stays
  // empty. local_tx is copied here and moved into the result further down.
  if (!routers.handshake && !routers.holepunch) routers = peer_routers(rpc::RpcHandle::of(parts), router, local_tx, ex);
  Dispatcher dispatcher{.node = rpc::RpcHandle::of(parts),
                        .router = router,
                        .routers = std::move(routers),
                        .requests = std::move(requests_rx),
                        .stats = std::move(stats_rx),
                        .limits = options.limits};
  auto task = spawn_unit::spawn_on(ex, serve_requests(std::move(dispatcher)));
  return PeerServices{.router = std::move(router),
                      .local = std::move(local_tx),
                      .local_requests = std::move(local_rx),
                      .stats = std::move(stats_tx),
                      .dispatcher = std::move(task)};
}

// Services attach first, so the dispatcher's channel is in place before the io loop can deliver a
// request.
asio::awaitable<std::expected<PeerNode, DhtIoError>> start(rpc::NodeOptions options, ServiceOptions services) {
  auto parts = co_await rpc::node::create(std::move(options));
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  auto ex = co_await asio::this_coro::executor;
  PeerServices attached = attach_services(*parts, ex, std::move(services));
  PeerNode node{.handle = rpc::RpcHandle::of(*parts),
                .router = std::move(attached.router),
                .local = std::move(attached.local),
                .local_requests = std::move(attached.local_requests),
                .stats = std::move(attached.stats),
                .port = parts->node->bound_port,
                .task = {}};
  // Takes the node out of parts, so the handle and the bound port have to be read above.
  auto loop = spawn_unit::spawn_on(ex, rpc::node::io_loop(std::move(parts->node)));
  node.task = rt::spawn(ex, node_task(std::move(loop), std::move(attached.dispatcher)));
  co_return node;
}

asio::awaitable<std::expected<persistent::StoreStats, NodeError>> query_stats(
    const rt::UnboundedSender<StatsQuery>& stats) {
  auto [tx, rx] = rt::oneshot<persistent::StoreStats>();
  // The query is the reply sender itself. A closed channel here and a sender dropped before
  // answering both give ChannelClosed.
  if (!stats.send(std::move(tx))) co_return std::unexpected(NodeError(NodeError::ChannelClosed{}));
  auto answer = co_await rx.recv();
  if (!answer) co_return std::unexpected(NodeError(NodeError::ChannelClosed{}));
  co_return *answer;
}

}  // namespace meshquill_dht::peerdht::node
