// The eviction pass: a newcomer whose bucket is full takes the place of the stalest of the nodes
// closest to it only when that node does not answer a ping (or answers without having been heard
// from anew). The outcome is applied where the ping's answer or give-up arrives.

#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/rpc/node.hpp"

namespace meshquill_dht::rpc::node {

namespace {

using commands::PING;
// Eviction pings in flight beyond which newcomers wait in the pending list.
constexpr uint32_t MAX_EVICTION_PINGS = 2;
constexpr size_t EVICTION_NEIGHBOURS = 20;
// A candidate heard from this recently is only pinged when it is young in the table.
constexpr uint64_t RECENTLY_SEEN = 12;
constexpr uint64_t OLD_ENTRY = 360;

uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

void ping_to_evict(RpcNode& node, RoutingNode /*newcomer: already pending*/) {
  if (!node.bootstrapped || node.eviction_pings > MAX_EVICTION_PINGS) return;
  const uint64_t tick = node.tick;
  auto pending = node.table->with([](RoutingTable& t) { return t.take_pending(); });
  for (auto& entry : pending) {
    RoutingNode& newcomer = entry.node;
    std::optional<RoutingNode> candidate = node.table->with([&](const RoutingTable& t) {
      const RoutingNode* best = nullptr;
      for (const RoutingNode* n : t.closest(newcomer.id, EVICTION_NEIGHBOURS)) {
        if (n->pinged >= tick) continue;
        if (!best || n->pinged < best->pinged || (n->pinged == best->pinged && n->added < best->added)) best = n;
      }
      return best ? std::optional<RoutingNode>(*best) : std::nullopt;
    });
    if (!candidate) continue;  // everyone near it was heard from this tick: the newcomer goes
    if (since(tick, candidate->seen) < RECENTLY_SEEN) {
      // A long-standing node that was just heard from is worth more than any newcomer; the pass
      // ends here and the rest of the list goes with it.
      const uint64_t age = node.table->with([&](const RoutingTable& t) {
        const RoutingNode* n = t.get(candidate->id);
        return n ? since(tick, n->added) : tick;
      });
      if (age > OLD_ENTRY) return;
    }
    node.table->with([&](RoutingTable& t) {
      if (RoutingNode* n = t.get_mut(candidate->id)) n->pinged = tick;
    });
    auto tid = send_internal(node, PING, Ipv4Peer{candidate->host, candidate->port});
    if (!tid) continue;
    ++node.eviction_pings;
    const uint64_t seen = candidate->seen;
    node.contexts.insert_or_assign(
        *tid, context::Eviction{.candidate = std::move(*candidate), .candidate_seen = seen, .newcomer = newcomer});
  }
}

}  // namespace meshquill_dht::rpc::node
