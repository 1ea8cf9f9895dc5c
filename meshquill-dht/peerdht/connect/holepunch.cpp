/*
 * Turns a path that has just opened into the record the rest of the connect works from, pairing
 * the peer's address as text with the handshake data that belongs to it.
 */
#include "meshquill-dht/peerdht/connect/holepunch.hpp"

#include "diag/diag.hpp"

namespace meshquill_dht::peerdht::connect::holepunch {

PathAddress path_address(const driftsock::SocketAddr& from) { return PathAddress{from.ip.to_string(), from.port}; }

PunchOutcome trace_punch_successful(const HandshakeResult& handshake, const HandshakePayload& server_payload,
                                    uint32_t stream_id, const driftsock::SocketAddr& from,
                                    std::optional<driftsock::DriftSocket> socket) {
  DIAG_INFO("meshquill::_events::holepunch::connected", "punch successful", diag::f("from", from));
  PunchOutcome out;
  out.address = path_address(from);
  out.address_copy = path_address(from);
  out.server_drift = server_payload.drift;
  out.handshake_key = handshake.handshake_key;
  out.socket = std::move(socket);
  out.stream_id = stream_id;
  // The handshake is copied, because it comes in by const reference and stays with the caller;
  // only the socket changes hands.
  out.handshake = handshake;
  return out;
}

}  // namespace meshquill_dht::peerdht::connect::holepunch
