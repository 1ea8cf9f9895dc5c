#pragma once
// The program's handle on one running DHT node: `Dht` is a cheap shared reference to a
// `DhtState`, which owns the node's handle and task, the LAN discovery state and the default key
// pair. Every DHT operation of the program goes through it.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "dht/error.hpp"
#include "dht/options.hpp"
#include "lan/config.hpp"
#include "lan/responder.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/peerdht/connect/options.hpp"
#include "meshquill-dht/peerdht/handle.hpp"
#include "meshquill-dht/peerdht/local_peer.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "rt/random.hpp"
#include "rt/task.hpp"

namespace dht {

namespace server {
struct ServerRecord;
}

// Created with the node; each server started on it gets a reference.
struct NodeToken {};

// The LAN discovery record of a facade, shared with its servers.
struct LanState {
  lan::LanDiscoveryConfig config;
  std::mutex lock;
  std::optional<lan::LanResponderHandle> responder;  // under lock: started by the first listen
  bool stopped = false;  // under lock: set for good when the facade is destroyed
};

// The task that runs the node and its peer services.
using NodeTask = rt::TaskHandle<std::expected<void, meshquill_dht::PeerDhtError>>;

struct DhtState {
  meshquill_dht::rpc::RpcHandle node;
  std::shared_ptr<const NodeToken> node_token;
  std::shared_ptr<LanState> lan;
  meshquill_dht::KeyPair default_key_pair;
  // What a server on this node is given: the node with its router and local-server channel.
  meshquill_dht::peerdht::PeerDhtHandle peer;
  // The node's requests for a local server; the first server creation takes them for good.
  std::mutex server_slot_lock;
  std::optional<meshquill_dht::peerdht::LocalServerReceiver> server_slot;  // under server_slot_lock
  // The servers created on this DHT, for its shutdown.
  std::mutex servers_lock;
  std::vector<std::weak_ptr<server::ServerRecord>> servers;  // under servers_lock
  std::mutex node_task_lock;
  std::optional<NodeTask> node_task;  // under node_task_lock; dropping it stops the node
  std::atomic<bool> destroyed{false};
  // What every client connect and the server of this node share (relay cache, held sockets); made
  // by the first connect or server creation, closed by the destroy.
  std::mutex connect_lock;
  std::optional<meshquill_dht::peerdht::ConnectContext> connect_context;  // under connect_lock
  // Where the facade's random choices come from (probe nonces, which of several ready events is
  // served first); tests put a scripted source here.
  rt::Random* random = &rt::secure_random();
};

struct Dht {
  std::shared_ptr<DhtState> state;
};

// The node's known nodes that are IPv4 addresses; none once the facade is destroyed.
asio::awaitable<std::expected<std::vector<SocketAddrV4>, DhtError>> nodes(Dht dht);

// A signed mutable record as a get returns it (the signature was checked).
struct MutableValue {
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> value;
  friend bool operator==(const MutableValue&, const MutableValue&) = default;
};

}  // namespace dht
