#pragma once
// A server's answer to one PEER_HANDSHAKE: repeats from the cache, refusals, the Noise responder,
// the firewall callback; then the plan for the client (0: the server dials it, 1: the client
// connects, 2: both punch), the sockets and stream for that plan, and the second Noise message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/peerdht/local_peer.hpp"
#include "meshquill-dht/server/actor.hpp"
#include "meshquill-dht/server/types.hpp"

namespace meshquill_dht::server::handshake {

// What the plan and reply step leaves for the handshake handling to finish.
struct Outcome {
  enum class Kind : uint8_t { NoReply, ReplyOnly, Direct, Waiting };
  Kind kind = Kind::NoReply;
  std::vector<uint8_t> noise;  // the second Noise message
  std::optional<HandshakeSlot> slot;
  std::optional<driftsock::DriftSocket> reply_socket;
  std::optional<rt::TimePoint> relay_deadline;  // a pairing relay is in play
  // With a relay in play: which relay and token this side pairs with, and in which role.
  struct RelayJoin {
    Bytes32 key{};
    Bytes32 token{};
    bool is_initiator = false;
  };
  std::optional<RelayJoin> relay_join;
};

// The whole handling of one request, inside the actor. The reply goes out on the request's
// one-shot (none for no reply) before the follow-up starts.
asio::awaitable<void> handle_handshake(peerdht::LocalHandshake request, ServerState& state, const EventSender& events);

// The server's own NAT class: the test override, else the node's (unknown when it cannot tell).
asio::awaitable<Firewall> own_firewall(ServerState& state);
// The same from a firewall class the node already gave (none: it did not answer).
Firewall own_firewall_from(const ServerState& state, const std::optional<uint64_t>& node_firewall);

// Which of the three ways the two sides meet.
uint8_t plan_for(bool direct, Firewall remote, Firewall own);
// 2 for a payload version other than 1, else 1 without a Drift part, else 0.
uint64_t payload_error(const HandshakePayload& payload);

// A host text that is not a complete dotted IPv4 address, or one in a private, loopback,
// link-local, shared or documentation range, or 0.0.0.0 or 255.255.255.255.
bool is_non_public(std::string_view host);
// Some listed address has the client's host.
bool client_agrees(std::string_view client_host, const std::vector<Ipv4Peer>& addresses4);
// Some listed address has a non-public host other than the client's.
bool client_lan(std::string_view client_host, const std::vector<Ipv4Peer>& addresses4);
// The client's private hosts worth a LAN ping, at most 8, without loopback or 0.0.0.0.
std::vector<std::string> lan_hosts(const std::vector<Ipv4Peer>& addresses4);

// Where a client may reach a socket bound at `bound`: every interface address when it listens on
// all of them, else only the address it is bound to (no other address would reach it).
std::vector<Ipv4Peer> advertised_addresses(const driftsock::SocketAddr& bound);

// The inputs of the reply payload.
struct ReplyInputs {
  uint64_t error = 0;
  Firewall own_firewall = Firewall::Unknown;
  uint64_t entry_id = 0;
  std::vector<HolepunchRelay> relays;  // the server's current relays
  std::vector<Ipv4Peer> addresses;     // where the client may reach the server
  bool reusable = false;
  uint32_t stream_id = 0;
  std::optional<RelayOffer> offer;
};
HandshakePayload reply_payload(const ReplyInputs& in);

// The PEER_HANDSHAKE value that carries a Noise reply back: mode 1 with the client's address to a
// relaying node (request mode 2 or 3), mode 4 straight to the client otherwise. None when it does
// not encode.
std::optional<std::vector<uint8_t>> reply_message(uint64_t request_mode, const std::optional<Ipv4Peer>& peer,
                                                  const std::vector<uint8_t>& noise);

// The relay that the server offers under its policy, unless the client brought one it accepts.
std::optional<RelayOffer> relay_offer(const RelayPolicy& policy, const HandshakePayload& client);

}  // namespace meshquill_dht::server::handshake
