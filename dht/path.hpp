#pragma once
// The tunnel stream: an established peer connection (a secret stream over a Drift stream) as the
// one duplex byte stream that the pipes read and write, with the peer's key, a round-trip probe
// and a watch of the connection's path. Wrapping sets the secret stream's keepalive to 5 s.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "dht/dht.hpp"
#include "dht/duplex.hpp"
#include "dht/error.hpp"
#include "driftsock/driftsock.hpp"
#include "meshquill-dht/peerdht/reuse/held.hpp"
#include "meshquill-dht/secret_stream/session.hpp"
#include "rt/random.hpp"
#include "rt/watch.hpp"

namespace dht {

// What the connect pipeline and the peer server hand over for one peer connection.
struct EstablishedConnection {
  meshquill_dht::SecretStream stream;
  // The Drift stream under the secret stream, for its round-trip estimate.
  std::optional<driftsock::StreamControl> drift;
  std::array<std::uint8_t, 32> remote_public_key{};
  std::uint32_t details_id = 0;
  std::array<std::uint8_t, 32> details{};
  // The connection's path state; absent on a plain direct connection.
  std::optional<rt::WatchReceiver<std::uint8_t>> path;
  // Whatever must live as long as the connection (a held socket, say).
  std::shared_ptr<void> lease;
};

namespace path {

inline constexpr std::chrono::seconds KEEPALIVE{5};

struct TunnelStreamCore;

// The connection's current round-trip time; none once the connection is gone or while it has no
// estimate.
class RttProbe {
 public:
  explicit RttProbe(std::weak_ptr<TunnelStreamCore> core) : core_(std::move(core)) {}
  std::optional<std::chrono::nanoseconds> operator()() const;

 private:
  std::weak_ptr<TunnelStreamCore> core_;
};

}  // namespace path

struct TunnelStream {
  std::uint32_t details_id = 0;
  std::array<std::uint8_t, 32> details{};
  BoxedDuplex io;
  std::array<std::uint8_t, 32> remote_public_key{};
  path::RttProbe rtt_probe{{}};
  std::optional<rt::WatchReceiver<std::uint8_t>> path;
  bool close_on_drop = true;
};

namespace path {

// Wraps the connection; fails with "SUSPENDED: Suspended" while the DHT node is suspended (the
// connection is then dropped).
std::expected<TunnelStream, DhtError> wrap_stream(const DhtState& state, EstablishedConnection conn);
// The same, for a caller that knows no node (tests, benchmarks): never suspended.
TunnelStream wrap(EstablishedConnection conn, rt::Random& random = rt::secure_random());

// Path states of a connection that started on a relay.
inline constexpr std::uint8_t PATH_RELAYED = 0;
inline constexpr std::uint8_t PATH_DIRECT = 1;
// A relayed connection's path as the one-byte state a tunnel stream watches: PATH_DIRECT once
// `direct_path` turns true. It follows until the source closes or nobody watches any more; where
// both a change and the end are ready at once, `random` decides which is served first.
rt::WatchReceiver<std::uint8_t> path_state(const asio::any_io_executor& ex, rt::WatchReceiver<bool> direct_path,
                                           rt::Random& random = rt::secure_random());

// What an established connection keeps alive beside its stream: the socket it runs on and, when
// that socket is held for reuse, the lease that keeps it held.
std::shared_ptr<void> keep_socket(std::optional<driftsock::DriftSocket> socket,
                                  std::optional<meshquill_dht::peerdht::reuse::HeldSocket> held);

}  // namespace path

}  // namespace dht
