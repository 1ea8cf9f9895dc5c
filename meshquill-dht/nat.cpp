/*
 * Turns the addresses that DHT nodes report into a NAT class and a list of addresses for the peer.
 * Nat::add_sample counts a report in two tallies, reclassifies from the third sample on while the
 * analysis is open, and settles the shared signal once the class is consistent or four samples are
 * in. Classification reads the front of the tallies, so it relies on tally keeping them sorted by
 * hits.
 */
#include "meshquill-dht/nat.hpp"

#include <fmt/format.h>

#include "diag/diag.hpp"

namespace meshquill_dht::nat {

namespace {
constexpr uint8_t ALREADY_SAMPLED = 1;
}

SettleSignal::SettleSignal() {
  auto w = rt::watch_channel(false);
  tx_ = std::move(w.tx);
  keep_ = std::move(w.rx);
}

// The exchange lets one caller see the old false, so the watch is sent once, and the flag is
// already set when waiters wake.
bool SettleSignal::set() {
  if (flag_.exchange(true, std::memory_order_acq_rel)) return false;
  tx_.send(true);
  return true;
}

asio::awaitable<void> SettleSignal::wait(std::shared_ptr<SettleSignal> signal) {
  // Subscribe before reading the flag, so a set in between is seen as a change.
  auto rx = signal->tx_.subscribe();
  if (signal->is_set()) co_return;
  auto done = co_await rx.wait_for([](bool v) { return v; });
  (void)done;
}

Nat::Nat() : signal(std::make_shared<SettleSignal>()) {}

void Nat::tally(std::vector<TallyEntry>& list, const std::string& host, uint16_t port) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].port != port || list[i].host != host) continue;
    ++list[i].hits;
    // Equal counts keep their order: the entry that got there first stays in front.
    while (i > 0 && list[i - 1].hits < list[i].hits) {
      std::swap(list[i - 1], list[i]);
      --i;
    }
    return;
  }
  list.push_back(TallyEntry{host, 1, port});
}

void Nat::add_sample(const Ipv4Peer& addr, const Ipv4Peer& from) {
  std::string key = fmt::format("{}:{}", from.host, from.port);
  // One vote per reporter: a repeat from the same host and port is dropped before any count
  // changes.
  auto [it, fresh] = reporters.try_emplace(std::move(key), ALREADY_SAMPLED);
  if (!fresh) return;
  tally(host_tally, addr.host, 0);
  tally(address_tally, addr.host, addr.port);
  ++sampled;
  if (sampled > 2 && !closed) {
    classify();
    set_public_addresses();
  }
  // Also reached when closed, which freezes the class and addresses but not the counting.
  if (firewall == Firewall::Consistent || sampled >= 4) settle();
}

// Needs at least one sample, because it reads the front entry. With one host, three samples split
// 2+1 leave the class unchanged; a fourth giving 2+2 or 2+1+1 makes it Random.
void Nat::classify() {
  const uint32_t top = address_tally.front().hits;
  if (top >= 3) {
    firewall = Firewall::Consistent;
  } else if (top == 1) {
    firewall = Firewall::Random;
  } else if (host_tally.size() == 1 && sampled != 3) {
    firewall = Firewall::Random;
  } else if (host_tally.size() >= 2 && address_tally.size() > 1 && address_tally[1].hits > 1) {
    // Two hosts with an address each seen twice, 2+2, count as consistent ports.
    firewall = Firewall::Consistent;
  } else if (sampled > 4) {
    firewall = Firewall::Random;
  }
}

void Nat::set_public_addresses() {
  switch (firewall) {
    case Firewall::Random:
      // The port is meaningless behind a random NAT: only the host is worth telling.
      if (!host_tally.empty()) public_addresses = std::vector<Ipv4Peer>{Ipv4Peer{host_tally.front().host, 0}};
      break;
    case Firewall::Consistent: {
      std::vector<Ipv4Peer> out;
      for (const TallyEntry& e : address_tally) {
        // Hits of 3, 1, 1 yield the first two addresses; the third is left out.
        if (e.hits > 1 || out.size() < 2) out.push_back(Ipv4Peer{e.host, e.port});
      }
      public_addresses = std::move(out);
      break;
    }
    default:
      public_addresses.reset();
      break;
  }
}

void Nat::settle() {
  if (signal->set()) {
    DIAG_INFO("meshquill::_events::holepunch::nat_settled", "NAT analysis settled",
              diag::f("firewall", static_cast<uint64_t>(firewall)), diag::f("sampled", sampled));
  }
}

}  // namespace meshquill_dht::nat
