#pragma once
// The client's way to the server for one local connection or UDP source: a DHT connect to the
// server's key, raced (when LAN discovery is on) against a multicast search of the local network
// followed by a direct dial of the address found; the winner becomes a tunnel stream, opened
// with a one-byte stream tag when the client carries TCP and UDP over one key.

#include <array>
#include <chrono>
#include <memory>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "dht/dht.hpp"
#include "dht/duplex.hpp"
#include "dht/error.hpp"
#include "dht/nodes.hpp"
#include "dht/opts_map.hpp"
#include "dht/path.hpp"
#include "dht/prober.hpp"
#include "lan/config.hpp"
#include "meshquill-dht/peerdht/connect/options.hpp"

namespace dht {

// The connect options in the facade's form.
struct ConnectOptions {
  std::vector<KeyAddress> nodes;  // relays the caller knows
  std::optional<std::chrono::milliseconds> relay_keepalive;  // the package's 5 s when unset
  std::optional<std::chrono::milliseconds> punch_delay;
  std::optional<meshquill_dht::peerdht::RelayThrough> relay;
  bool share_local_addresses = true;
  bool route_reuse = false;  // try a cached route to the server first
  // Asked before a hole punch of this connect goes on; none: punches are never refused.
  std::shared_ptr<const nodes::NodeListsFn> decision;
};

// The package's options, field by field.
meshquill_dht::peerdht::ConnectOptions to_package_options(const ConnectOptions& options);

// The node's connect context: its relay cache and held-socket registry, shared by every client
// connect and the server of this `Dht`; made on first use when the node came without one.
meshquill_dht::peerdht::ConnectContext node_context(const Dht& dht, const asio::any_io_executor& ex);

// A client connection to `server_key` as the facade hands it on: its socket and held-socket lease
// live as long as it does, and a relayed connection brings its path watch.
EstablishedConnection established(meshquill_dht::peerdht::PeerConnection conn,
                                  const std::array<std::uint8_t, 32>& server_key);

namespace connect {
// The established connection to `server_key`, through the LAN race when LAN discovery is on, no
// relay is chosen and local addresses are shared; a plain DHT connect otherwise.
asio::awaitable<std::expected<EstablishedConnection, DhtError>> connect(Dht dht, std::array<std::uint8_t, 32> server_key,
                                                                        ConnectOptions options);
}  // namespace connect

namespace lan_race {

// How a leg ended, as the race sees it.
enum class LegEvent {
  DhtStream,
  DhtFinalError,  // destroyed, closed channel, firewall rejection, suspended node
  DhtError,       // any other DHT failure
  LanStream,
  LanNothing,
};
enum class Decision {
  Wait,          // keep waiting for the leg still running
  TakeDht,       // the DHT leg's stream
  TakeDhtError,  // the DHT leg's error, just reported
  TakeHeldError, // the DHT error held from earlier
  TakeLan,       // the LAN leg's stream
};

// The race's bookkeeping: the first stream wins; a final DHT error ends the race at once; a
// non-final one waits for the LAN leg; the LAN leg never ends the race with an error of its own.
class Race {
 public:
  Decision on(LegEvent event);
  bool dht_running() const { return dht_running_; }
  bool lan_running() const { return lan_running_; }

 private:
  bool dht_running_ = true;
  bool lan_running_ = true;
  bool error_held_ = false;
};

// Whether a package error ends the race without waiting for the LAN leg.
bool is_final(const meshquill_dht::PeerDhtError& error);

// How the DHT leg ended: the connection, or the coded error and whether it is final.
struct DhtLegResult {
  std::expected<EstablishedConnection, DhtError> outcome;
  bool final = true;
};

// The two legs side by side, each in a task of its own, by the rules of `Race`; the loser is
// dropped (its socket closes, its dial is abandoned). When both have reported by the time the race
// looks, which report it takes first is drawn from the Dht's random source.
asio::awaitable<std::expected<EstablishedConnection, DhtError>> race(
    Dht dht, asio::awaitable<DhtLegResult> dht_leg, asio::awaitable<std::optional<EstablishedConnection>> lan_leg);

}  // namespace lan_race

namespace connect {

// The stream tag to write first: none, 1 (TCP) or 2 (UDP).
using TagChoice = std::optional<std::uint8_t>;

// One tunnel stream to the server. A facade failure becomes an I/O error of kind Other whose text
// is the coded text; a failed tag write is that write's error.
asio::awaitable<Duplex::Result<TunnelStream>> connect_stream(Dht dht, std::array<std::uint8_t, 32> server_key,
                                                             ConnectOptions options, TagChoice tag);

}  // namespace connect

}  // namespace dht
