#pragma once
// Punching: both sides send one-byte probes towards the other side's addresses; a path is open
// when a probe of one side reaches a socket of the other, which the receive adapter of that
// socket reports. The strategy follows from the two NAT classes:
// - both keep their port mappings: a few rounds of probes to the peer's known addresses;
// - this side consistent, the peer random: probes to random ports of the peer's host;
// - this side random, the peer consistent: many sockets of our own (many mappings), each probing
//   the peer's one address, first with a short TTL so that our NAT opens without the probe
//   reaching the peer's NAT (which could blacklist us).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "driftsock/driftsock.hpp"
#include "meshquill-dht/nat.hpp"
#include "rt/random.hpp"

namespace meshquill_dht::holepuncher {

// One address of the remote peer; `verified` when the peer was actually seen there.
struct RemoteAddress {
  std::string host;
  uint16_t port = 0;
  bool verified = false;
  friend bool operator==(const RemoteAddress&, const RemoteAddress&) = default;
};

}  // namespace meshquill_dht::holepuncher

namespace meshquill_dht::holepuncher::probes {

using driftsock::SocketAddr;

inline constexpr int CONSISTENT_ROUNDS = 10;
inline constexpr std::chrono::seconds ROUND_PAUSE{1};
inline constexpr std::chrono::seconds PASSIVE_DELAY{1};
inline constexpr int STEPS = 1750;
inline constexpr std::chrono::milliseconds STEP_PAUSE{20};
inline constexpr std::chrono::milliseconds MANY_SOCKET_PAUSE{100};
inline constexpr size_t MAX_SOCKETS = 256;

enum class Strategy : uint8_t { None, Consistent, RandomPort, ManySocket };

// The strategy for the two classes (open counts as consistent); `has_target` tells whether a
// verified remote address is known.
Strategy choose(Firewall local, Firewall remote, bool has_target);

// A port from 1000 to 65535, uniformly.
uint16_t random_port(rt::Random& random = rt::secure_random());

// What a strategy needs of its puncher.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual bool destroyed() const = 0;
  virtual bool punching() const = 0;
  virtual void start_punching() = 0;
  virtual Firewall local_firewall() const = 0;
  virtual Firewall remote_firewall() const = 0;
  virtual const std::vector<RemoteAddress>& remote_addresses() const = 0;
  virtual bool is_initiator() const = 0;
  virtual size_t socket_count() const = 0;
  // One probe from socket `index` (nothing when there is none); with `ttl5` the probe leaves
  // with an IP time-to-live of 5. Its result does not matter.
  virtual void send(size_t index, const SocketAddr& to, bool ttl5) = 0;
  // Binds one more socket, sends a short-TTL probe from it to `target` and starts its receive
  // adapter; false when the bind failed.
  virtual asio::awaitable<bool> open_socket(const SocketAddr& target) = 0;
  // Gives up the attempt (destroys the puncher, reports Aborted unless a probe got through).
  virtual void abort() = 0;
};

// Picks the strategy and runs it to its end: false when none can start, true when one ran
// (which does not mean a path opened). Dropping the run stops it between two steps.
asio::awaitable<bool> run(Prober& prober, rt::Random& random = rt::secure_random());

// "host:port" as a socket address; none when it does not parse.
std::optional<SocketAddr> address_of(const std::string& host, uint16_t port);

}  // namespace meshquill_dht::holepuncher::probes
