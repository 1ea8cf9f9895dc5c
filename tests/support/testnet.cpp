/*
 * Starts and stops DHT nodes that share one process and executor. start_testnet brings nodes up
 * one at a time through start_counted and uses ask to wait for each to bootstrap; stop_node uses
 * ask again to destroy one. In a TestNet the vectors of nodes, services and counters run in
 * parallel, so one index names the same node in each. Startup failures and lost replies surface as
 * std::runtime_error.
 */
#include "support/testnet.hpp"

#include <stdexcept>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "meshquill-dht/peer.hpp"
#include "meshquill-dht/spawn_unit.hpp"

namespace tidewisp::testing {

namespace rpc = meshquill_dht::rpc;

namespace {

// Wraps the sending half of a oneshot in a command built by `make`, then waits on the other half.
// It throws both when the node no longer takes commands and when the reply sender is dropped
// unanswered.
template <class T, class Make>
asio::awaitable<T> ask(const rpc::RunningNode& n, Make make) {
  auto [tx, rx] = rt::oneshot<T>();
  if (!n.commands.send(make(std::move(tx)))) throw std::runtime_error("test network: node gone");
  auto answer = co_await rx.recv();
  if (!answer) throw std::runtime_error("test network: reply channel closed");
  co_return std::move(*answer);
}

// node::start, with every datagram the node sends counted.
asio::awaitable<rpc::RunningNode> start_counted(rpc::NodeOptions options, std::shared_ptr<std::atomic<uint64_t>> sent,
                                                meshquill_dht::peerdht::node::PeerServices* services) {
  auto parts = co_await rpc::node::create(std::move(options));
  if (!parts) throw std::runtime_error(fmt::format("test network: {}", parts.error().message()));
  auto ex = co_await asio::this_coro::executor;
  // Services attach while `parts` still owns the node, before the loop takes it over.
  if (services) *services = meshquill_dht::peerdht::node::attach_services(*parts, ex);
  auto& io = *parts->node->io;
  // The new sink owns the old one and calls it after counting, so a datagram counts whatever the
  // inner sink returns.
  io.sink = [inner = std::move(io.sink), sent = std::move(sent)](const meshquill_dht::io::OutgoingDatagram& d) {
    sent->fetch_add(1, std::memory_order_relaxed);
    return inner(d);
  };
  // Read now, because the node is moved into its loop on the next line.
  const uint16_t port = parts->node->bound_port;
  auto task = meshquill_dht::spawn_unit::spawn_on(ex, rpc::node::io_loop(std::move(parts->node)));
  co_return rpc::RunningNode{.commands = std::move(parts->commands),
                             .table = std::move(parts->table),
                             .suspended = std::move(parts->suspended),
                             .network = std::move(parts->network),
                             .port = port,
                             .task = std::move(task)};
}

}  // namespace

uint64_t TestNet::datagrams() const {
  uint64_t total = 0;
  for (const auto& s : sent) total += s->load(std::memory_order_relaxed);
  return total;
}

meshquill_dht::Ipv4Peer TestNet::address(std::size_t i) const { return {host, nodes.at(i).port}; }

meshquill_dht::Bytes32 TestNet::id(std::size_t i) const { return meshquill_dht::peer::node_id(host, nodes.at(i).port); }

std::vector<std::string> TestNet::bootstrap() const {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(fmt::format("{}:{}", host, n.port));
  return out;
}

std::string TestNet::bootstrap_env() const { return fmt::format("{}", fmt::join(bootstrap(), ",")); }

asio::awaitable<TestNet> start_testnet(TestNetOptions options) {
  TestNet net{.nodes = {}, .services = {}, .host = options.host, .sent = {}, .stopped = {}};
  for (std::size_t i = 0; i < options.nodes; ++i) {
    rpc::NodeOptions node;
    node.host = options.host;
    node.port = 0;
    node.firewalled = false;
    node.ephemeral = false;
    node.adaptive = false;
    // Node 0 gets no bootstrap entry; each later one gets the address of node 0.
    if (i > 0) node.bootstrap.push_back(net.bootstrap().front());
    net.sent.push_back(std::make_shared<std::atomic<uint64_t>>(0));
    net.services.emplace_back();
    // This pointer into the vector is used only until start_counted returns; the next emplace_back
    // may move the elements.
    auto* services = options.peer_services ? &net.services.back() : nullptr;
    net.nodes.push_back(co_await start_counted(std::move(node), net.sent.back(), services));
    auto make = [](rpc::Reply<rpc::SmallResult> reply) {
      return rpc::NodeCommand(rpc::cmd::WaitBootstrapped{std::move(reply)});
    };
    auto done = co_await ask<rpc::SmallResult>(net.nodes.back(), make);
    if (!done) throw std::runtime_error(fmt::format("test network: {}", done.error().message()));
  }
  co_return net;
}

asio::awaitable<void> stop_node(TestNet& net, std::size_t i) {
  // Flags appear on the first stop; resizing later keeps those already set, so stopping a node
  // twice does nothing.
  net.stopped.resize(net.nodes.size(), false);
  if (net.stopped.at(i)) co_return;
  auto make = [](rpc::Reply<rpc::SmallResult> reply) { return rpc::NodeCommand(rpc::cmd::Destroy{std::move(reply)}); };
  co_await ask<rpc::SmallResult>(net.nodes.at(i), make);
  co_await net.nodes.at(i).task.join();
  // Set only after the task has ended, so a throw from ask leaves the node unmarked.
  net.stopped.at(i) = true;
}

asio::awaitable<void> stop_testnet(TestNet& net) {
  for (std::size_t i = 0; i < net.nodes.size(); ++i) co_await stop_node(net, i);
  // Each dispatcher ends once its node has gone.
  for (auto& s : net.services)
    if (s.dispatcher) co_await s.dispatcher.join();
  // The counters in `sent` stay, so datagrams() still gives the total after the stop.
  net.nodes.clear();
  net.services.clear();
  net.stopped.clear();
}

}  // namespace tidewisp::testing
