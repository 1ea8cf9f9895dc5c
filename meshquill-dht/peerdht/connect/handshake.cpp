// The client's PEER_HANDSHAKE: Noise message 1 with the client's payload, sent to one DHT node
// that reaches the server; the node's reply checked and the server's message 2 read.

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "diag/diag.hpp"
#include "meshquill-dht/peerdht/connect.hpp"
#include "meshquill-dht/peerdht/connect/trace.hpp"
#include "meshquill-dht/peerdht/local_addresses.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "rt/random.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::peerdht {

EncodingResult<std::vector<uint8_t>> encode_handshake_message(std::vector<uint8_t> noise,
                                                             std::optional<Ipv4Peer> peer_address,
                                                             std::optional<Ipv4Peer> relay_address) {
  // The mode marks the message as the client's; decode_handshake_reply accepts nothing but REPLY
  // in the other direction.
  const HandshakeMessage message{modes::FROM_CLIENT, std::move(noise), std::move(peer_address),
                                 std::move(relay_address)};
  return messages::encode_handshake(message);
}

std::expected<HandshakeReply, RouterError> decode_handshake_reply(std::span<const uint8_t> value,
                                                                  const Ipv4Peer& node, const Ipv4Peer& from) {
  auto message = messages::decode_handshake(value);
  // The decode result is tested first because the later conditions dereference it. The sender must
  // be the very node that was asked, and an empty Noise part is refused here since there would be
  // no message 2 to read.
  if (!message || message->mode != modes::REPLY || from != node || message->noise.empty()) {
    return std::unexpected(RouterError(RouterError::BadHandshakeReply{}));
  }
  HandshakeReply reply;
  // A peer address in the reply means the node passed the handshake on, and that address is the
  // server's. Without one the node itself is taken as the server: asking N and getting no peer
  // address gives relayed = false and server_address = N.
  reply.relayed = message->peer_address.has_value();
  reply.server_address = message->peer_address ? *message->peer_address : node;
  reply.from = node;
  reply.noise = std::move(message->noise);
  return reply;
}

namespace connect {

namespace {

using Result = std::expected<PeerHandshakeOutcome, PeerDhtError>;

// The reply checks, under the router's lock (a broken lock fails the handshake).
std::expected<HandshakeReply, PeerDhtError> check_reply(const PeerDhtHandle& dht, const rpc::FullResponse& response,
                                                        const Ipv4Peer& node) {
  // The error code is looked at before the value. Both this failure and the empty reply are
  // HandshakeFailed, which is_retryable lets the caller answer with another node.
  if (response.response.error != 0) {
    return std::unexpected(
        PeerDhtError(PeerDhtError::HandshakeFailed{fmt::format("error code {}", response.response.error)}));
  }
  if (!response.response.value) return std::unexpected(PeerDhtError(PeerDhtError::HandshakeFailed{"empty reply"}));
  // Shared by the locked and the unlocked way below; it also lifts the RouterError into the
  // PeerDhtError the handshake returns.
  auto decode = [&]() -> std::expected<HandshakeReply, PeerDhtError> {
    auto reply = decode_handshake_reply(*response.response.value, node, response.from);
    if (!reply) return std::unexpected(PeerDhtError(reply.error()));
    return std::move(*reply);
  };
  // Without a router there is no lock to take, and the reply is decoded directly.
  if (!dht.router) return decode();
  auto guard = dht.router->lock();
  // ChannelClosed is not in the retryable set, so a poisoned lock stops the search instead of
  // failing at node after node.
  if (guard.poisoned()) return std::unexpected(PeerDhtError(PeerDhtError::ChannelClosed{}));
  return decode();
}

// Parameters are values, not references, so the coroutine's frame owns them while it is suspended
// under the timeout. The Noise state has to go through its steps in order: write message 1, read
// message 2, finalize.
asio::awaitable<Result> run_handshake(PeerDhtHandle dht, KeyPair key_pair, Bytes32 server_key, Ipv4Peer node,
                                      std::optional<PreparedStream> prepared, ConnectOptions options) {
  const rt::Clock clock = rt::clock_of(co_await asio::this_coro::executor);
  const Bytes32 target = crypto::hash32(server_key);
  auto noise = noise::HandshakeState::new_initiator(key_pair, server_key);
  // A prepared stream already has its id, which must be the one announced. The same value goes
  // into the payload and into the outcome, so both ends speak of the same stream.
  const uint32_t stream_id = prepared ? prepared->local_id : driftsock::next_stream_id();

  const rt::TimePoint start = clock.now();
  auto trace = [&](std::string_view stage) { connect::trace::stage(stage, node, start, clock.now()); };
  trace("local_port await");
  std::vector<Ipv4Peer> addresses;
  const rpc::SmallResult port = co_await rpc::handle_state::local_port(dht.rpc);
  // A missing port is not fatal: the handshake goes on with an empty address list, and the
  // reflexive lookup is skipped as well.
  if (!port) {
    trace("local_port failed");
  } else {
    trace("local_port done; reflexive await");
    const auto reflexive = co_await rpc::handle_state::reflexive(dht.rpc);
    std::optional<Ipv4Peer> public_address;
    // A failed reflexive lookup just leaves the public address out; interface addresses may still
    // be sent.
    if (reflexive) public_address = reflexive->address;
    trace("reflexive done");
    addresses = handshake_addresses(public_address, local_ipv4_addresses(*port), options.share_local_addresses);
  }

  std::optional<RelayPick> relay;
  // Just the key of the caller's pick is used; the token is drawn anew for this handshake. The
  // same pick is later stored in the outcome, so the token the server was told is the one the
  // client holds.
  if (options.relay_pick) relay = relay_key_with_token(options.relay_pick->public_key);
  const HandshakePayload payload = client_payload(std::move(addresses), options.reusable_socket, stream_id, relay);
  auto message1 = noise::write_message(noise, payload);
  if (!message1) co_return std::unexpected(PeerDhtError(std::move(message1.error())));
  auto value = encode_handshake_message(std::move(*message1));
  if (!value) co_return std::unexpected(PeerDhtError(RouterError(std::move(value.error()))));

  trace("PEER_HANDSHAKE send");
  rpc::RequestFields fields;
  fields.command = commands::PEER_HANDSHAKE;
  fields.target = target;
  fields.value = std::move(*value);
  // Each await on a line of its own: g++ 12 mishandles awaits inside a conditional expression.
  rpc::FullResult response = std::unexpected(NodeError(NodeError::ChannelClosed{}));
  // A prepared stream's request leaves through its own socket, so the node sees the address of the
  // socket the stream was prepared on.
  if (prepared) {
    auto via = co_await rpc::handle::request_via(dht.rpc, std::move(fields), node, prepared->socket);
    response = std::move(via);
  } else {
    auto to = co_await rpc::handle::request_to(dht.rpc, std::move(fields), node);
    response = std::move(to);
  }
  if (!response) co_return std::unexpected(PeerDhtError(std::move(response.error())));
  trace("PEER_HANDSHAKE reply");

  auto reply = check_reply(dht, *response, node);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto server_payload = noise::read_message(noise, reply->noise);
  if (!server_payload) co_return std::unexpected(PeerDhtError(std::move(server_payload.error())));
  auto keys = noise.finalize();
  if (!keys) co_return std::unexpected(PeerDhtError(std::move(keys.error())));
  // The server's refusal is read from the decrypted payload, after the Noise steps succeeded. Any
  // non-zero code becomes FirewallRejected, whatever its value.
  if (server_payload->error != 0) co_return std::unexpected(PeerDhtError(PeerDhtError::FirewallRejected{}));

  PeerHandshakeOutcome outcome;
  outcome.server_payload = std::move(*server_payload);
  // Message 2 has been consumed by read_message, so its bytes are dropped before the reply moves
  // into the outcome.
  reply->noise.clear();
  outcome.reply = std::move(*reply);
  outcome.keys = std::move(*keys);
  outcome.node_address = node;
  outcome.prepared = std::move(prepared);
  outcome.stream_id = stream_id;
  outcome.relay_through = relay;
  co_return outcome;
}

}  // namespace

// The public address goes first. With P public and interfaces A and B, sharing gives P, A, B and
// not sharing gives P alone; with no public address and no sharing the list is empty.
std::vector<Ipv4Peer> handshake_addresses(const std::optional<Ipv4Peer>& reflexive, std::vector<Ipv4Peer> interfaces,
                                          bool share_local_addresses) {
  std::vector<Ipv4Peer> out;
  if (reflexive) out.push_back(*reflexive);
  if (share_local_addresses) {
    for (auto& a : interfaces) out.push_back(std::move(a));
  }
  return out;
}

RelayPick relay_key_with_token(const Bytes32& key) {
  RelayPick pick{key, {}};
  // The token comes from the secure generator, so two calls with the same key give different
  // picks.
  rt::secure_random().fill(pick.token);
  return pick;
}

HandshakePayload client_payload(std::vector<Ipv4Peer> addresses, bool reusable_socket, uint32_t stream_id,
                                const std::optional<RelayPick>& relay) {
  HandshakePayload payload;
  payload.version = 1;
  payload.error = 0;
  payload.firewall = 0;  // the client never declares its NAT class here
  payload.addresses4 = std::move(addresses);
  payload.drift = DriftInfo{1, reusable_socket, stream_id, 0};
  payload.secret_stream = SecretStreamInfo{1};
  // Without a pick the field stays unset, so the payload carries no relay request.
  if (relay) payload.relay_through = RelayThroughInfo{1, relay->public_key, relay->token};
  return payload;
}

// Shortens a key for log lines to its first four bytes: 0a ff 00 12 at the start gives "0aff0012".
// Too short to identify a key with certainty.
std::string short_key_hex(std::span<const uint8_t, 32> key) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", key[0], key[1], key[2], key[3]);
}

asio::awaitable<Result> peer_handshake(const PeerDhtHandle& dht, const KeyPair& key_pair, const Bytes32& server_key,
                                       const Ipv4Peer& node, std::optional<PreparedStream> prepared,
                                       const ConnectOptions& options) {
  // The limit spans the whole exchange, including the waits for the local port and the reflexive
  // address, not just the request.
  auto limited = co_await rt::timeout(
      HANDSHAKE_LIMIT, run_handshake(dht, key_pair, server_key, node, std::move(prepared), clone_connect_options(options)));
  // The timeout is reported as a failed request, a NodeError that is_retryable accepts, so a slow
  // node costs one attempt and not the search.
  if (!limited) co_return std::unexpected(PeerDhtError(NodeError(NodeError::RequestFailed{"timeout"})));
  co_return std::move(*limited);
}

}  // namespace connect
}  // namespace meshquill_dht::peerdht
