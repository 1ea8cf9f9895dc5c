/*
 * Builds a DHT node and starts its loop. `create` works in a fixed order: it picks a random id,
 * settles the ephemeral and adaptive state, binds both sockets, may replace the id with one
 * derived from the bound address, resolves the bootstrap entries and only then fills the
 * `RpcNode`. The table, the suspended flag and the channel ends are split between the node and the
 * `NodeParts` that handles are built from. `start` then moves the node into `io_loop` and keeps
 * only those shared ends.
 */
#include "meshquill-dht/rpc/node.hpp"

#include <asio/this_coro.hpp>

#include "meshquill-dht/peer.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::rpc {

// The window starts without samples, so it has no verdict and no confirmed port; until samples
// arrive only the flag says anything.
NatRecord new_nat_record(bool firewalled) {
  NatRecord record;
  record.firewalled = firewalled;
  return record;
}

namespace node {

namespace {

struct BoundSocket {
  io::DriftSocket socket;
  driftsock::DatagramReceiver datagrams;
};

// Subscribing comes after the bind, and failure of either step ends start-up with an error, so a
// `BoundSocket` has both its socket and its receiver.
std::expected<BoundSocket, DhtIoError> bind_socket(const SocketAddr& address, const driftsock::DriftRuntime& runtime) {
  io::DriftSocket socket = driftsock::create_socket(runtime);
  // Anyone may send to the node's sockets: a flood there must not slow the streams of the
  // tunnels, whose sockets go to the other lanes.
  const asio::any_io_executor lane = rt::lane_apart_executor(runtime.executor());
  if (auto bound = driftsock::bind(socket, address, lane); !bound) return std::unexpected(DhtIoError(DriftError(bound.error())));
  auto datagrams = driftsock::subscribe_datagrams(socket);
  if (!datagrams) return std::unexpected(DhtIoError(DriftError(datagrams.error())));
  return BoundSocket{std::move(socket), std::move(*datagrams)};
}

// The closure shares ownership of the socket pair with the node, so the pair lives as long as the
// sink does. An explicit `via` socket wins over the datagram's kind; an empty socket gives an
// error result instead of a send.
io::DatagramSink sink_for(std::shared_ptr<NodeSockets> sockets) {
  return [sockets = std::move(sockets)](const io::OutgoingDatagram& d) -> io::SendResult {
    const io::DriftSocket& socket =
        d.via ? *d.via : (d.kind == io::SocketKind::Client ? sockets->client : sockets->server);
    if (!socket) return std::unexpected(driftsock::errors::socket_not_bound());
    return driftsock::send_datagram(socket, d.bytes, d.to);
  };
}

}  // namespace

Bytes32 own_id(const RpcNode& node) { return node.table->own_id(); }

rt::TimePoint now(const RpcNode& node) { return node.clock.now(); }

asio::awaitable<std::expected<NodeParts, DhtIoError>> create(NodeOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  const rt::Clock clock = rt::clock_of(ex);

  // The random id stays in use for an ephemeral node or a v6 host. A persistent node on the
  // wildcard host keeps it until bootstrap samples supply an address.
  Bytes32 id{};
  io::system_random()(id);
  auto table = std::make_shared<SharedRoutingTable>(id);

  // Without an explicit setting, a node with seeds starts ephemeral and one without seeds starts
  // persistent. An explicit `ephemeral`, even false, switches adaptive off, so an adaptive node
  // starts out ephemeral.
  const bool has_seeds = !options.bootstrap.empty() || !options.nodes.empty();
  const bool ephemeral = options.ephemeral.value_or(has_seeds);
  const bool adaptive = options.adaptive && !options.ephemeral.has_value() && has_seeds;

  auto server_address = io::parse_socket_addr(options.host, options.port);
  if (!server_address) co_return std::unexpected(DhtIoError(server_address.error()));
  // Port 0 lets the system choose, so the client socket does not compete with the server socket
  // for the configured port.
  auto client_address = io::parse_socket_addr(options.host, 0);
  if (!client_address) co_return std::unexpected(DhtIoError(client_address.error()));

  const driftsock::DriftRuntime runtime(ex, options.transport);
  auto server = bind_socket(*server_address, runtime);
  if (!server) co_return std::unexpected(std::move(server.error()));
  auto client = bind_socket(*client_address, runtime);
  if (!client) co_return std::unexpected(std::move(client.error()));

  // With a configured port of 0 the system might assign 50123, and 50123 is what the id and the
  // firewall check must use. The configured value remains only if the lookup fails.
  uint16_t bound_port = options.port;
  if (auto local = driftsock::local_addr(server->socket)) bound_port = local->port;

  std::optional<Ipv4Peer> public_address;
  const bool wildcard = options.host == "0.0.0.0";
  // The id is a function of host and port, so this has to follow the bind. The wildcard is no
  // address that others can reach, hence its exclusion.
  if (!wildcard && !ephemeral && !server_address->is_v6()) {
    id = peer::node_id(options.host, bound_port);
    table->with([&](RoutingTable& t) { t.set_id(id); });
    public_address = Ipv4Peer{options.host, bound_port};
  }

  auto [network_tx, network_rx] =
      rt::watch_channel<NetworkState>(NetworkState{public_address, ephemeral, adaptive, options.firewalled});

  // Collected from the entries as configured, because `options.bootstrap` is overwritten with
  // resolved addresses further down.
  std::vector<std::string> unverified;
  for (const auto& entry : options.bootstrap)
    if (node_bootstrap::fallback_address(entry)) unverified.push_back(entry);
  BootstrapBook book = co_await node_bootstrap::resolve_initial(options.bootstrap);
  book.unverified = std::move(unverified);

  auto node = std::make_unique<RpcNode>();
  node->network = std::move(network_tx);
  node->table = table;
  node->sockets = std::make_shared<NodeSockets>(NodeSockets{std::move(client->socket), std::move(server->socket)});
  node->client_datagrams = std::move(client->datagrams);
  node->server_datagrams = std::move(server->datagrams);
  node->io = std::make_unique<io::IoState>(io::IoConfig{.table = table,
                                                        .sink = sink_for(node->sockets),
                                                        .max_window = static_cast<uint32_t>(options.max_window),
                                                        .firewalled = options.firewalled,
                                                        .ephemeral = ephemeral,
                                                        .random = {}});
  node->public_address = public_address;
  node->nat = new_nat_record(options.firewalled);
  node->firewalled = options.firewalled;
  node->initial_firewalled = options.firewalled;
  node->stable_base = options.stable_ticks;
  node->adaptive = adaptive;
  node->stable_countdown = adaptive ? options.stable_ticks : 0;
  // Set only where no id could be derived above: the end of the first bootstrap then picks the
  // most reported address.
  node->id_from_samples = wildcard && !ephemeral;
  // Copied before `book` is moved away. `options` itself is moved next, so its fields must be read
  // before that point.
  options.bootstrap = book.addresses;
  node->options = std::move(options);
  node->book = std::move(book);

  auto [commands_tx, commands_rx] = rt::unbounded_channel<NodeCommand>();
  auto [events_tx, events_rx] = rt::unbounded_channel<ReplyEvent>();
  auto [resolutions_tx, resolutions_rx] = rt::unbounded_channel<ResolutionList>();
  node->commands = std::move(commands_rx);
  // The node keeps only a weak sender to itself; a strong one would hold its own command channel
  // open after the last handle is gone.
  node->weak_commands = commands_tx.downgrade();
  node->events_tx = std::move(events_tx);
  node->events = std::move(events_rx);
  node->resolutions_tx = std::move(resolutions_tx);
  node->resolutions = std::move(resolutions_rx);
  node->last_tick = clock.now();
  node->bound_port = bound_port;
  node->clock = clock;

  NodeParts parts{.node = std::move(node),
                  .commands = std::move(commands_tx),
                  .table = table,
                  .suspended = nullptr,
                  .network = std::move(network_rx),
                  .transport = runtime};
  // The flag is created by the node, which has already moved into `parts`; handles must share that
  // same flag to see a suspend.
  parts.suspended = parts.node->suspended;
  co_return parts;
}

asio::awaitable<std::expected<RunningNode, DhtIoError>> start(NodeOptions options) {
  auto parts = co_await create(std::move(options));
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  // Read before the node moves into the loop task, after which nothing outside that task may touch
  // it.
  const uint16_t port = parts->node->bound_port;
  auto ex = co_await asio::this_coro::executor;
  auto task = spawn_unit::spawn_on(ex, io_loop(std::move(parts->node)));
  co_return RunningNode{.commands = std::move(parts->commands),
                        .table = std::move(parts->table),
                        .suspended = std::move(parts->suspended),
                        .network = std::move(parts->network),
                        .port = port,
                        .task = std::move(task),
                        .transport = std::move(parts->transport)};
}

}  // namespace node
}  // namespace meshquill_dht::rpc
