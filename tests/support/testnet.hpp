#pragma once
// A DHT network in this process: N nodes on one local address, each bound to a port of its own,
// persistent (their ids come from their addresses), not firewalled and not adaptive. The first
// node starts alone; every other one bootstraps from it and is bootstrapped before the next
// starts. Tests and the testnet program hand the entries out as PONDRAKE_BOOTSTRAP takes them.
// Each node serves the peer commands (announcements, records) unless the options turn that off.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/compact_encoding.hpp"
#include "meshquill-dht/peerdht/node.hpp"
#include "meshquill-dht/rpc/node.hpp"

namespace tidewisp::testing {

struct TestNetOptions {
  std::size_t nodes = 10;
  std::string host = "127.0.0.1";
  bool peer_services = true;
};

struct TestNet {
  std::vector<meshquill_dht::rpc::RunningNode> nodes;
  // Per node, its request dispatcher (empty entries without peer services).
  std::vector<meshquill_dht::peerdht::node::PeerServices> services;
  std::string host;
  // Datagrams each node has put on the wire: requests and replies.
  std::vector<std::shared_ptr<std::atomic<uint64_t>>> sent;
  // Nodes stopped before the network (stop_node).
  std::vector<bool> stopped;

  meshquill_dht::Ipv4Peer address(std::size_t i) const;
  meshquill_dht::Bytes32 id(std::size_t i) const;
  // "host:port" of every node, in start order.
  std::vector<std::string> bootstrap() const;
  // The same, comma-separated: the value of PONDRAKE_BOOTSTRAP.
  std::string bootstrap_env() const;
  // Datagrams sent by all nodes so far.
  uint64_t datagrams() const;
};

// Throws std::runtime_error when a node cannot start or does not bootstrap.
asio::awaitable<TestNet> start_testnet(TestNetOptions options);
// Destroys one node and waits for its task to end; the others keep running (and keep it in their
// routing tables until they find it silent).
asio::awaitable<void> stop_node(TestNet& net, std::size_t i);
// Destroys every node and waits for its task to end.
asio::awaitable<void> stop_testnet(TestNet& net);

}  // namespace tidewisp::testing
