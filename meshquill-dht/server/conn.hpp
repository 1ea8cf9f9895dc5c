#pragma once
// Turning an accepted client into an encrypted stream for the server's owner: dial the client
// (when the server reaches it directly), settle the socket the stream runs on, run the secret
// stream as responder within 10 s, and offer the result to the incoming queue without waiting.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/server/types.hpp"

namespace meshquill_dht::server::conn {

// Connects the slot's stream to the client, then finishes as accept_connection.
asio::awaitable<void> dial_client(HandshakeSlot slot, driftsock::SocketAddr client, IncomingSender incoming);

// Chooses the socket, opens the secret stream and delivers it (or drops it when the queue has no
// room or no reader).
asio::awaitable<void> accept_connection(HandshakeSlot slot, driftsock::SocketAddr client, IncomingSender incoming);

// The socket the connection runs on: the punched one when a punch got through there from one of
// the hosts the client named and the stream could be moved there, else the slot's.
driftsock::DriftSocket choose_socket(driftsock::DriftStream& stream, const driftsock::SocketAddr& client,
                                     driftsock::DriftSocket socket, PunchState* punch, uint32_t client_stream_id,
                                     const std::vector<std::string>& client_hosts);

// The secret stream as responder over the stream, established once the client's id message has
// arrived; none when it fails or takes longer than SECRET_STREAM_DEADLINE (already logged).
asio::awaitable<std::optional<SecretStream>> open_secret_stream(driftsock::DriftStream stream,
                                                               driftsock::StreamOptions options,
                                                               HandshakeResult handshake);

// Waits for the puncher's first event; a connection becomes the slot's first packet.
asio::awaitable<void> forward_punch_connected(EventSender actor, std::shared_ptr<ConnectedSocket> cell, uint64_t id,
                                              holepuncher::EventReceiver events);

}  // namespace meshquill_dht::server::conn
