#pragma once
// What the tests that drive the server actor's state by hand share: a server state without a
// node, and pairings through the test relay on loopback.

#include <expected>
#include <optional>
#include <vector>

#include <asio/this_coro.hpp>

#include "meshquill-dht/peerdht/relay/pair.hpp"
#include "meshquill-dht/server/actor.hpp"
#include "rt/task.hpp"
#include "support/pair_relay.hpp"
#include "unit/meshquill-dht-server/server_fixture.hpp"

namespace server_test {

// A server's state on `ex` that listens with these relays; its node is a blank handle.
inline server::ServerState server_state(const asio::any_io_executor& ex, server::ServerOptions options,
                                        std::vector<HolepunchRelay> relays) {
  auto [tx, rx] = server::incoming_channel();
  return server::ServerState{.node = {},
                             .options = std::move(options),
                             .runtime = driftsock::DriftRuntime(ex, driftsock::Settings{}),
                             .key_pair = KeyPair::from_seed(std::array<uint8_t, 32>{1}),
                             .incoming = std::move(tx),
                             .relays = std::move(relays),
                             .listen_key_pair = std::nullopt,
                             .listen_target = {},
                             .table = {},
                             .connect = peerdht::ConnectContext::for_node(
                                 {}, driftsock::DriftRuntime(ex, driftsock::Settings{}))};
}

// One end's connection to the test relay, from a fresh socket on loopback.
inline asio::awaitable<std::expected<peerdht::relay::RelayConnection, PeerDhtError>> reach_relay(
    tw_test::TestPairRelay* relay, asio::any_io_executor ex, KeyPair keys) {
  driftsock::DriftSocket socket = tw_test::bind_loopback_socket(ex);
  co_return co_await relay->connect(socket, keys);
}

// One end's pairing through the test relay, for a stream id of its own.
inline asio::awaitable<std::expected<peerdht::RelayPairing, PeerDhtError>> pair_through(tw_test::TestPairRelay& relay,
                                                                                       KeyPair keys, Bytes32 token,
                                                                                       bool is_initiator) {
  auto ex = co_await asio::this_coro::executor;
  peerdht::relay::RelayConnector connect = [relay = &relay, ex, keys](const Bytes32&, const std::vector<Ipv4Peer>&) {
    return reach_relay(relay, ex, keys);
  };
  peerdht::relay::PairArgs args{std::move(connect),    keys.public_key,
                                relay.keys().public_key, token,
                                is_initiator,          driftsock::next_stream_id(),
                                peerdht::relay::RELAY_KEEPALIVE,     {}};
  co_return co_await peerdht::relay::pair::pair_through_relay(std::move(args));
}

// The server's end and a stand-in for the client's (the initiator), paired through the test relay
// with one token.
struct PairedEnds {
  peerdht::RelayPairing server;
  peerdht::RelayPairing client;
};
inline asio::awaitable<std::optional<PairedEnds>> pair_both_ends(tw_test::TestPairRelay& relay, KeyPair server_keys,
                                                                 KeyPair client_keys, uint8_t token_byte) {
  auto ex = co_await asio::this_coro::executor;
  Bytes32 token{};
  token.fill(token_byte);
  auto client = rt::spawn(ex, pair_through(relay, std::move(client_keys), token, true));
  auto server = co_await pair_through(relay, std::move(server_keys), token, false);
  auto client_end = co_await client.join();
  EXPECT_TRUE(server.has_value()) << "the server's end did not pair";
  EXPECT_TRUE(client_end.has_value() && client_end->has_value()) << "the client's end did not pair";
  if (!server || !client_end || !*client_end) co_return std::nullopt;
  co_return PairedEnds{std::move(*server), std::move(**client_end)};
}

}  // namespace server_test
