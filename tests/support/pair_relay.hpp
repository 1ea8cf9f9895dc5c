#pragma once
// A pairing relay for tests (the program builds only the client side). It takes connections
// from clients on loopback (set up in-process: two Drift streams, a Noise exchange and the
// secret streams over them, handing the client its end as the connect pipeline would), serves
// the pairing-relay channel on each, matches two Pair requests with the same token and opposite
// roles, answers each side with its relay stream id, and forwards Drift packets between the two
// paired streams, rewriting the stream id. Unpair, a closed channel or an ended connection ends
// the pairing of that token and its forwarding.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "driftsock/driftsock.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/error.hpp"
#include "meshquill-dht/peerdht/relay/pair.hpp"

namespace tw_test {

class TestPairRelay {
 public:
  struct Options {
    bool answer = true;  // false: takes Pair requests and never answers them
    // Where the relay's socket is bound (none: 127.0.0.1, any port), and its key pair (none: a
    // fresh one).
    std::optional<driftsock::SocketAddr> bind;
    std::optional<meshquill_dht::KeyPair> keys;
  };
  // One message the relay took on a client's pairing-relay channel, in the order it took them.
  struct Heard {
    meshquill_dht::Bytes32 client_key{};  // of the client's connection to the relay
    std::uint32_t type = 0;               // pair_relay::PAIR or pair_relay::UNPAIR
    meshquill_dht::Bytes32 token{};
    bool is_initiator = false;  // (Pair only)
  };
  struct Counts {
    std::size_t sessions = 0;   // client connections being served
    std::size_t requests = 0;   // Pair requests received, in all
    std::size_t waiting = 0;    // requests without a partner yet
    std::size_t pairs = 0;      // live pairings
    std::size_t unpairs = 0;    // Unpair messages received, in all
    std::size_t forwarded = 0;  // packets forwarded, in all
  };

  // Binds its socket and starts forwarding, and answering clients that reach it over the network
  // (`connect_over_network`).
  explicit TestPairRelay(const asio::any_io_executor& ex, Options options);
  explicit TestPairRelay(const asio::any_io_executor& ex) : TestPairRelay(ex, Options{}) {}
  ~TestPairRelay();
  TestPairRelay(const TestPairRelay&) = delete;
  TestPairRelay& operator=(const TestPairRelay&) = delete;

  const meshquill_dht::KeyPair& keys() const;
  driftsock::SocketAddr address() const;

  // A connection from `client` (a socket bound on loopback) with the client's key pair; the
  // client's end.
  asio::awaitable<std::expected<meshquill_dht::peerdht::relay::RelayConnection, meshquill_dht::PeerDhtError>>
  connect(const driftsock::DriftSocket& client, const meshquill_dht::KeyPair& client_keys);

  Counts counts() const;
  // Every Pair and Unpair taken so far.
  std::vector<Heard> heard() const;
  // Client connections taken over the network, in all.
  std::size_t remote_clients() const;
  // Until `pred` holds for the counts.
  asio::awaitable<Counts> wait_until(std::function<bool(const Counts&)> pred);

  // Ends every session and the forwarding, and waits for them.
  asio::awaitable<void> stop();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// A Drift socket on 127.0.0.1, any port, on the executor's context.
driftsock::DriftSocket bind_loopback_socket(const asio::any_io_executor& ex);

// The client's end of a connection to a relay that runs elsewhere (another process or network
// namespace), from `client` (a bound socket that nothing else reads datagrams from). The relay's
// stream id and the Noise exchange travel in two small datagrams, the hello sent again every
// 250 ms until the answer comes, for at most 5 s; then the secret stream opens as with
// `TestPairRelay::connect`.
asio::awaitable<std::expected<meshquill_dht::peerdht::relay::RelayConnection, meshquill_dht::PeerDhtError>>
connect_over_network(driftsock::DriftSocket client, meshquill_dht::KeyPair client_keys, driftsock::SocketAddr relay,
                     meshquill_dht::Bytes32 relay_key);

// A connector source for a relay at `relay`: each connection from a fresh socket on 0.0.0.0.
std::shared_ptr<meshquill_dht::peerdht::relay::ConnectorSource> network_relay_source(const asio::any_io_executor& ex,
                                                                                     driftsock::SocketAddr relay);

// A connector source that dials the first of the addresses the pairing hands it for the relay,
// each connection from a fresh socket on 0.0.0.0; with no address it fails.
std::shared_ptr<meshquill_dht::peerdht::relay::ConnectorSource> listed_relay_source(const asio::any_io_executor& ex);

// The key pair of the relay service that the namespace scenarios run.
meshquill_dht::KeyPair relay_service_keys();

}  // namespace tw_test
