// What the node believes about its own place in the network: its public address, whether others
// can reach its server socket (the firewall check), whether it stays out of other tables
// (ephemeral) and may leave that state by itself (adaptive). Everything runs on the loop's task;
// the watch is the only way the state leaves it.

#include <map>

#include "diag/diag.hpp"
#include "meshquill-dht/peer.hpp"
#include "meshquill-dht/rpc/node.hpp"

namespace meshquill_dht::rpc::node {

namespace {

// Firewall classes of the reflexive answer.
constexpr uint64_t FIREWALL_UNKNOWN = 0;
constexpr uint64_t FIREWALL_OPEN = 1;
constexpr uint64_t FIREWALL_CONSISTENT = 2;
constexpr uint64_t FIREWALL_RANDOM = 3;

// Samples and distinct reporters a firewalled node wants before it names its NAT.
constexpr uint32_t REFLEXIVE_SAMPLES = 3;
constexpr size_t REFLEXIVE_REPORTERS = 3;
// A check with this many requests needs more than one reply to count.
constexpr uint64_t WIDE_CHECK = 5;
constexpr uint32_t WIDE_CHECK_REPLIES = 3;

void take_id(RpcNode& node, const Ipv4Peer& address) {
  const Bytes32 id = peer::node_id(address);
  node.table->with([&](RoutingTable& t) { t.set_id(id); });
}

void restore_firewall(RpcNode& node) {
  node.io->firewalled = node.initial_firewalled;
  node.firewalled = node.initial_firewalled;
  node.nat.confirmed_port.reset();
}

}  // namespace

void publish_network_state(RpcNode& node) {
  NetworkState next{.public_address = node.public_address,
                    .ephemeral = node.io->ephemeral,
                    .adaptive = node.adaptive,
                    .firewalled = node.io->firewalled};
  node.network.send_if_modified([&](NetworkState& current) {
    if (current == next) return false;
    current = std::move(next);
    return true;
  });
}

void apply_nat_window(RpcNode& node) {
  if (!node.nat_check) return;
  NatCheckRecord check = std::move(*node.nat_check);
  node.nat_check.reset();
  const uint16_t local = node.bound_port;
  const auto& main_host = node.nat.window.top_host();
  const auto& check_host = check.window.top_host();
  const uint32_t needed = check.sent >= WIDE_CHECK ? WIDE_CHECK_REPLIES : 1;
  const bool reached = check.sent > 0 && check.reached >= needed && check_host && main_host &&
                       *check_host == *main_host && check.window.top_port() == local && local != 0;
  if (!reached) return;  // the node stays firewalled
  node.io->firewalled = false;
  node.firewalled = false;
  node.nat.confirmed_port = local;
  publish_network_state(node);
  const Ipv4Peer candidate{*check_host, local};
  update_public_address(node, check.checked, candidate, std::move(check.window));
}

void update_public_address(RpcNode& node, const Ipv4Peer& sampled, const Ipv4Peer& candidate,
                           std::optional<NatWindow> window) {
  const NatWindow& main = node.nat.window;
  const bool agree = main.top_host() && main.top_port() != 0 && main.top_port() == sampled.port &&
                     *main.top_host() == sampled.host;
  if (candidate.host != sampled.host || !node.io->ephemeral || candidate.port == 0 || !agree || !node.adaptive)
    return;
  node.io->ephemeral = false;
  if (window) node.nat.window = std::move(*window);
  take_id(node, candidate);
  node.public_address = candidate;
  if (node.bootstrapped) refresh(node);
  publish_network_state(node);
}

void on_wakeup(RpcNode& node) {
  node.tick = (node.tick & ~uint64_t(7)) + 728;
  node.refresh_countdown = 1;
  node.stable_countdown = 3 * node.stable_base;
  node.remembered_host.reset();
  // A node that turned persistent by itself may wake up behind another network.
  if (!node.io->ephemeral && node.adaptive) {
    node.io->ephemeral = true;
    node.public_address.reset();
    publish_network_state(node);
    restore_firewall(node);
    publish_network_state(node);
  }
}

void set_adaptive(RpcNode& node, bool adaptive) {
  if (adaptive) {
    if (node.io->ephemeral) {
      node.adaptive = true;
      node.stable_countdown = node.stable_base;
      node.remembered_host.reset();
    }
    publish_network_state(node);
    return;
  }
  const bool was = std::exchange(node.adaptive, false);
  if (was && !node.io->ephemeral) {
    node.io->ephemeral = true;
    node.public_address.reset();
    publish_network_state(node);
  }
  publish_network_state(node);
}

ReflexiveAnswer reflexive(const RpcNode& node) {
  const NatWindow& m = node.nat.window;
  if (node.firewalled) {
    if (m.sample_count() < REFLEXIVE_SAMPLES || node.nat.reporters.size() < REFLEXIVE_REPORTERS || !m.top_host())
      return ReflexiveAnswer{std::nullopt, FIREWALL_UNKNOWN};
    return ReflexiveAnswer{Ipv4Peer{*m.top_host(), m.top_port()},
                           m.top_port() != 0 ? FIREWALL_CONSISTENT : FIREWALL_RANDOM};
  }
  ReflexiveAnswer answer{std::nullopt, FIREWALL_OPEN};
  if (m.top_host() && m.top_port() != 0 && node.nat.confirmed_port == m.top_port())
    answer.address = Ipv4Peer{*m.top_host(), m.top_port()};
  return answer;
}

void on_nat_check_reply(RpcNode& node, io::SocketKind arrived_on, const Ipv4Peer& seen) {
  if (!node.nat_check) return;
  NatCheckRecord& check = *node.nat_check;
  if (check.pending > 0) --check.pending;
  if (arrived_on == io::SocketKind::Server) {
    ++check.reached;
    check.window.add_sample(seen.host, seen.port);
  }
  if (check.pending == 0) apply_nat_window(node);
}

void on_nat_check_timeout(RpcNode& node) {
  if (!node.nat_check) return;
  NatCheckRecord& check = *node.nat_check;
  const uint64_t before = check.pending;
  if (check.pending > 0) --check.pending;
  if (before <= 1) apply_nat_window(node);
}

void id_from_bootstrap_samples(RpcNode& node) {
  if (!node.id_from_samples) return;
  node.id_from_samples = false;
  auto samples = std::exchange(node.bootstrap_samples, {});
  if (samples.empty()) return;
  // The most frequent address; on a tie the one that reached that count first.
  std::map<std::pair<std::string, uint16_t>, size_t> counts;
  const Ipv4Peer* best = nullptr;
  size_t best_count = 0;
  for (const auto& s : samples) {
    const size_t n = ++counts[{s.host, s.port}];
    if (n > best_count) {
      best_count = n;
      best = &s;
    }
  }
  const Ipv4Peer address = *best;
  take_id(node, address);
  DIAG_DEBUG("meshquill_dht::rpc::node_table", "updated node ID from NAT samples", diag::f("host", address.host),
             diag::f("port", address.port));
  node.public_address = address;
  publish_network_state(node);
}

}  // namespace meshquill_dht::rpc::node
