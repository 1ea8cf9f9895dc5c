#pragma once
// Keeping a listening server reachable: every few seconds the nodes that hold its announcement
// are pinged, and the server announces itself again at once when one of them stays silent, with a
// growing pause while fewer than three nodes take the announcement, and in any case after a fixed
// number of quiet cycles. Each re-announce hands the new node list to the actor and withdraws the
// announcement from the nodes that dropped out.
//
// The timing lives in `Schedule`, a plain class that takes `now`; `run` is the task around it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/peerdht/handle.hpp"
#include "meshquill-dht/server/types.hpp"
#include "rt/clock.hpp"

namespace meshquill_dht::server::keepalive {

inline constexpr std::chrono::seconds BASE_INTERVAL{3};
inline constexpr uint32_t CYCLES = 100;

struct KeepaliveConfig {
  peerdht::PeerDhtHandle node;
  rt::Duration base_interval = BASE_INTERVAL;  // the sleep before each cycle, the unit of the back-off
  CommandSender commands;
  KeyPair key_pair;
  Bytes32 target{};
  uint32_t cycles = CYCLES;  // cycles per period when nothing goes wrong
};

// The back-off factor for a counter: 1, 2, 4, 8, 16, then 20 from 5 on.
uint32_t backoff_factor(uint64_t counter);

// When to announce again. A period starts with a wait of base × factor(counter); each cycle ends
// with the count of relays that answered, and the verdict says whether the period ends there.
class Schedule {
 public:
  enum class Verdict : uint8_t {
    Continue,      // nothing to do this cycle
    SilentRelays,  // a relay did not answer: announce now, counter back to 0
    TooFewRelays,  // fewer than 3 relays for at least the period's wait: announce, counter steps
    PeriodOver,    // every cycle of the period passed: the regular announce, counter back to 0
  };

  Schedule(rt::Duration base, uint32_t cycles, rt::TimePoint now);

  // The cycle that just ended at `now`, with `alive` of `total` relays answering.
  Verdict after_cycle(rt::TimePoint now, std::size_t alive, std::size_t total);
  // The announce that `verdict` called for brought `relays` relays; the next period starts at `now`.
  void reannounced(Verdict verdict, std::size_t relays, rt::TimePoint now);

  rt::Duration wait() const { return wait_; }
  uint64_t counter() const { return counter_; }
  uint32_t cycle() const { return cycle_; }

 private:
  void start(rt::TimePoint now);

  rt::Duration base_;
  uint32_t cycles_;
  uint64_t counter_ = 0;
  uint32_t cycle_ = 0;  // cycles done in this period
  rt::TimePoint start_{};
  rt::Duration wait_{};
};

// Why the actor gave no relay list.
enum class NoRelays : uint8_t {
  ActorGone,  // its command channel is closed, or it dropped the reply
  Closed,     // the server does not listen (any more)
};

// The task; ends when the actor is gone or the server closed, or when it is aborted.
asio::awaitable<void> run(KeepaliveConfig config);

// The actor's relay list.
asio::awaitable<std::expected<std::vector<HolepunchRelay>, NoRelays>> current_relays(const CommandSender& commands);

// Announces the target again and hands the new relays to the actor; the nodes that dropped out
// are asked to forget the announcement (in a task of their own). The number of new relays, 0
// when nothing was announced.
asio::awaitable<std::size_t> reannounce(const KeepaliveConfig& config);

// Whether the relay answered a plain request (with the request's own retries).
asio::awaitable<bool> ping_relay(peerdht::PeerDhtHandle node, Ipv4Peer relay);

asio::awaitable<void> unannounce_dropped(peerdht::PeerDhtHandle node, KeyPair key_pair, Bytes32 target,
                                         std::vector<Ipv4Peer> dropped);

// The relay addresses of `old` that no entry of `fresh` has (same host text and port), in order.
std::vector<Ipv4Peer> dropped_relays(const std::vector<HolepunchRelay>& old, const std::vector<HolepunchRelay>& fresh);

}  // namespace meshquill_dht::server::keepalive
