#pragma once
// The peer services of a DHT node: the request dispatcher, which alone owns the node's record
// stores and answers the peer-level commands one request at a time, and the node task, which ends
// when either the node's loop or the dispatcher ends.
//
//   auto node = co_await peerdht::node::start(options);   // loop, dispatcher and node task
//   ...
//   auto stats = co_await peerdht::node::query_stats(node->stats);

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "meshquill-dht/error.hpp"
#include "meshquill-dht/peerdht/router.hpp"
#include "meshquill-dht/persistent/handlers.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/rpc/node.hpp"
#include "meshquill-dht/rpc/node_responses.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "rt/random.hpp"
#include "rt/task.hpp"

namespace meshquill_dht::peerdht::node {

// A statistics query: the slot that receives the counts.
using StatsQuery = rt::OneshotSender<persistent::StoreStats>;

// Where PEER_HANDSHAKE (0) and PEER_HOLEPUNCH (1) go. Each takes the whole request, responder
// included, and answers, forwards or drops it itself. An unset one releases the request
// unanswered, so the requester gets error 1.
struct RequestRouters {
  std::function<void(rpc::IncomingRequest)> handshake;
  std::function<void(rpc::IncomingRequest)> holepunch;
};

// Everything the dispatcher task owns.
struct Dispatcher {
  rpc::RpcHandle node;  // asks the node for its id
  std::shared_ptr<Router> router;
  RequestRouters routers;
  rt::UnboundedReceiver<rpc::IncomingRequest> requests;
  rt::UnboundedReceiver<StatsQuery> stats;
  persistent::StoreLimits limits;
};

// Serves until the request channel closes; statistics queries come first whenever both wait.
asio::awaitable<void> serve_requests(Dispatcher dispatcher);

// One request against the stores, as the dispatcher handles it (without the statistics).
asio::awaitable<void> dispatch(Dispatcher& dispatcher, persistent::NodeStores& stores, rpc::IncomingRequest request);

// The handlers that need the node's id, which the dispatcher asks for first. A self-announcement
// also makes the router send the target's handshakes to the announcer.
persistent::RequestOutcome on_announce(const persistent::RequestView& request, persistent::NodeStores& stores,
                                       const std::optional<Bytes32>& node_id, Router& router, persistent::Instant now);
persistent::RequestOutcome on_unannounce(const persistent::RequestView& request, persistent::NodeStores& stores,
                                         const std::optional<Bytes32>& node_id);

// Waits for the first of the two tasks to end (looked at in random order at every wake-up):
// success when it ended normally, "channel closed" when it failed or was aborted. Neither task is
// aborted: both are let go.
asio::awaitable<std::expected<void, PeerDhtError>> node_task(rt::TaskHandle<void> io_loop,
                                                            rt::TaskHandle<void> dispatcher,
                                                            rt::Random& random = rt::secure_random());

struct ServiceOptions {
  persistent::StoreLimits limits;
  RequestRouters routers;
  std::shared_ptr<Router> router;  // none: a new one
};

// The running dispatcher of a node and what reaches it.
struct PeerServices {
  std::shared_ptr<Router> router;
  rt::UnboundedSender<StatsQuery> stats;
  rt::TaskHandle<void> dispatcher;
};

// Subscribes a dispatcher to a created node's peer requests, before the node's loop runs so that
// none is missed, and starts it on `ex`.
PeerServices attach_services(rpc::NodeParts& parts, const asio::any_io_executor& ex, ServiceOptions options = {});

// A node with its peer services.
struct PeerNode {
  rpc::RpcHandle handle;
  std::shared_ptr<Router> router;
  rt::UnboundedSender<StatsQuery> stats;
  uint16_t port = 0;
  rt::TaskHandle<std::expected<void, PeerDhtError>> task;  // the node task
};

// Creates the node, attaches the dispatcher and starts the loop and the node task.
asio::awaitable<std::expected<PeerNode, DhtIoError>> start(rpc::NodeOptions options, ServiceOptions services = {});

// The dispatcher's counts; ChannelClosed when it has ended.
asio::awaitable<std::expected<persistent::StoreStats, NodeError>> query_stats(
    const rt::UnboundedSender<StatsQuery>& stats);

}  // namespace meshquill_dht::peerdht::node
