// The set-up of one accepted client alone: the server's Drift stream connected to a client on
// loopback (IPv4 or IPv6) that opens its secret stream, and what the set-up keeps for reuse in
// the node's registry: a lease on the connection's socket and the route to the client's key.

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "meshquill-dht/peerdht/reuse/held.hpp"
#include "meshquill-dht/peerdht/reuse/routes.hpp"
#include "meshquill-dht/secret_stream/transport.hpp"
#include "meshquill-dht/server/conn.hpp"
#include "rt/task.hpp"
#include "support/secret_pair.hpp"
#include "unit/meshquill-dht-server/server_fixture.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace {

using namespace server_test;

// Port 0 lets the system pick a free port on bind, so parallel runs don't collide. The IPv6 branch
// sets only the last byte and relies on a default SocketAddr having its other address bytes and
// its port at zero.
driftsock::SocketAddr loopback(bool v6) {
  if (!v6) return driftsock::SocketAddr::v4(127, 0, 0, 1, 0);
  driftsock::SocketAddr a;
  a.ip.v6 = true;
  a.ip.bytes[15] = 1;  // ::1
  return a;
}

TEST(ServerConnection, WhatTheSetUpKeepsForReuse) {
  // What the registry looks like before the set-up runs: able to hold sockets, already holding the
  // server's socket for another user, or built without an executor.
  enum class Registry { Open, SocketHeld, NoRuntime };
  struct Case {
    const char* what;
    bool v6;
    bool punched;
    Registry registry;
    // Lease and route are expected independently of each other: the first row has a route without
    // a lease, the second a lease without a route.
    bool kept;
    bool route;
  };
  const Case cases[] = {
      // The node's own socket is never held: no lease, but the route to the client is kept.
      {"IPv4 client on the node's socket", false, false, Registry::Open, false, true},
      {"IPv6 client on a held socket", true, false, Registry::SocketHeld, true, false},
      {"punched socket put into the registry", false, true, Registry::Open, true, true},
      // Without a runtime to watch a socket on, the registry holds none, yet takes routes.
      {"punched socket the registry cannot hold", false, true, Registry::NoRuntime, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.run_alone([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      driftsock::DriftRuntime drift(ex, driftsock::Settings{});
      driftsock::DriftSocket server = driftsock::create_socket(drift);
      driftsock::DriftSocket client = driftsock::create_socket(drift);
      CO_ASSERT_TRUE(driftsock::bind(server, loopback(c.v6)).has_value());
      CO_ASSERT_TRUE(driftsock::bind(client, loopback(c.v6)).has_value());
      // Read after the binds, since the real ports are known only then; both the connects and the
      // expected route use them.
      const driftsock::SocketAddr server_addr = *driftsock::local_addr(server);
      const driftsock::SocketAddr client_addr = *driftsock::local_addr(client);
      const uint32_t server_id = driftsock::next_stream_id();
      const uint32_t client_id = driftsock::next_stream_id();
      driftsock::DriftStream server_stream = driftsock::create_stream(server_id);
      driftsock::DriftStream client_stream = driftsock::create_stream(client_id);
      // The ids and addresses cross over: each stream names the other's id and the other socket's
      // address, otherwise the two ends would not meet.
      CO_ASSERT_TRUE(driftsock::connect(server_stream, server, client_id, client_addr).has_value());
      CO_ASSERT_TRUE(driftsock::connect(client_stream, client, server_id, server_addr).has_value());

      std::optional<asio::any_io_executor> watch_on;
      if (c.registry != Registry::NoRuntime) watch_on = ex;
      auto held = peerdht::reuse::HeldSockets::create([](driftsock::Datagram, driftsock::DriftSocket) {}, watch_on);
      // Declared outside the condition so that the other user's lease lives through the whole
      // set-up and its checks.
      std::optional<peerdht::reuse::HeldSocket> other_user;
      if (c.registry == Registry::SocketHeld) other_user = peerdht::reuse::held::hold_socket(held, server);

      const tw_test::NoiseKeys keys = tw_test::noise_handshake();
      // The punched rows carry an empty PunchState without a puncher: its presence alone marks the
      // client as punched. The stream moves into the slot, while the socket handle stays usable
      // here for the comparisons below.
      server::HandshakeSlot slot{.stream = std::move(server_stream),
                                 .stream_options = {},
                                 .punch = c.punched ? std::make_unique<server::PunchState>() : nullptr,
                                 .pending = std::nullopt,
                                 .socket = server,
                                 .held = held,
                                 .client_stream_id = client_id,
                                 .handshake = keys.responder,
                                 .client_hosts = {client_addr.ip.to_string()}};
      auto [tx, rx] = server::incoming_channel();
      // Spawned, not awaited: the set-up needs the client to open its secret stream, which happens
      // only in the next statement, so awaiting here would never finish.
      auto setup = rt::spawn(ex, server::conn::accept_connection(std::move(slot), client_addr, std::move(tx)));
      auto client_end = co_await SecretStream::establish(
          secret_stream::make_transport(driftsock::into_async(std::move(client_stream))), keys.initiator, true);
      CO_ASSERT_TRUE(client_end.has_value());
      auto accepted = co_await rx.recv();
      CO_ASSERT_TRUE(accepted.has_value());
      (void)co_await setup.join();

      EXPECT_EQ(accepted->held.has_value(), c.kept);
      EXPECT_TRUE(accepted->socket == server);
      EXPECT_EQ(f.lines->count("server: connection socket",
                               fmt::format("punched={} kept={}", c.punched, c.kept)),
                1u);
      // The responder is the server's end, so its remote key is the client's, under which the
      // route is filed.
      const Bytes32 client_key = keys.responder.remote_public_key;
      auto route = peerdht::reuse::routes::route_hit(*held, client_key);
      EXPECT_EQ(route.has_value(), c.route);
      if (route) {
        // The host can be fixed because routes are expected only in IPv4 rows; the port is the one
        // the client's bind received.
        EXPECT_EQ(route->address, (Ipv4Peer{"127.0.0.1", client_addr.port}));
        EXPECT_TRUE(route->socket == server);
      }
    });
  }
}

}  // namespace
