// The node's task: one loop over its seven inputs, served in a fixed priority order, and the
// shutdown that closes both sockets.

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "diag/diag.hpp"
#include "meshquill-dht/io/replies.hpp"
#include "meshquill-dht/io/requests.hpp"
#include "meshquill-dht/io/tokens.hpp"
#include "meshquill-dht/peer.hpp"
#include "meshquill-dht/rpc/node.hpp"
#include "rt/park.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::rpc::node {

namespace {

using namespace std::chrono_literals;
using driftsock::Datagram;

constexpr auto FAST_PERIOD = 750ms;
constexpr auto NODE_PERIOD = 5s;
// Wake time when no request has a deadline; an input on a channel still ends the wait earlier.
constexpr auto IDLE_SLEEP = 3600s;
constexpr const char* kLoopTarget = "meshquill_dht::io::event_loop";

// Values that a wait took from a channel but that no iteration has served yet, and the channels
// that have ended (each stays off: a closed channel never opens again).
struct Inputs {
  // A wait that wins has already removed its value from the channel. It is parked here until poll
  // takes it, since poll may first serve an input of higher priority.
  std::optional<Datagram> client_datagram;
  std::optional<Datagram> server_datagram;
  std::optional<ReplyEvent> event;
  std::optional<ResolutionList> resolution;
  std::optional<NodeCommand> command;
  bool client_open = true;
  bool server_open = true;
  bool events_open = true;
  bool resolutions_open = true;
  bool commands_open = true;
  rt::TimePoint fast_next{};
  rt::TimePoint node_next{};
};

struct DatagramReady {
  io::datagram::NodeMessage message;
};
struct FastTick {};
struct TimeoutDue {};
struct NodeTick {};
struct EventReady {
  ReplyEvent event;
};
struct ResolutionReady {
  ResolutionList list;
};
struct CommandReady {
  NodeCommand command;
};
using Branch = std::variant<DatagramReady, FastTick, TimeoutDue, NodeTick, EventReady, ResolutionReady, CommandReady>;

using rt::park::take;

// Null stands for a socket without a datagram channel, as after close_socket has reset it.
rt::Receiver<Datagram>* receiver(std::optional<driftsock::DatagramReceiver>& rx) {
  return rx ? &*rx : nullptr;
}

// The datagram branch: datagrams that yield no message for the node (ignored, answered by the
// I/O layer, dropped) are consumed here without ending the branch.
std::optional<io::datagram::NodeMessage> next_message(RpcNode& node, Inputs& in) {
  for (;;) {
    io::SocketKind kind = io::SocketKind::Client;
    auto datagram = take(in.client_datagram, receiver(node.client_datagrams), in.client_open);
    if (!datagram) {
      kind = io::SocketKind::Server;
      datagram = take(in.server_datagram, receiver(node.server_datagrams), in.server_open);
    }
    if (!datagram) return std::nullopt;
    const auto bytes = datagram->bytes.bytes();
    // Counted before the datagram is looked at, so ignored and dropped ones are included.
    node.io->received_bytes->fetch_add(bytes.size(), std::memory_order_relaxed);
    DIAG_TRACE(kLoopTarget, "IO::recv raw datagram", diag::f("from", datagram->from.to_string()),
               diag::f("len", bytes.size()), diag::f("first_byte", bytes.empty() ? 0 : bytes[0]),
               diag::f("socket_kind", kind));
    // An empty result sends the loop back for the next datagram; only a message for the node
    // leaves it.
    if (auto message = io::datagram::process_datagram(*node.io, bytes, datagram->from, std::nullopt, kind, now(node)))
      return message;
  }
}

// Picks at most one input and never waits. The order of the checks is the priority, so moving one
// changes which input wins when several are ready. A tick that is due but passed over stays due
// for a later call.
std::optional<Branch> poll(RpcNode& node, Inputs& in, rt::TimePoint deadline) {
  if (auto message = next_message(node, in)) return DatagramReady{std::move(*message)};
  const auto t = now(node);
  if (t >= in.fast_next) {
    // The period is added to the due time, not to the current time, so lateness does not add up. A
    // tick due at 750 ms and served at 800 ms is next due at 1500 ms. After a stall until 2000 ms,
    // the ticks for 750 and 1500 ms are served one per call, and the next is due at 2250 ms.
    in.fast_next += FAST_PERIOD;
    return FastTick{};
  }
  if (t >= deadline) return TimeoutDue{};
  if (t >= in.node_next) {
    in.node_next += NODE_PERIOD;
    return NodeTick{};
  }
  if (auto e = take(in.event, &node.events, in.events_open)) return EventReady{std::move(*e)};
  if (auto r = take(in.resolution, &node.resolutions, in.resolutions_open)) return ResolutionReady{std::move(*r)};
  if (auto c = take(in.command, &node.commands, in.commands_open)) return CommandReady{std::move(*c)};
  return std::nullopt;
}

using rt::park::alarm;
using rt::park::source;

// Sleeps until some input may be ready. Values taken by the waits that won are parked in `in`;
// the others are cancelled without taking anything.
asio::awaitable<void> wait_any(RpcNode& node, Inputs& in, rt::TimePoint wake) {
  (void)co_await rt::race(source(receiver(node.client_datagrams), &in.client_datagram, &in.client_open, wake),
                          source(receiver(node.server_datagrams), &in.server_datagram, &in.server_open, wake),
                          source(&node.events, &in.event, &in.events_open, wake),
                          source(&node.resolutions, &in.resolution, &in.resolutions_open, wake),
                          source(&node.commands, &in.command, &in.commands_open, wake), alarm(wake));
}

// Fills the routing table from the nodes given in the options. Entries that cannot be used are
// skipped without an error, so one bad entry does not stop the rest.
void seed_table(RpcNode& node) {
  const uint64_t tick = node.tick;
  const Bytes32 own = own_id(node);
  for (const auto& [host, port] : node.options.nodes) {
    if (host.size() > 15 || port == 0) continue;
    if (auto address = io::parse_socket_addr(host, port); !address || !address->is_v4()) continue;
    // With the node's own bound port, a wildcard, loopback or configured host is taken to mean
    // this node itself. The same host with another port is still added.
    if (port == node.bound_port && (host == "0.0.0.0" || host.starts_with("127.") || host == node.options.host))
      continue;
    const Bytes32 id = peer::node_id(host, port);
    if (id == own) continue;
    node.table->with([&](RoutingTable& t) {
      // The id is computed from host and port, so an entry listed twice is found here and the
      // first one stays.
      if (t.get(id)) return;
      t.add(RoutingNode{.id = id, .host = host, .port = port, .added = tick, .seen = tick, .pinged = tick});
    });
  }
  // Seeds that found their bucket full are not worth an eviction ping.
  node.table->with([](RoutingTable& t) { t.take_pending(); });
}

// Only contexts that hold a reply are told of the failure; for the others nothing is sent. The
// text is moved into the error, so `error` may be called once at most.
void fail_request(RequestContext context, std::string text) {
  auto error = [&] { return NodeError(NodeError::RequestFailed{std::move(text)}); };
  std::visit(
      [&]<class C>(C& c) {
        if constexpr (std::is_same_v<C, context::SimpleReply> || std::is_same_v<C, context::SocketReply> ||
                      std::is_same_v<C, context::RequestReply>)
          c.reply.send(std::unexpected(error()));
      },
      context);
}

void on_timeouts(RpcNode& node) {
  auto swept = io::requests::sweep_timeouts(*node.io, now(node));
  // Re-sent requests matter only to queries, which step on them.
  node_query::on_resent(node, swept.retried);
  // Each request that has run out is first offered to the queries. Only if none of them owns its
  // tid is it looked up among the node's own contexts, and a tid found in neither needs no more
  // work.
  for (auto& request : swept.removed) {
    // A node that did not answer leaves the routing table, whoever sent the request.
    if (request.expected_id)
      node.table->with([&](RoutingTable& t) { t.remove(*request.expected_id); });
    if (node_query::on_request_failed(node, request)) continue;
    auto it = node.contexts.find(request.tid);
    if (it == node.contexts.end()) continue;
    // The context is moved out and its entry erased before it is handled, so nothing below relies
    // on an iterator into the map.
    RequestContext context = std::move(it->second);
    node.contexts.erase(it);
    if (auto* eviction = std::get_if<context::Eviction>(&context)) {
      if (node.eviction_pings > 0) --node.eviction_pings;
      node.table->with([&](RoutingTable& t) {
        // The silent candidate goes first to free its place; added before that, the newcomer could
        // find the bucket still full. Both steps run in one `with` call, so they form a single
        // change to the table.
        t.remove(eviction->candidate.id);
        t.add(eviction->newcomer);
      });
    } else if (std::holds_alternative<context::NatCheck>(context)) {
      on_nat_check_timeout(node);
    } else if (auto* liveness = std::get_if<context::Liveness>(&context)) {
      node.table->with([&](RoutingTable& t) { t.remove(liveness->id); });
    } else {
      fail_request(std::move(context), "timeout");
    }
  }
}

void send_event(RpcNode& node, ReplyEvent event) {
  // A reply that carries an error is sent without a token.
  const bool with_token = event.error == 0;
  io::replies::send_reply_internal(*node.io, event.to,
                                   {.value = std::move(event.value),
                                    .error = event.error,
                                    .explicit_socket = std::move(event.reply_socket),
                                    .tid = event.tid,
                                    .socket_kind = event.socket_kind,
                                    .closer_target = event.closer_target,
                                    .include_token = with_token});
}

// Holding the last handle, the loop waits until the socket's receive task has gone, which the end
// of its datagram channel shows; a handle held elsewhere keeps the socket open on purpose.
asio::awaitable<void> close_socket(io::DriftSocket& socket, std::optional<driftsock::DatagramReceiver>& rx) {
  // Read before the close, while this handle still counts: 1 means that nobody else shares the
  // socket.
  const bool last = socket && socket.shared().use_count() == 1;
  driftsock::close(socket);
  if (!rx) co_return;
  // Datagrams that still arrive here are discarded. With another handle alive the channel might
  // not end, so the wait is skipped then and the receiver is just dropped.
  if (last)
    while (co_await rx->recv()) {
    }
  rx.reset();
}

asio::awaitable<void> shut_down(RpcNode& node) {
  // The I/O state moves into this frame and lives until both sockets are closed. From here on
  // node.io is null and must not be used through the node.
  std::unique_ptr<io::IoState> io = std::move(node.io);
  io::drop_inflight_for_shutdown(*io);
  // Both sockets are closed, whatever happens to the first.
  co_await close_socket(node.sockets->client, node.client_datagrams);
  co_await close_socket(node.sockets->server, node.server_datagrams);
}

}  // namespace

// Runs the node until a command asks it to stop or `destroyed` is set. The coroutine owns the
// node, so the reference stays valid for the whole loop and the shutdown after it.
asio::awaitable<void> io_loop(std::unique_ptr<RpcNode> node_ptr) {
  RpcNode& node = *node_ptr;
  node.executor = co_await asio::this_coro::executor;
  node.clock = rt::clock_of(node.executor);

  // The table is filled first because the bootstrap query takes its first candidates from it.
  seed_table(node);
  start_bootstrap(node, own_id(node));

  Inputs in;
  // Both ticks are due at once, so the first of each does not wait for 750 ms or 5 s.
  in.fast_next = in.node_next = now(node);

  for (;;) {
    if (node.destroyed) break;
    // Computed anew for each input served, since the branch just run may have sent requests or
    // ended some.
    const rt::TimePoint deadline = node.io->earliest_deadline().value_or(now(node) + IDLE_SLEEP);
    std::optional<Branch> branch;
    // A wake-up does not promise a branch: a datagram may yield no message, for instance. So poll
    // is asked again after each wait, and the loop waits again if it returns nothing.
    while (!(branch = poll(node, in, deadline))) {
      // These are the same three times that poll compares with the clock, so when the wake time is
      // reached poll finds at least one of them due.
      const rt::TimePoint wake = std::min({in.fast_next, in.node_next, deadline});
      co_await wait_any(node, in, wake);
    }
    bool stop = false;
    std::visit(
        [&](auto& b) {
          using B = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<B, DatagramReady>) {
            on_message(node, std::move(b.message));
          } else if constexpr (std::is_same_v<B, FastTick>) {
            io::tokens::rotate_secrets(*node.io);
            io::requests::rotate_window(*node.io, now(node));
          } else if constexpr (std::is_same_v<B, TimeoutDue>) {
            on_timeouts(node);
          } else if constexpr (std::is_same_v<B, NodeTick>) {
            node_tick(node);
          } else if constexpr (std::is_same_v<B, EventReady>) {
            send_event(node, std::move(b.event));
          } else if constexpr (std::is_same_v<B, ResolutionReady>) {
            node_bootstrap::apply_resolutions(node, b.list);
          } else {
            // Only a command can stop the loop from here. Values still parked in `in` are then
            // dropped unserved.
            stop = handle_command(node, std::move(b.command));
          }
        },
        *branch);
    if (stop) break;
  }
  co_await shut_down(node);
}

}  // namespace meshquill_dht::rpc::node
