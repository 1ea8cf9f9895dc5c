#pragma once
// What a client connect works with: its options, the per-node parts that every connect of one node
// shares (the relay cache above all), and the records that one PEER_HANDSHAKE hands to the choice
// of a connection path.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "driftsock/driftsock.hpp"
#include "meshquill-dht/compact_encoding.hpp"
#include "meshquill-dht/peerdht/relay/select.hpp"
#include "meshquill-dht/compact_encoding/handshake_payload.hpp"
#include "meshquill-dht/nat.hpp"
#include "meshquill-dht/noise.hpp"
#include "meshquill-dht/peerdht/handle.hpp"
#include "meshquill-dht/peerdht/reuse/held.hpp"
#include "meshquill-dht/secret_stream/session.hpp"
#include "rt/watch.hpp"

namespace meshquill_dht::rpc {
class RpcSession;
}
namespace meshquill_dht::peerdht::relay {
struct ConnectorSource;
}

namespace meshquill_dht::peerdht {

// The relay one attempt goes through, with the token the handshake carries for it.
struct RelayPick {
  Bytes32 public_key{};
  Bytes32 token{};
  friend bool operator==(const RelayPick&, const RelayPick&) = default;
};

// Consulted before a hole punch may go on or succeed: the server's addresses, this side's public
// addresses, the server's NAT class and this side's. False gives the punch up.
using HolepunchVeto = std::function<bool(const std::vector<Ipv4Peer>& remote, const std::vector<Ipv4Peer>& local,
                                         Firewall remote_firewall, Firewall local_firewall)>;

struct ConnectOptions {
  // None: one attempt without a relay. Otherwise the connect walks the keys one attempt each.
  std::optional<RelayThrough> relay_keys;
  // The machine's interface addresses follow the public address in the handshake.
  bool share_local_addresses = true;
  // This side lets the server reuse the socket of the connection.
  bool reusable_socket = false;
  // Set by the connect for each attempt; a value given by the caller is replaced.
  std::optional<RelayPick> relay_pick;
  // Pairing relays the caller knows: where a pairing through a relay with one of these keys
  // reaches that relay.
  std::vector<RelayNode> relay_nodes;
  // How long a pairing relay session is kept alive between keepalives.
  std::chrono::milliseconds relay_keepalive{5000};
  // Delay before the background hole punch of a relayed connection; none: at once.
  std::optional<std::chrono::milliseconds> punch_delay;
  // Asked before every hole punch of this connect goes on; none: punches are never vetoed.
  std::shared_ptr<const HolepunchVeto> holepunch_veto;
};

// Copies are independent, except that a relay-key callback and the holepunch veto are shared.
ConnectOptions clone_connect_options(const ConnectOptions& options);

// The DHT node addresses through which the last successful handshake with each server could be
// relayed. At most 512 keys; writing a key makes it the newest, and a new key beyond the limit
// pushes out the oldest. Shared by every connect of one node.
class RelayCache {
 public:
  static constexpr size_t CAPACITY = 512;

  explicit RelayCache(size_t capacity = CAPACITY) : capacity_(capacity) {}

  // The contents behind the lock.
  struct Entries {
    std::deque<Bytes32> order;  // least recently written first, each key once
    std::unordered_map<std::string, std::vector<Ipv4Peer>> lists;  // by the key's bytes
  };

  class Guard {
   public:
    explicit Guard(RelayCache& cache) : lock_(cache.mutex_), entries_(cache.entries_) {}
    Entries& entries() noexcept { return entries_; }
    const Entries& entries() const noexcept { return entries_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Entries& entries_;
  };
  Guard lock() { return Guard(*this); }

  // Replaces the key's list and makes the key the newest.
  void write(const Bytes32& key, std::vector<Ipv4Peer> addresses);
  size_t size();

 private:
  std::mutex mutex_;
  size_t capacity_;
  Entries entries_;
};

// What all connects of one node share. Copies share the same parts.
struct ConnectContext {
  PeerDhtHandle dht;
  driftsock::DriftRuntime runtime;
  std::shared_ptr<RelayCache> relay_cache;
  // Sockets kept for reuse and the routes known over them; none: nothing is reused.
  std::shared_ptr<reuse::HeldSockets> held;
  // How pairing relays are reached; none: through the DHT.
  std::shared_ptr<const relay::ConnectorSource> relay_connector;

  // A node's context with a fresh relay cache and a held-socket registry that hands what arrives
  // on a held socket to the node.
  static ConnectContext for_node(PeerDhtHandle dht, driftsock::DriftRuntime runtime);
};

// A Drift stream already created and registered on a held socket, for a handshake sent straight
// to a known route. Its local id is the id the handshake announces.
struct PreparedStream {
  driftsock::DriftStream stream;
  driftsock::DriftSocket socket;
  uint32_t local_id = 0;
};

// A PEER_HANDSHAKE reply that passed its checks.
struct HandshakeReply {
  std::vector<uint8_t> noise;  // the server's Noise message, never empty
  Ipv4Peer server_address;     // the reply's peer address, else the node's
  Ipv4Peer from;               // the node that answered
  bool relayed = false;        // the node passed the request on to the server
};

// A finished client handshake: what the choice of a connection path works from.
struct PeerHandshakeOutcome {
  HandshakePayload server_payload;
  HandshakeReply reply;
  HandshakeResult keys;
  Ipv4Peer node_address;
  std::optional<PreparedStream> prepared;
  uint32_t stream_id = 0;
  std::optional<RelayPick> relay_through;  // exactly what the handshake sent
  bool dial_server_address = false;        // dial the reply's server address unchanged
};

// An established peer connection: the encrypted stream, the address it runs to and its socket.
struct PeerConnection {
  SecretStream stream;
  std::optional<driftsock::SocketAddr> remote;
  std::optional<driftsock::DriftSocket> socket;
  std::optional<driftsock::StreamControl> control;  // moves or ends the Drift stream under it
  std::optional<reuse::HeldSocket> held;            // keeps a held socket for the connection's life
  // Relayed connections only: true once the stream has moved to a direct path; closed while
  // false when the relayed connection ended without moving.
  std::optional<rt::WatchReceiver<bool>> direct_path;
};

}  // namespace meshquill_dht::peerdht
