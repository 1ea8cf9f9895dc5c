#pragma once
// Probing a peer's LAN address before hole punching: through the local DHT node (any DHT response
// counts as reachable), from the hole puncher's socket (a probe every 500 ms until the puncher
// hears from the peer or gives up), and the one-byte datagram that both the LAN probes and the punching send
// from a given socket, optionally with a low TTL so that it opens the local NAT mapping without
// reaching a distant peer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "driftsock/driftsock.hpp"
#include "meshquill-dht/error.hpp"
#include "meshquill-dht/holepuncher/holepuncher.hpp"
#include "meshquill-dht/peerdht/handle.hpp"
#include "rt/random.hpp"

namespace meshquill_dht::peerdht {

// One 0x00 byte to host:port. A host that is not an IPv4 address sends nothing.
std::expected<void, DhtIoError> send_probe_datagram(const driftsock::DriftSocket& socket, std::string_view host,
                                                    uint16_t port, bool low_ttl);

namespace lan_probe {

inline constexpr std::chrono::milliseconds LAN_PROBE_INTERVAL{500};

// The candidate's socket address when a DHT response came back from it; none when it did not or
// the candidate is not an address.
asio::awaitable<std::optional<driftsock::SocketAddr>> probe_round(PeerDhtHandle dht, Ipv4Peer candidate);

struct PuncherHit {
  driftsock::SocketAddr from;     // the source of the probe the puncher heard, whatever it is
  driftsock::DriftSocket socket;  // the puncher's primary socket
};

// Sends a probe to the candidate from the puncher's primary socket at once and every 500 ms after,
// until the puncher reports: its first Connected event is the answer; Aborted, or the event
// channel closing, ends the loop with none, as does a probe that cannot be sent (a candidate that
// is not an address) or a puncher without sockets. An event that it took in the turn in which its
// caller gave it up is still returned. `events` is the receiving end of the puncher's event
// channel. When an event and a probe are due together, which goes first is drawn at random.
asio::awaitable<std::optional<PuncherHit>> probe_loop(const holepuncher::Holepuncher& puncher,
                                                      holepuncher::EventReceiver& events, Ipv4Peer candidate,
                                                      rt::Random& random = rt::secure_random());

// What answered a LAN probe: the address it came from and, when the puncher heard it, the socket
// that heard it (none for an answer through the node's own socket).
struct LanAnswer {
  driftsock::SocketAddr addr;
  std::optional<driftsock::DriftSocket> socket;
};

// What one LAN dial probes with: a puncher of its own (one punch socket, bound on every
// interface, whose adapter reports the first probe that comes back) and the node for the plain
// DHT requests. Dropping the prober destroys the puncher and gives its socket back.
struct LanProber {
  LanProber(holepuncher::Holepuncher p, holepuncher::EventReceiver e, PeerDhtHandle n)
      : puncher(std::move(p)), events(std::move(e)), node(std::move(n)) {}
  holepuncher::Holepuncher puncher;
  holepuncher::EventReceiver events;
  PeerDhtHandle node;
};

// Makes the prober the way a client's hole punch makes its puncher: an initiator, towards a
// server of class `remote_firewall`, sampling its NAT through the node. Fails when no punch
// socket can be bound.
asio::awaitable<std::expected<LanProber, DhtIoError>> make_prober(PeerDhtHandle dht, Firewall remote_firewall,
                                                                  holepuncher::BindArgs bind_args);

}  // namespace lan_probe
}  // namespace meshquill_dht::peerdht
