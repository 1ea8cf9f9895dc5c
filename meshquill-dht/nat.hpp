#pragma once
// One side's NAT analysis for one punch attempt. Each sample is this side's address as some DHT
// node saw it; from the samples follow the class of the NAT (does it keep one port per socket or
// pick a new one per destination), the public addresses to hand to the peer, and a one-time
// "settled" signal that wakes whoever waits for the analysis.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/compact_encoding.hpp"
#include "rt/watch.hpp"

namespace meshquill_dht {

// A peer's NAT class as it travels in handshake and holepunch payloads; values above RANDOM may
// arrive from the wire and count as random.
enum class Firewall : uint64_t { Unknown = 0, Open = 1, Consistent = 2, Random = 3 };

inline Firewall firewall_from_wire(uint64_t v) { return static_cast<Firewall>(v); }
inline uint64_t firewall_to_wire(Firewall f) { return static_cast<uint64_t>(f); }

}  // namespace meshquill_dht

namespace meshquill_dht::nat {

struct TallyEntry {
  std::string host;
  uint32_t hits = 0;
  uint16_t port = 0;
  friend bool operator==(const TallyEntry&, const TallyEntry&) = default;
};

// The shared settle signal: a flag that goes from clear to set once, and a watch that wakes the
// waiters when it does.
class SettleSignal {
 public:
  SettleSignal();
  bool is_set() const { return flag_.load(std::memory_order_acquire); }
  // Sets the flag; true only for the caller that changed it (that caller woke the waiters).
  bool set();
  // Completes once the flag is set; may be dropped at any moment. Holds its own reference.
  static asio::awaitable<void> wait(std::shared_ptr<SettleSignal> signal);

 private:
  std::atomic<bool> flag_{false};
  rt::WatchSender<bool> tx_;
  rt::WatchReceiver<bool> keep_;  // the watch's own receiver keeps it open for late subscribers
};

class Nat {
 public:
  Nat();

  void add_sample(const Ipv4Peer& addr, const Ipv4Peer& from);
  static void tally(std::vector<TallyEntry>& list, const std::string& host, uint16_t port);
  void settle();

  bool settled() const { return signal->is_set(); }

  std::vector<TallyEntry> host_tally;
  std::vector<TallyEntry> address_tally;
  std::optional<std::vector<Ipv4Peer>> public_addresses;
  std::map<std::string, uint8_t> reporters;
  std::shared_ptr<SettleSignal> signal;
  Firewall firewall = Firewall::Unknown;
  uint32_t sampled = 0;
  bool closed = false;

 private:
  void classify();
  void set_public_addresses();
};

}  // namespace meshquill_dht::nat
