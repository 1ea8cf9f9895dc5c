#pragma once
// Pairing a local Drift stream through a pairing relay node, and giving the relay up again.
//
// The pairing connects to the relay node like to any peer, hands that connection to the relay
// connection task (which serves its Chanmux session and watches its Drift stream), opens the
// pairing-relay channel, sends Pair and waits for the relay's matching answer, all within 15 s.
// The answer's stream id is the remote id under which the local stream reaches the other peer
// through the relay. The `RelayPairClient` of a pairing keeps the relay session alive; it is
// given up once, by `unpair` (Unpair, then up to 2 s for the connection task to end) or by being
// dropped (Unpair attempted, the task aborted at once).
//
// The relay connection task reports how it ended on the session-end watch: `ended` turns true
// when it ended by itself (its session ended, or the Drift stream to the relay closed); a watch
// that closes with `ended` still false means the task was aborted.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "driftsock/driftsock.hpp"
#include "meshquill-dht/chanmux.hpp"
#include "meshquill-dht/compact_encoding.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/error.hpp"
#include "meshquill-dht/secret_stream/session.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace meshquill_dht::peerdht::relay {

// An established connection to a relay node, as the connect pipeline hands it over.
struct RelayConnection {
  SecretStream stream;
  driftsock::StreamControl drift;  // the Drift stream under `stream`
  std::optional<driftsock::SocketAddr> remote_addr;
  driftsock::DriftSocket socket;  // the socket that carries it
  std::shared_ptr<void> lease;    // the lease of `socket`, when the socket is held for reuse
};

// Opens the connection to the relay node with this public key, at the addresses known for it
// (none: wherever the DHT finds it). The connect pipeline does it with the pairing's key pair and
// connect context, the addresses as the handshake's first candidates, no relay of its own, the
// local addresses shared and a relay keepalive of 5 s.
using RelayConnector = std::function<asio::awaitable<std::expected<RelayConnection, PeerDhtError>>(
    const Bytes32& relay_key, const std::vector<Ipv4Peer>& relay_addresses)>;

// Makes the connector of one key pair: how a side reaches relay nodes when it does not go
// through the DHT (a relay of its own network, a test relay).
struct ConnectorSource {
  std::function<RelayConnector(const KeyPair&)> make;
};

inline constexpr std::chrono::seconds PAIR_TIMEOUT{15};
inline constexpr std::chrono::seconds UNPAIR_WAIT{2};
inline constexpr std::chrono::seconds RELAY_KEEPALIVE{5};

struct PairArgs {
  RelayConnector connect;
  Bytes32 public_key{};  // of the key pair of the connection to the relay; the channel's id
  Bytes32 relay_key{};
  Bytes32 token{};  // shared with the other peer
  bool is_initiator = false;
  std::uint32_t stream_id = 0;  // the local stream to join through the relay
  // The keepalive of the connection to the relay; zero leaves the stream's own.
  rt::Duration relay_keepalive = RELAY_KEEPALIVE;
  // Where the relay node is known to be (the relay-node list's entries for `relay_key`).
  std::vector<Ipv4Peer> relay_addresses;
};

class RelayPairClient;

}  // namespace meshquill_dht::peerdht::relay

namespace meshquill_dht::peerdht::relay::pair {

// Winds the relay session down: Unpair, the channel closed, the session's handles released,
// then up to 2 s for the relay connection task to end before it is aborted. Never fails.
asio::awaitable<void> unpair(std::optional<RelayPairClient> client);

}  // namespace meshquill_dht::peerdht::relay::pair

namespace meshquill_dht::peerdht::relay {

// The live relay session of a pairing.
class RelayPairClient {
 public:
  RelayPairClient(chanmux::Channel channel, ChanmuxHandle session, Bytes32 token, rt::TaskHandle<void> task,
                  driftsock::StreamControl relay_stream, std::shared_ptr<void> lease,
                  rt::WatchReceiver<bool> session_end);
  RelayPairClient(RelayPairClient&&) noexcept;
  RelayPairClient& operator=(RelayPairClient&& other) noexcept;
  RelayPairClient(const RelayPairClient&) = delete;
  RelayPairClient& operator=(const RelayPairClient&) = delete;
  // Unless unpaired: Unpair attempted, the channel closed and the relay connection task aborted
  // at once.
  ~RelayPairClient();

  // `ended`: true once the relay connection has ended by itself.
  rt::WatchReceiver<bool>& session_end();
  const Bytes32& token() const;
  const driftsock::StreamControl& relay_stream() const;

 private:
  friend asio::awaitable<void> pair::unpair(std::optional<RelayPairClient> client);
  struct Parts;
  void wind_down_now() noexcept;
  std::unique_ptr<Parts> parts_;
};

// A successful pairing.
struct RelayPairing {
  RelayPairClient client;
  driftsock::SocketAddr relay_address;
  driftsock::DriftSocket relay_socket;  // the local stream reaches the relay through this socket
  std::uint32_t remote_id = 0;          // the relay's stream id for this side
};

}  // namespace meshquill_dht::peerdht::relay

namespace meshquill_dht::peerdht::relay::pair {

// Pairs the stream through the relay. Every failure, and a pairing not done within 15 s, gives
// "relay aborted"; the cause is told by a debug event only.
asio::awaitable<std::expected<RelayPairing, PeerDhtError>> pair_through_relay(PairArgs args);

// Serves the session over the relay stream until it ends or the Drift stream under it closes,
// then sets `ended` (when anyone listens) and closes the watch. An abort leaves `ended` false.
asio::awaitable<void> relay_connection_task(std::shared_ptr<SecretStream> stream,
                                            rt::UnboundedReceiver<ChanmuxCommand> commands,
                                            driftsock::ControlWatch close_watch, rt::WatchSender<bool> session_end);

}  // namespace meshquill_dht::peerdht::relay::pair

namespace meshquill_dht::peerdht {
using relay::RelayPairClient;
using relay::RelayPairing;
}  // namespace meshquill_dht::peerdht
