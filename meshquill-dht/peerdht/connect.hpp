#pragma once
// The dialling side of a peer connection: connect to a listening server by its public key, and the
// client's PEER_HANDSHAKE that every way of reaching the server starts with.
//
//   auto ctx = peerdht::ConnectContext::for_node(dht, runtime);   // once per node
//   auto conn = co_await peerdht::connect::connect(ctx, key_pair, server_key, options);
//   // conn->stream: the encrypted stream to the server
//
// A connect runs in the caller's task and always ends: every wait in it has a deadline.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/error.hpp"
#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/peerdht/connect/options.hpp"

namespace meshquill_dht::peerdht {

// The PEER_HANDSHAKE value a client sends: mode 0 with the Noise message.
EncodingResult<std::vector<uint8_t>> encode_handshake_message(std::vector<uint8_t> noise,
                                                             std::optional<Ipv4Peer> peer_address = std::nullopt,
                                                             std::optional<Ipv4Peer> relay_address = std::nullopt);

// Accepts a reply only when it decodes, is mode 4, came from exactly `node` and carries Noise
// bytes; anything else is "bad handshake reply". The reply's relay address is ignored.
std::expected<HandshakeReply, RouterError> decode_handshake_reply(std::span<const uint8_t> value,
                                                                  const Ipv4Peer& node, const Ipv4Peer& from);

namespace connect {

// How long one client handshake may take from its first node command to the reply's check. The
// request layer's own time-outs end it well before that; this bounds the node commands too.
inline constexpr std::chrono::seconds HANDSHAKE_LIMIT{20};

// The public address first when known, then, when sharing, the interface addresses.
std::vector<Ipv4Peer> handshake_addresses(const std::optional<Ipv4Peer>& reflexive, std::vector<Ipv4Peer> interfaces,
                                          bool share_local_addresses);

// The key with a fresh 32-byte token from the secure random source.
RelayPick relay_key_with_token(const Bytes32& key);

// The client's payload for one handshake.
HandshakePayload client_payload(std::vector<Ipv4Peer> addresses, bool reusable_socket, uint32_t stream_id,
                                const std::optional<RelayPick>& relay);

// The first 4 bytes as 8 lowercase hex digits, for log fields.
std::string short_key_hex(std::span<const uint8_t, 32> key);

// A copy of the addresses cached for the key (empty when none); does not refresh the key. The
// caller holds the cache's lock.
std::vector<Ipv4Peer> known_addresses_for(const RelayCache::Entries& entries, const Bytes32& key);

// A copy of the context; with a guard, its node requests belong to the guard's session, so that
// releasing the guard withdraws them all.
ConnectContext clone_connect_context(const ConnectContext& ctx, const rpc::RpcSession* guard = nullptr);

// One PEER_HANDSHAKE to the server through `node`: Noise message 1 with the client's payload out,
// the node's reply checked, message 2 read. Dropping it abandons the request.
asio::awaitable<std::expected<PeerHandshakeOutcome, PeerDhtError>> peer_handshake(
    const PeerDhtHandle& dht, const KeyPair& key_pair, const Bytes32& server_key, const Ipv4Peer& node,
    std::optional<PreparedStream> prepared, const ConnectOptions& options);

// Connects to the server with that public key: refuses at once on a suspended node, then walks
// the relay keys of the options (one attempt each; without keys a single attempt), each attempt
// finding the server through FIND_PEER, racing handshakes through the nodes that hold its
// announcement and opening the connection over the chosen path. `pre_relays`: node addresses
// known beforehand to reach the server, tried first; none: those the relay cache remembers.
asio::awaitable<std::expected<PeerConnection, PeerDhtError>> connect(const ConnectContext& ctx,
                                                                     const KeyPair& key_pair,
                                                                     const Bytes32& server_key,
                                                                     ConnectOptions options,
                                                                     std::vector<Ipv4Peer> pre_relays);
// The same with no addresses known beforehand.
asio::awaitable<std::expected<PeerConnection, PeerDhtError>> connect(const ConnectContext& ctx,
                                                                     const KeyPair& key_pair,
                                                                     const Bytes32& server_key,
                                                                     ConnectOptions options);

}  // namespace connect
}  // namespace meshquill_dht::peerdht
