/*
 * Runs a loop that sleeps, asks the actor for its relay list, pings those relays together and lets
 * `Schedule` judge the count of answers. A verdict other than Continue leads to `reannounce`, and
 * the number of relays it brought goes back to the schedule, which opens the next period. The
 * relay list lives with the actor and is fetched again over a one-shot each time, so a closed
 * server or a vanished actor is noticed at the next fetch. What the loop carries from cycle to
 * cycle is the schedule's state.
 */
#include "meshquill-dht/server/keepalive.hpp"

#include <algorithm>
#include <array>

#include <asio/this_coro.hpp>

#include "diag/diag.hpp"
#include "meshquill-dht/peerdht/announce.hpp"
#include "meshquill-dht/peerdht/unannounce.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::server::keepalive {

namespace {

constexpr const char* kTarget = "meshquill_dht::server::keepalive";
constexpr std::array<uint32_t, 6> kFactors{1, 2, 4, 8, 16, 20};
constexpr std::size_t kWantedRelays = 3;

// Pings every relay at once; how many answered.
asio::awaitable<std::size_t> ping_all(const peerdht::PeerDhtHandle& node, const std::vector<HolepunchRelay>& relays) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<rt::TaskHandle<bool>> pings;
  pings.reserve(relays.size());
  // Spawned before the first join, so a silent relay's retries overlap with the other pings
  // instead of adding up.
  for (const auto& r : relays) pings.push_back(rt::spawn(ex, ping_relay(node, r.relay_address)));
  std::size_t alive = 0;
  for (auto& p : pings) {
    auto ok = co_await p.join();
    // Counts only when the task gave a result and that result is a relay's answer.
    if (ok && *ok) ++alive;
  }
  co_return alive;
}

}  // namespace

// Counters past the table stay on its last entry: 5 and 500 both give 20.
uint32_t backoff_factor(uint64_t counter) { return kFactors[std::min<uint64_t>(counter, kFactors.size() - 1)]; }

Schedule::Schedule(rt::Duration base, uint32_t cycles, rt::TimePoint now) : base_(base), cycles_(cycles) {
  start(now);
}

void Schedule::start(rt::TimePoint now) {
  wait_ = base_ * backoff_factor(counter_);
  start_ = now;
  cycle_ = 0;
}

// The silence test comes first, so it wins over the back-off. Three answers are enough however
// long the list is: 3 of 5 passes, 1 of 2 is silent. An empty list cannot be silent, as 0 < 0 is
// false, and goes on to the back-off test. With a base of 3 s and counter 2, that test holds until
// 12 s have passed.
Schedule::Verdict Schedule::after_cycle(rt::TimePoint now, std::size_t alive, std::size_t total) {
  ++cycle_;
  if (alive < std::min(total, kWantedRelays)) return Verdict::SilentRelays;
  if (total < kWantedRelays && now - start_ >= wait_) return Verdict::TooFewRelays;
  if (cycle_ >= cycles_) return Verdict::PeriodOver;
  return Verdict::Continue;
}

void Schedule::reannounced(Verdict verdict, std::size_t relays, rt::TimePoint now) {
  switch (verdict) {
    case Verdict::Continue:
      return;  // no announce, the period runs on
    case Verdict::TooFewRelays:
      // A failed announce arrives here as 0 relays and so lengthens the next wait.
      counter_ = relays >= kWantedRelays ? 0 : counter_ + 1;
      break;
    case Verdict::SilentRelays:
    case Verdict::PeriodOver:
      counter_ = 0;
      break;
  }
  start(now);
}

std::vector<Ipv4Peer> dropped_relays(const std::vector<HolepunchRelay>& old, const std::vector<HolepunchRelay>& fresh) {
  std::vector<Ipv4Peer> out;
  for (const auto& o : old) {
    const bool kept = std::any_of(fresh.begin(), fresh.end(),
                                  [&](const HolepunchRelay& f) { return f.relay_address == o.relay_address; });
    if (!kept) out.push_back(o.relay_address);
  }
  return out;
}

asio::awaitable<std::expected<std::vector<HolepunchRelay>, NoRelays>> current_relays(const CommandSender& commands) {
  auto [tx, rx] = rt::oneshot<std::optional<std::vector<HolepunchRelay>>>();
  if (!commands.send(GetRelays{std::move(tx)})) co_return std::unexpected(NoRelays::ActorGone);
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(NoRelays::ActorGone);
  // The outer optional is empty when the one-shot was dropped, the inner one when the actor
  // answered without a list.
  if (!*reply) co_return std::unexpected(NoRelays::Closed);
  co_return std::move(**reply);
}

asio::awaitable<bool> ping_relay(peerdht::PeerDhtHandle node, Ipv4Peer relay) {
  auto answer = co_await rpc::handle::send_request(node.rpc, relay);
  const bool ok = answer.has_value();
  DIAG_DEBUG(kTarget, "server: relay ping", diag::f("relay", relay.message()), diag::f("ok", ok));
  co_return ok;
}

// Takes its arguments by value because the detached task can outlive the caller's locals.
asio::awaitable<void> unannounce_dropped(peerdht::PeerDhtHandle node, KeyPair key_pair, Bytes32 target,
                                         std::vector<Ipv4Peer> dropped) {
  co_await peerdht::unannounce::unannounce(std::move(node), std::move(key_pair), std::move(dropped), target);
}

asio::awaitable<std::size_t> reannounce(const KeepaliveConfig& config) {
  // Fetched before SetRelays replaces it, since the comparison below needs the former list.
  auto old = co_await current_relays(config.commands);
  if (!old) co_return 0;
  auto announced = co_await peerdht::announce::announce(config.node, config.target, config.key_pair);
  if (!announced) {
    DIAG_DEBUG(kTarget, "server: re-announce failed", diag::f("err", announced.error().message()));
    // SetRelays was not sent, so this call leaves the actor's list as it was.
    co_return 0;
  }
  std::vector<HolepunchRelay> fresh = std::move(announced->announced);
  const std::size_t count = fresh.size();
  DIAG_DEBUG(kTarget, "server: re-announce", diag::f("relays", count));
  std::vector<Ipv4Peer> dropped = dropped_relays(*old, fresh);
  config.commands.send(SetRelays{fresh});
  // A server closed while the announce was under way keeps no relays: the nodes that just took
  // the announcement are asked to forget it again.
  auto now_held = co_await current_relays(config.commands);
  if (!now_held && now_held.error() == NoRelays::Closed) {
    // With A and B held before and B and C fresh, `dropped` grows from A to A, B, C.
    for (const auto& r : fresh) dropped.push_back(r.relay_address);
  }
  auto ex = co_await asio::this_coro::executor;
  if (!dropped.empty())
    spawn_unit::spawn_detached(ex, unannounce_dropped(config.node, config.key_pair, config.target, std::move(dropped)));
  co_return now_held ? count : 0;
}

asio::awaitable<void> run(KeepaliveConfig config) {
  auto ex = co_await asio::this_coro::executor;
  const rt::Clock clock = rt::clock_of(ex);
  Schedule schedule(config.base_interval, config.cycles, clock.now());
  for (;;) {
    auto slept = co_await rt::sleep(config.base_interval);
    if (!slept) co_return;
    auto relays = co_await current_relays(config.commands);
    if (!relays) co_return;  // the actor is gone or the server closed
    const std::size_t total = relays->size();
    const std::size_t alive = co_await ping_all(config.node, *relays);
    // The clock is read after the pings, so their duration counts toward the wait.
    const auto verdict = schedule.after_cycle(clock.now(), alive, total);
    switch (verdict) {
      case Schedule::Verdict::Continue:
        // Continues the outer loop, which skips the announce below.
        continue;
      case Schedule::Verdict::SilentRelays:
        DIAG_DEBUG(kTarget, "server: early re-announce", diag::f("alive", alive), diag::f("total", total));
        break;
      case Schedule::Verdict::TooFewRelays:
        DIAG_DEBUG(kTarget, "server: too few relays, early re-announce", diag::f("total", total));
        break;
      case Schedule::Verdict::PeriodOver:
        break;
    }
    const std::size_t fresh = co_await reannounce(config);
    schedule.reannounced(verdict, fresh, clock.now());
  }
}

}  // namespace meshquill_dht::server::keepalive
