/*
 * Keeps a bounded list of relay addresses per server key and builds the context that the connects
 * of one node share. The cache holds a map for lookup and a queue for age, and write changes both
 * under one lock so that they name the same keys. The context's sink feeds datagrams from held
 * sockets back into the node as incoming requests.
 */
#include "meshquill-dht/peerdht/connect/options.hpp"

#include <algorithm>

#include "meshquill-dht/peerdht/connect.hpp"
#include "meshquill-dht/rpc/handle.hpp"

namespace meshquill_dht::peerdht {

namespace {
// The raw key bytes, not hex text. Building from a range keeps zero bytes, so different keys
// cannot collapse into one.
std::string key_text(const Bytes32& key) { return std::string(key.begin(), key.end()); }
}  // namespace

ConnectOptions clone_connect_options(const ConnectOptions& options) { return options; }

void RelayCache::write(const Bytes32& key, std::vector<Ipv4Peer> addresses) {
  auto guard = lock();
  Entries& e = guard.entries();
  auto [it, inserted] = e.lists.insert_or_assign(key_text(key), std::move(addresses));
  (void)it;
  // A known key leaves its old place in the queue and goes to the end. With a capacity of 512, a
  // 513th key pushes out the front of the queue, which cannot be the new key, as that is appended
  // only below.
  if (!inserted) {
    e.order.erase(std::remove(e.order.begin(), e.order.end(), key), e.order.end());
  } else if (e.lists.size() > capacity_ && !e.order.empty()) {
    e.lists.erase(key_text(e.order.front()));
    e.order.pop_front();
  }
  e.order.push_back(key);
}

size_t RelayCache::size() {
  auto guard = lock();
  return guard.entries().lists.size();
}

ConnectContext ConnectContext::for_node(PeerDhtHandle dht, driftsock::DriftRuntime runtime) {
  // A weak sender: the registry must not keep the node's command channel open.
  auto node = dht.rpc.commands.downgrade();
  reuse::HeldDatagramSink sink = [node](driftsock::Datagram datagram, driftsock::DriftSocket socket) {
    auto commands = node.upgrade();
    // The node has gone, so the datagram is dropped.
    if (!commands) return;
    rpc::RpcHandle handle;
    handle.commands = std::move(*commands);
    std::vector<uint8_t> bytes(datagram.bytes.data(), datagram.bytes.data() + datagram.bytes.size());
    rpc::handle::forward_incoming_request(handle, datagram.from, std::move(bytes), std::move(socket));
  };
  auto held = reuse::HeldSockets::create(std::move(sink), runtime.executor());
  return ConnectContext{std::move(dht), std::move(runtime), std::make_shared<RelayCache>(), std::move(held), nullptr};
}

namespace connect {

// Reads entries that the caller has already locked. The result is a copy and stays valid after the
// lock is released.
std::vector<Ipv4Peer> known_addresses_for(const RelayCache::Entries& entries, const Bytes32& key) {
  auto it = entries.lists.find(key_text(key));
  if (it == entries.lists.end()) return {};
  return it->second;
}

ConnectContext clone_connect_context(const ConnectContext& ctx, const rpc::RpcSession* guard) {
  ConnectContext copy = ctx;
  if (guard) copy.dht.rpc = guard->handle();
  return copy;
}

}  // namespace connect
}  // namespace meshquill_dht::peerdht
