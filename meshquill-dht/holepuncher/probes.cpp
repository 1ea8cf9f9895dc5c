/*
 * Runs one punching attempt as a timed coroutine that touches the puncher only through Prober.
 * run() raises the punching flag, picks a strategy from the two firewall classes and awaits it to
 * its end. The strategies test punching() again around their pauses, because the flag can change
 * while they are suspended. One that uses up its steps ends with abort().
 */
#include "meshquill-dht/holepuncher/probes.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "meshquill-dht/io/state.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::holepuncher::probes {

namespace {

Firewall counted(Firewall f) { return f == Firewall::Open ? Firewall::Consistent : f; }

// The pointer leads into the caller's vector and dies with any change to it, so copy the entry
// before suspending.
const RemoteAddress* first_verified(const std::vector<RemoteAddress>& list) {
  for (const RemoteAddress& r : list) {
    if (r.verified) return &r;
  }
  return nullptr;
}

asio::awaitable<void> consistent(Prober& p) {
  if (!p.is_initiator()) co_await rt::sleep(PASSIVE_DELAY);
  for (int round = 0; round < CONSISTENT_ROUNDS; ++round) {
    if (!p.punching()) break;
    // Every few rounds the unverified addresses get another chance; in between only the
    // address where the peer was seen.
    const bool all = round % 4 == 0;
    for (const RemoteAddress& r : p.remote_addresses()) {
      if (!all && !r.verified) continue;
      if (auto to = address_of(r.host, r.port)) p.send(0, *to, false);
    }
    // The pause follows the last round too, which leaves a late probe one more second to arrive
    // before abort(). Full rounds are 0, 4 and 8.
    if (p.punching()) co_await rt::sleep(ROUND_PAUSE);
  }
  p.abort();
}

// Only the port varies: every probe leaves from socket 0 towards the one verified host. 1750 steps
// of 20 ms last about 35 seconds.
asio::awaitable<void> random_ports(Prober& p, const RemoteAddress target, rt::Random& random) {
  for (int step = 0; step < STEPS; ++step) {
    if (!p.punching()) break;
    if (auto to = address_of(target.host, random_port(random))) p.send(0, *to, false);
    if (p.punching()) co_await rt::sleep(STEP_PAUSE);
  }
  p.abort();
}

asio::awaitable<void> many_sockets(Prober& p, const RemoteAddress target) {
  if (auto to = address_of(target.host, target.port)) {
    while (p.punching() && p.socket_count() < MAX_SOCKETS) {
      const bool opened = co_await p.open_socket(*to);
      // A failed bind only ends the opening; the probing goes on with the sockets there are.
      if (!opened) break;
    }
  }
  if (!p.punching()) co_return;
  const auto to = address_of(target.host, target.port);
  if (!to) co_return;
  co_await rt::sleep(MANY_SOCKET_PAUSE);
  size_t index = 0;
  bool ttl_phase = true;
  for (int step = 0; step < STEPS; ++step) {
    if (!p.punching()) break;
    // The first pass over the sockets uses the short TTL, later passes the normal one. With 256
    // sockets, steps 0 to 255 are short and step 256 sends the first normal probe, from socket 0.
    if (index == p.socket_count()) {
      index = 0;
      ttl_phase = false;
    }
    p.send(index, *to, ttl_phase);
    ++index;
    if (p.punching()) co_await rt::sleep(STEP_PAUSE);
  }
  p.abort();
}

}  // namespace

std::optional<SocketAddr> address_of(const std::string& host, uint16_t port) {
  auto parsed = io::parse_socket_addr(host, port);
  if (!parsed) return std::nullopt;
  return *parsed;
}

Strategy choose(Firewall local, Firewall remote, bool has_target) {
  local = counted(local);
  remote = counted(remote);
  // Tested before has_target because this strategy can also work with unverified addresses; the
  // two below aim at a single verified one.
  if (local == Firewall::Consistent && remote == Firewall::Consistent) return Strategy::Consistent;
  if (!has_target) return Strategy::None;
  if (local == Firewall::Consistent && remote == Firewall::Random) return Strategy::RandomPort;
  if (local == Firewall::Random && remote == Firewall::Consistent) return Strategy::ManySocket;
  return Strategy::None;
}

uint16_t random_port(rt::Random& random) {
  std::array<uint8_t, 8> bytes{};
  random.fill(bytes);
  uint64_t bits = 0;
  for (uint8_t b : bytes) bits = (bits << 8) | b;
  // The top 53 bits fit a double exactly and give u in [0, 1). For u = 0.5 the port is 32268 +
  // 1000 = 33268; the largest u gives 64535 + 1000 = 65535.
  const double u = static_cast<double>(bits >> 11) * 0x1p-53;
  const double scaled = std::clamp(u * 64536.0, 0.0, 65535.0);
  return static_cast<uint16_t>(std::min<uint32_t>(static_cast<uint32_t>(scaled) + 1000, 65535));
}

asio::awaitable<bool> run(Prober& p, rt::Random& random) {
  if (p.destroyed() || p.remote_addresses().empty()) co_return false;
  p.start_punching();
  const RemoteAddress* verified = first_verified(p.remote_addresses());
  const Strategy strategy = choose(p.local_firewall(), p.remote_firewall(), verified != nullptr);
  switch (strategy) {
    case Strategy::None:
      co_return false;
    case Strategy::Consistent:
      co_await consistent(p);
      co_return true;
    case Strategy::RandomPort: {
      // choose() returns this strategy only with a target, so `verified` is not null. The copy
      // keeps the address valid if the list changes during the punch.
      const RemoteAddress target = *verified;
      co_await random_ports(p, target, random);
      co_return true;
    }
    case Strategy::ManySocket: {
      const RemoteAddress target = *verified;
      co_await many_sockets(p, target);
      co_return true;
    }
  }
  co_return false;
}

}  // namespace meshquill_dht::holepuncher::probes
