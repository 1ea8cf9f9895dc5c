#pragma once
// What a listening server is made of: its options, the messages its actor serves (commands from
// its owner, events from its own tasks), the per-client records of the handshake table and what
// each accepted client turns into.
//
// One actor per server owns all of this (server/actor.hpp); its tasks and hooks only ever post
// events back to it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "driftsock/driftsock.hpp"
#include "meshquill-dht/compact_encoding.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/compact_encoding/handshake_payload.hpp"
#include "meshquill-dht/holepuncher/holepuncher.hpp"
#include "meshquill-dht/holepuncher/sampling.hpp"
#include "meshquill-dht/nat.hpp"
#include "meshquill-dht/noise.hpp"
#include "meshquill-dht/peerdht/local_peer.hpp"
#include "meshquill-dht/peerdht/relay/pair.hpp"
#include "meshquill-dht/peerdht/relay/select.hpp"
#include "meshquill-dht/peerdht/reuse/held.hpp"
#include "meshquill-dht/secret_stream/session.hpp"
#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace meshquill_dht::server {

// The server's say on a client that has proven its key.
enum class FirewallVerdict : uint8_t { Accept, Deny };
// Called after the Noise handshake has authenticated the client: its static key, its payload and
// its address (as the relaying node saw it, or the request's source).
using FirewallCallback =
    std::function<FirewallVerdict(const Bytes32& remote_key, const HandshakePayload& payload, const Ipv4Peer& client)>;

// Which pairing relay the server offers its clients: none, or a relay setting.
using RelayPolicy = std::optional<peerdht::relay::RelayThrough>;
// Consulted before the server punches toward a client: the client's addresses, the server's
// advertised addresses, the client's NAT class and the server's. False gives the client up.
using HolepunchCallback = std::function<bool(const std::vector<Ipv4Peer>& remote, const std::vector<Ipv4Peer>& local,
                                             Firewall remote_firewall, Firewall local_firewall)>;
using peerdht::RelayNode;

// The relay a server proposes: its key and a fresh pairing token.
struct RelayOffer {
  Bytes32 public_key{};
  Bytes32 token{};
};

struct ServerOptions {
  std::optional<FirewallCallback> firewall;  // none: every authenticated client is accepted
  std::optional<HolepunchCallback> holepunch;  // none: the server punches whenever asked
  RelayPolicy relay_policy;
  std::vector<RelayNode> relay_nodes;
  driftsock::StreamOptions stream_options;
  bool reusable_socket = false;
  // Handshake entries that wait for their client, plus relay punch states, at most; a handshake
  // beyond that gets no reply rather than more sockets.
  std::size_t max_waiting = 256;
  // How the server reaches pairing relays; none: through the DHT.
  std::shared_ptr<const peerdht::relay::ConnectorSource> relay_connector;
  // For tests: the firewall class the server reports for itself instead of the node's.
  std::optional<Firewall> own_firewall_override;
};

// The record that a hole punch for one client shares with its forwarding task: the socket on
// which the punch got through, written once by that task and read by the connection set-up.
struct ConnectedSocket {
  std::mutex mutex;
  std::optional<driftsock::DriftSocket> socket;  // guarded by mutex

  void put(driftsock::DriftSocket s) {
    std::optional<driftsock::DriftSocket> old;
    std::lock_guard lk(mutex);
    old = std::exchange(socket, std::move(s));
  }
  std::optional<driftsock::DriftSocket> get() {
    std::lock_guard lk(mutex);
    return socket;
  }
};

struct FirstPacket {
  driftsock::SocketAddr source;
  uint64_t id = 0;
};
// The outcome of the server's pairing through a relay for the entry `id`.
struct RelayPaired {
  RelayPaired(std::expected<peerdht::RelayPairing, PeerDhtError> o, uint64_t i) : outcome(std::move(o)), id(i) {}
  std::expected<peerdht::RelayPairing, PeerDhtError> outcome;
  uint64_t id = 0;
};
// A relayed connection no longer needs what the actor keeps for it.
struct RelayDone {
  uint64_t id = 0;
};
struct HolepunchReady {
  peerdht::LocalHolepunch request;
};
using ServerEvent = std::variant<FirstPacket, RelayPaired, RelayDone, HolepunchReady>;
using EventSender = rt::UnboundedSender<ServerEvent>;
using EventReceiver = rt::UnboundedReceiver<ServerEvent>;

// How far the NAT sampling of a server-side puncher has got.
using SamplingProgress = holepuncher::sampling::SamplingStatus;

// The server's side of a hole punch toward one client. Releasing it destroys a puncher that is
// still up and stops a punch task that still runs.
struct PunchState {
  PunchState() = default;
  PunchState(const PunchState&) = delete;
  PunchState& operator=(const PunchState&) = delete;
  ~PunchState();

  // The punch task's stop signal: the task watches the receiving side. Dropped, the task ends.
  std::optional<rt::OneshotSender<bool>> punch_cancel;
  // What the replies advertise: first the local addresses with the punch socket's port, then the
  // public addresses that the NAT analysis found.
  std::vector<Ipv4Peer> addresses;
  std::vector<std::string> lan_hosts;  // the client's private hosts, when both share a public address
  std::optional<holepuncher::Holepuncher> puncher;  // until a punch task takes it
  std::optional<holepuncher::EventReceiver> punch_events;
  std::optional<rt::WatchReceiver<SamplingProgress>> sampling;
  uint64_t round = 0;  // the highest probe round seen from the client
  // Where a punched path is reported: the actor, the cell the connection set-up reads, and the
  // handshake entry this punch belongs to.
  std::optional<EventSender> actor_events;
  std::shared_ptr<ConnectedSocket> connected_socket = std::make_shared<ConnectedSocket>();
  uint64_t id = 0;
  std::optional<Bytes32> holepunch_secret;
  Bytes32 token_key{};  // keys the client's address token
  bool punching = false;

  // Whether a punch task still runs (its side of the stop signal is still open).
  bool punch_running() const { return punch_cancel && !punch_cancel->is_closed(); }
};

// A relay attempt for one client: until when the client may take to arrive, and the task.
struct PendingRelay {
  rt::TimePoint deadline{};
  std::optional<rt::TaskHandle<void>> task;
};

// Everything prepared for one client during its handshake, handed whole to the task that
// finishes the connection.
struct HandshakeSlot {
  driftsock::DriftStream stream;
  driftsock::StreamOptions stream_options;
  std::unique_ptr<PunchState> punch;
  std::optional<PendingRelay> pending;
  driftsock::DriftSocket socket;
  // The node's registry of reusable sockets, when both the client and the server mark the socket
  // reusable: the set-up then keeps the connection's socket and records the route to the client.
  std::shared_ptr<peerdht::reuse::HeldSockets> held;
  uint32_t client_stream_id = 0;
  HandshakeResult handshake;
  // The client announced these hosts (its source and its addresses4).
  std::vector<std::string> client_hosts;
};

// What the server hands its owner for each client.
struct IncomingConnection {
  SecretStream stream;
  driftsock::SocketAddr client;
  driftsock::DriftSocket socket;
  Bytes32 remote_public_key{};
  // Filled only on a relayed path: the relay's stream id for this side.
  std::optional<uint32_t> relay_stream_id;
  // Relayed connections only: true once the stream has moved to the client's direct address.
  std::optional<rt::WatchReceiver<bool>> direct_path;
  // The Drift stream under `stream`, for its round-trip estimate.
  std::optional<driftsock::StreamControl> control;
  // Keeps `socket` held for reuse while the connection lives.
  std::optional<peerdht::reuse::HeldSocket> held;
};

inline constexpr std::size_t INCOMING_CAPACITY = 16;
using IncomingSender = rt::Sender<IncomingConnection>;
using IncomingReceiver = rt::Receiver<IncomingConnection>;

inline rt::BoundedChannel<IncomingConnection> incoming_channel() {
  return rt::bounded_channel<IncomingConnection>(INCOMING_CAPACITY);
}

struct Listen {
  KeyPair key_pair;
  Bytes32 target{};
};
struct SetRelays {
  std::vector<HolepunchRelay> relays;
};
// The reply is absent while the server does not listen: before Listen and after CloseAll.
struct GetRelays {
  rt::OneshotSender<std::optional<std::vector<HolepunchRelay>>> reply;
};
struct CloseAll {};
using ServerCommand = std::variant<Listen, SetRelays, GetRelays, CloseAll>;
using CommandSender = rt::UnboundedSender<ServerCommand>;
using CommandReceiver = rt::UnboundedReceiver<ServerCommand>;

// How long an entry stays after it stopped waiting, and how long a slot waits for its client.
inline constexpr std::chrono::seconds LINGER{10};
inline constexpr std::chrono::seconds PROBE_WAIT{10};
// How long a client that a pairing relay may bring is waited for.
inline constexpr std::chrono::seconds RELAY_WAIT{30};
// How long the punch state of a client that arrived through a relay is kept once the relay has
// paired, unless a punch it starts keeps it longer.
inline constexpr std::chrono::seconds RELAY_PUNCH_WAIT{10};
inline constexpr std::chrono::seconds SECRET_STREAM_DEADLINE{10};

}  // namespace meshquill_dht::server
