/*
 * Serves a node's peer-level requests from one task that owns the record stores. serve_requests
 * first takes what is ready, statistics queries ahead of requests, and sleeps in wait_either only
 * when it found neither. Each request goes through dispatch, which hands it whole to a router or
 * runs a store handler and turns the outcome into a reply. One request is finished before the next
 * is taken, so handlers never overlap on the stores.
 */
#include "meshquill-dht/peerdht/node.hpp"

#include <string>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "diag/diag.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::peerdht::node {

namespace {

constexpr const char* kTarget = "meshquill_dht::peerdht::node";

using persistent::RequestOutcome;
using persistent::RequestView;

// A value that is there now, without waiting; `open` goes false once the channel has ended.
template <class T>
std::optional<T> take_ready(rt::Receiver<T>& rx, bool& open) {
  if (!open) return std::nullopt;
  if (auto v = rx.try_recv()) return v;
  // Closed does not yet mean drained: a value can arrive between the first read and this test, so
  // only a second empty read clears `open`.
  if (!rx.is_closed()) return std::nullopt;
  auto last = rx.try_recv();  // sent just before the last sender went
  if (!last) open = false;
  return last;
}

// Only Closed clears the flag. Any other error, such as the cancellation of the losing wait,
// leaves slot and flag as they were, and the channel is waited on again later.
template <class T>
asio::awaitable<void> fill(rt::Receiver<T>* rx, std::optional<T>* slot, bool* open) {
  auto v = co_await rx->recv();
  if (v) *slot = std::move(*v);
  else if (v.error() == rt::Error::Closed) *open = false;
}

// Lives across the passes of the serve loop: a parked item is picked up at the top of the next
// pass, and a flag that has gone false stays false.
struct Inputs {
  std::optional<StatsQuery> stats;
  std::optional<rpc::IncomingRequest> request;
  bool stats_open = true;
  bool requests_open = true;
};

// Sleeps until one of the open channels has something; what the winner took is parked in `in`,
// the other wait is cancelled before it takes anything.
asio::awaitable<void> wait_either(Dispatcher& d, Inputs& in) {
  // A receive on a closed channel finishes at once, so racing it would make the loop spin. The
  // request side needs no such case, as serve_requests returns once that channel has ended.
  if (!in.stats_open) {
    co_await fill(&d.requests, &in.request, &in.requests_open);
    co_return;
  }
  (void)co_await rt::race(fill(&d.stats, &in.stats, &in.stats_open), fill(&d.requests, &in.request, &in.requests_open));
}

void apply(rpc::IncomingRequest& request, RequestOutcome outcome) {
  switch (outcome.kind) {
    case RequestOutcome::Kind::Answer:
      request.responder.reply(0, std::move(outcome.value));
      return;
    case RequestOutcome::Kind::Error:
      request.responder.reply(outcome.error, std::nullopt);
      return;
    case RequestOutcome::Kind::Decline:
      return;  // the responder goes unanswered with the request
  }
}

void route(const std::function<void(rpc::IncomingRequest)>& router, rpc::IncomingRequest request) {
  if (router) router(std::move(request));
}

asio::awaitable<std::optional<Bytes32>> current_id(const rpc::RpcHandle& node) {
  auto id = co_await rpc::handle_state::node_id(node);
  if (!id) co_return std::nullopt;
  co_return *id;
}

}  // namespace

asio::awaitable<void> dispatch(Dispatcher& d, persistent::NodeStores& stores, rpc::IncomingRequest request) {
  const uint64_t command = request.request.command;
  // Relies on PLUGIN being the highest command number; a new command above it is rejected here
  // until this bound is raised.
  if (command > commands::PLUGIN) {
    DIAG_DEBUG(kTarget, "request: unknown command", diag::f("cmd", command), diag::f("from", request.from.message()));
    request.responder.reply(rpc::ERROR_UNHANDLED, std::nullopt);
    co_return;
  }
  DIAG_DEBUG(kTarget, fmt::format("request: {}", commands::peer_command_name(command)),
             diag::f("from", request.from.message()));

  // Used only in the branches that leave the request in place; the two routed commands move it
  // away.
  const RequestView view{request.from, request.request};
  auto ex = co_await asio::this_coro::executor;
  const rt::Clock clock = rt::clock_of(ex);
  switch (command) {
    case commands::PEER_HANDSHAKE:
      route(d.routers.handshake, std::move(request));
      co_return;
    case commands::PEER_HOLEPUNCH:
      route(d.routers.holepunch, std::move(request));
      co_return;
    case commands::PLUGIN:
      // Settled explicitly, because merely dropping the responder would give the requester error
      // 1.
      request.responder.no_reply();
      co_return;
    case commands::ANNOUNCE:
    case commands::UNANNOUNCE: {
      const std::optional<Bytes32> id = co_await current_id(d.node);
      if (!id) co_return;  // declined
      // Read after the wait for the id, so that the time spent waiting does not make it stale.
      const persistent::Instant t = clock.now();
      apply(request, command == commands::ANNOUNCE ? on_announce(view, stores, id, *d.router, t)
                                                   : on_unannounce(view, stores, id));
      co_return;
    }
    default:
      break;
  }
  const persistent::Instant t = clock.now();
  RequestOutcome outcome;
  switch (command) {
    case commands::FIND_PEER: outcome = persistent::on_find_peer(view, stores, t); break;
    case commands::LOOKUP: outcome = persistent::on_lookup(view, stores, t); break;
    case commands::MUTABLE_PUT: outcome = persistent::on_mutable_put(view, stores, t); break;
    case commands::MUTABLE_GET: outcome = persistent::on_mutable_get(view, stores, t); break;
    case commands::IMMUTABLE_PUT: outcome = persistent::on_immutable_put(view, stores, t); break;
    case commands::IMMUTABLE_GET: outcome = persistent::on_immutable_get(view, stores, t); break;
    default: break;
  }
  apply(request, std::move(outcome));
}

asio::awaitable<void> serve_requests(Dispatcher d) {
  persistent::NodeStores stores(d.limits);
  Inputs in;
  for (;;) {
    if (!in.stats) in.stats = take_ready(d.stats, in.stats_open);
    if (in.stats) {
      // Going back to the top answers every waiting query before the next request is taken.
      std::exchange(in.stats, std::nullopt)->send(stores.stats());
      continue;
    }
    if (!in.request) in.request = take_ready(d.requests, in.requests_open);
    if (in.request) {
      rpc::IncomingRequest request = std::move(*in.request);
      // A moved-from optional still counts as filled; without the reset the next pass would
      // dispatch the emptied request again.
      in.request.reset();
      co_await dispatch(d, stores, std::move(request));
      continue;
    }
    if (!in.requests_open) co_return;  // the node has gone; the stores go with this task
    co_await wait_either(d, in);
  }
}

}  // namespace meshquill_dht::peerdht::node
