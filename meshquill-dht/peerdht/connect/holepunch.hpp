#pragma once
// The record of a direct path to a server, whichever way it was found (a punched probe or a LAN
// answer), and the one routine that announces it.

#include <cstdint>
#include <optional>
#include <string>

#include "driftsock/driftsock.hpp"
#include "meshquill-dht/compact_encoding/handshake_payload.hpp"
#include "meshquill-dht/noise.hpp"

namespace meshquill_dht {

// Host text (dotted IPv4 or IPv6 text) and port.
struct PathAddress {
  std::string host;
  uint16_t port = 0;
  friend bool operator==(const PathAddress&, const PathAddress&) = default;
};

struct PunchOutcome {
  PathAddress address;       // the source of the probe or answer that opened the path
  PathAddress address_copy;  // the same, owned separately
  std::optional<DriftInfo> server_drift;
  std::array<uint8_t, 32> handshake_key{};
  // The socket the probe arrived on; none for a LAN answer through the node's own socket. Held
  // here, it stays open after its puncher is gone.
  std::optional<driftsock::DriftSocket> socket;
  uint32_t stream_id = 0;
  std::optional<HandshakeResult> handshake;
};

}  // namespace meshquill_dht

namespace meshquill_dht::peerdht::connect::holepunch {

PathAddress path_address(const driftsock::SocketAddr& from);

// Emits "punch successful" and builds the record; cannot fail.
PunchOutcome trace_punch_successful(const HandshakeResult& handshake, const HandshakePayload& server_payload,
                                    uint32_t stream_id, const driftsock::SocketAddr& from,
                                    std::optional<driftsock::DriftSocket> socket);

}  // namespace meshquill_dht::peerdht::connect::holepunch
