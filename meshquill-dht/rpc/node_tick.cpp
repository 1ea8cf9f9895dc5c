// The node's 5 s upkeep: wake-up detection, the stability check of an adaptive node with its
// firewall check, liveness pings to the nodes pinged longest ago, and the periodic refresh pass.

#include <algorithm>
#include <chrono>

#include "meshquill-dht/io/requests.hpp"
#include "meshquill-dht/query/helpers.hpp"
#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/rpc/node.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/random.hpp"

namespace meshquill_dht::rpc::node {

namespace {

using commands::FIND_NODE;
using commands::PING;
using commands::PING_NAT;

// A gap between ticks longer than this means the machine slept.
constexpr int64_t WAKEUP_GAP_MS = 15'000;
constexpr uint64_t LIVENESS_EVERY = 8;          // ticks: every 40 s
constexpr uint64_t RECENTLY_PINGED = 12;        // ticks
constexpr size_t LIVENESS_PINGS = 5;
constexpr size_t LIVENESS_PINGS_BUSY = 3;       // while other requests of the node are out
constexpr size_t LIVENESS_PINGS_RECENT = 2;     // when even the stalest node was pinged lately
constexpr uint64_t REFRESH_TICKS = 60;          // 5 minutes
constexpr size_t NAT_CHECK_NODES = 5;
constexpr uint64_t REFRESH_CONCURRENCY_DIVISOR = 8;
constexpr uint64_t MIN_REFRESH_CONCURRENCY = 2;

// Counts a countdown down by one; true when it has run out.
bool count_down(uint64_t& countdown) {
  const uint64_t before = countdown;
  if (countdown > 0) --countdown;
  return before <= 1;
}

io::requests::RequestDescription internal_request(uint64_t command, Ipv4Peer to,
                                                  std::optional<std::vector<uint8_t>> value) {
  return {.timeout_ms = std::nullopt,
          .to = std::move(to),
          .value = std::move(value),
          .retries = std::nullopt,
          .command = command,
          .token = std::nullopt,
          .internal = true,
          .target = std::nullopt,
          .expected_id = std::nullopt};
}

// Asks the most recently heard table nodes, then the bootstrap nodes, to answer on the server
// socket's port; the replies that arrive there decide whether others reach the node.
void start_nat_check(RpcNode& node, const Ipv4Peer& checked) {
  struct Seen {
    uint64_t seen;
    Ipv4Peer address;
  };
  std::vector<Seen> table_nodes = node.table->with([](const RoutingTable& t) {
    std::vector<Seen> out;
    for (const RoutingNode* n : t.closest(t.id(), t.size())) out.push_back({n->seen, {n->host, n->port}});
    return out;
  });
  std::stable_sort(table_nodes.begin(), table_nodes.end(),
                   [](const Seen& a, const Seen& b) { return a.seen > b.seen; });
  if (table_nodes.size() > NAT_CHECK_NODES) table_nodes.resize(NAT_CHECK_NODES);
  std::vector<Ipv4Peer> candidates;
  for (auto& n : table_nodes) candidates.push_back(std::move(n.address));
  if (candidates.size() < NAT_CHECK_NODES)
    for (const auto& address : node.book.addresses)
      if (auto parsed = query::helpers::parse_bootstrap_node(address))
        candidates.push_back(Ipv4Peer{parsed->first, parsed->second});

  const std::vector<uint8_t> port{uint8_t(node.bound_port & 0xFF), uint8_t(node.bound_port >> 8)};
  uint64_t sent = 0;
  for (auto& candidate : candidates) {
    auto tid = send_internal(node, PING_NAT, std::move(candidate), port);
    if (!tid) continue;
    node.contexts.insert_or_assign(*tid, context::NatCheck{});
    ++sent;
  }
  node.nat_check = NatCheckRecord{.window = {}, .checked = checked, .pending = sent, .sent = sent, .reached = 0};
  if (sent == 0) apply_nat_window(node);
}

// An adaptive ephemeral node whose samples have agreed on one address for a stability period
// checks whether it could serve others from there.
void stability_check(RpcNode& node) {
  if (!node.io->ephemeral || !node.adaptive) return;
  if (!count_down(node.stable_countdown)) return;
  const NatWindow& window = node.nat.window;
  if (window.top_host() == node.remembered_host) {
    node.stable_countdown = 3 * node.stable_base;
    return;
  }
  if (node.nat_check) return;
  node.stable_countdown = 3 * node.stable_base;
  node.remembered_host = window.top_host();
  if (!window.top_host() || window.top_port() == 0) return;
  const Ipv4Peer sampled{*window.top_host(), window.top_port()};
  if (node.io->firewalled) start_nat_check(node, sampled);
  else update_public_address(node, sampled, sampled, std::nullopt);
}

// Pings the table nodes pinged longest ago; a node that does not answer, or answers without
// having been heard from anew, leaves the table.
void liveness_pings(RpcNode& node) {
  struct Target {
    Ipv4Peer address;
    Bytes32 id;
    uint64_t seen;
  };
  const uint64_t tick = node.tick;
  const size_t usual = node.contexts.empty() ? LIVENESS_PINGS : LIVENESS_PINGS_BUSY;
  std::optional<std::vector<Target>> targets = node.table->with([&](const RoutingTable& t) {
    std::optional<std::vector<Target>> out;
    if (t.size() == 0) return out;
    std::vector<const RoutingNode*> kept;
    for (const RoutingNode* n : t.closest(t.id(), t.size()))
      if (n->pinged < tick) kept.push_back(n);
    std::stable_sort(kept.begin(), kept.end(),
                     [](const RoutingNode* a, const RoutingNode* b) { return a->pinged < b->pinged; });
    size_t count = usual;
    if (!kept.empty() && tick - kept.front()->pinged < RECENTLY_PINGED) count = LIVENESS_PINGS_RECENT;
    out.emplace();
    for (size_t i = 0; i < kept.size() && i < count; ++i)
      out->push_back({{kept[i]->host, kept[i]->port}, kept[i]->id, kept[i]->seen});
    return out;
  });
  if (!targets) {
    refresh(node);  // an empty table: ask the network again
    return;
  }
  for (auto& target : *targets) {
    node.table->with([&](RoutingTable& t) {
      if (RoutingNode* n = t.get_mut(target.id)) n->pinged = tick;
    });
    if (auto tid = send_internal(node, PING, std::move(target.address)))
      node.contexts.insert_or_assign(*tid, context::Liveness{target.id, target.seen});
  }
}

// Holds the refresh query's result slot until the query ends; the answer itself is not wanted,
// the answering nodes have entered the table on the way.
asio::awaitable<void> await_refresh(rt::OneshotReceiver<QueryResult> result) { (void)co_await result.recv(); }

}  // namespace

std::optional<uint16_t> send_internal(RpcNode& node, uint64_t command, Ipv4Peer to,
                                      std::optional<std::vector<uint8_t>> value) {
  return io::requests::create_request(*node.io, internal_request(command, std::move(to), std::move(value)),
                                      std::nullopt, std::nullopt, now(node));
}

void node_tick(RpcNode& node) {
  if (node.suspended->load()) return;
  const rt::TimePoint t = now(node);
  const int64_t gap =
      t > node.last_tick ? std::chrono::duration_cast<std::chrono::milliseconds>(t - node.last_tick).count() : 0;
  if (gap <= WAKEUP_GAP_MS) ++node.tick;
  else on_wakeup(node);
  node.last_tick = t;
  node.untracked_budget = 0;
  if (!node.bootstrapped) return;
  stability_check(node);
  if (node.tick % LIVENESS_EVERY == 0) liveness_pings(node);
  if (count_down(node.refresh_countdown)) refresh(node);
}

void refresh(RpcNode& node) {
  node.refresh_countdown = REFRESH_TICKS;
  const Bytes32 target = node.table->with([](const RoutingTable& t) {
    if (t.size() == 0) return t.id();
    std::vector<size_t> filled;
    for (size_t b = 0; b < RoutingTable::BUCKETS; ++b)
      if (!t.bucket(b).empty()) filled.push_back(b);
    rt::Random& random = rt::secure_random();
    const auto& bucket = t.bucket(filled[random.below(uint32_t(filled.size()))]);
    return bucket[random.below(uint32_t(bucket.size()))].id;
  });
  const uint64_t concurrency =
      std::max(node.options.concurrency / REFRESH_CONCURRENCY_DIVISOR, MIN_REFRESH_CONCURRENCY);
  auto [reply, result] = rt::oneshot<QueryResult>();
  start_query(node, target, true, FIND_NODE, std::nullopt, false, concurrency, std::nullopt, std::nullopt,
              std::move(reply));
  spawn_unit::spawn_detached(node.executor, await_refresh(std::move(result)));
}

}  // namespace meshquill_dht::rpc::node
