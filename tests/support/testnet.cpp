#include "support/testnet.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "meshquill-dht/peer.hpp"

namespace tidewisp::testing {

namespace rpc = meshquill_dht::rpc;

namespace {

template <class T, class Make>
asio::awaitable<T> ask(const rpc::RunningNode& n, Make make) {
  auto [tx, rx] = rt::oneshot<T>();
  if (!n.commands.send(make(std::move(tx)))) throw std::runtime_error("test network: node gone");
  auto answer = co_await rx.recv();
  if (!answer) throw std::runtime_error("test network: reply channel closed");
  co_return std::move(*answer);
}

}  // namespace

meshquill_dht::Ipv4Peer TestNet::address(std::size_t i) const { return {host, nodes.at(i).port}; }

meshquill_dht::Bytes32 TestNet::id(std::size_t i) const { return meshquill_dht::peer::node_id(host, nodes.at(i).port); }

std::vector<std::string> TestNet::bootstrap() const {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(fmt::format("{}:{}", host, n.port));
  return out;
}

std::string TestNet::bootstrap_env() const { return fmt::format("{}", fmt::join(bootstrap(), ",")); }

asio::awaitable<TestNet> start_testnet(TestNetOptions options) {
  TestNet net{.nodes = {}, .host = options.host};
  for (std::size_t i = 0; i < options.nodes; ++i) {
    rpc::NodeOptions node;
    node.host = options.host;
    node.port = 0;
    node.firewalled = false;
    node.ephemeral = false;
    node.adaptive = false;
    if (i > 0) node.bootstrap.push_back(net.bootstrap().front());
    auto running = co_await rpc::node::start(std::move(node));
    if (!running) throw std::runtime_error(fmt::format("test network: {}", running.error().message()));
    net.nodes.push_back(std::move(*running));
    auto make = [](rpc::Reply<rpc::SmallResult> reply) {
      return rpc::NodeCommand(rpc::cmd::WaitBootstrapped{std::move(reply)});
    };
    auto done = co_await ask<rpc::SmallResult>(net.nodes.back(), make);
    if (!done) throw std::runtime_error(fmt::format("test network: {}", done.error().message()));
  }
  co_return net;
}

asio::awaitable<void> stop_testnet(TestNet& net) {
  for (auto& n : net.nodes) {
    auto make = [](rpc::Reply<rpc::SmallResult> reply) { return rpc::NodeCommand(rpc::cmd::Destroy{std::move(reply)}); };
    co_await ask<rpc::SmallResult>(n, make);
    co_await n.task.join();
  }
  net.nodes.clear();
}

}  // namespace tidewisp::testing
