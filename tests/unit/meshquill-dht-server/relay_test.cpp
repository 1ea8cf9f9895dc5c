// The server's side of a relayed connection, around the actor's state: a client whose packets
// reach the server's stream before the relay pairing is joined (the test relay on loopback pairs
// the server with a stand-in for the client), and the watcher that tells the actor when a relayed
// connection no longer needs what the actor keeps for it.

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "meshquill-dht/secret_stream/transport.hpp"
#include "meshquill-dht/server/relay.hpp"
#include "rt/task.hpp"
#include "support/secret_pair.hpp"
#include "unit/meshquill-dht-server/actor_fixture.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace {

using namespace server_test;

// The first event on `events` within the turns `until` allows.
asio::awaitable<std::optional<server::ServerEvent>> next_event(server::EventReceiver& events) {
  std::optional<server::ServerEvent> event;
  (void)co_await until([&] {
    if (!event) event = events.try_recv();
    return event.has_value();
  });
  co_return event;
}

// The relay has paired the server's end, but the client's packets have reached the server's
// stream already: the pairing goes at once, before the ordinary set-up runs, and the connection
// is delivered once, by that set-up; the actor has no relayed connection to give up later.
TEST(ServerRelay, AClientThatArrivesBeforeItsRelayGetsTheOrdinarySetUpOnce) {
  Fixture f;
  f.run_alone([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    server::ServerState state = server_state(ex, {}, {});
    auto [incoming_tx, incoming] = server::incoming_channel();
    state.incoming = std::move(incoming_tx);
    const rt::TimePoint now = f.clock->now();

    // The server's stream for the client, already connected to the client by its first packet.
    driftsock::DriftSocket server_socket = tw_test::bind_loopback_socket(ex);
    driftsock::DriftSocket client_socket = tw_test::bind_loopback_socket(ex);
    const driftsock::SocketAddr server_addr = *driftsock::local_addr(server_socket);
    const driftsock::SocketAddr client_addr = *driftsock::local_addr(client_socket);
    const uint32_t server_id = driftsock::next_stream_id();
    const uint32_t client_id = driftsock::next_stream_id();
    driftsock::DriftStream server_stream = driftsock::create_stream(server_id);
    driftsock::DriftStream client_stream = driftsock::create_stream(client_id);
    CO_ASSERT_TRUE(driftsock::connect(server_stream, server_socket, client_id, client_addr).has_value());
    CO_ASSERT_TRUE(driftsock::connect(client_stream, client_socket, server_id, server_addr).has_value());

    const tw_test::NoiseKeys keys = tw_test::noise_handshake();
    const std::vector<uint8_t> request_bytes{1, 2, 3};
    const uint64_t id = state.table.insert(request_bytes, now);
    server::HandshakeEntry* entry = state.table.find(id);
    entry->slot = server::HandshakeSlot{.stream = std::move(server_stream),
                                        .stream_options = {},
                                        .punch = nullptr,
                                        .pending = server::PendingRelay{now + server::RELAY_WAIT, std::nullopt},
                                        .socket = server_socket,
                                        .held = nullptr,
                                        .client_stream_id = client_id,
                                        .handshake = keys.responder,
                                        .client_hosts = {client_addr.ip.to_string()}};
    entry->probe_deadline = now + server::RELAY_WAIT;

    tw_test::TestPairRelay relay(ex);
    const KeyPair client_keys = KeyPair::from_seed(std::array<uint8_t, 32>{62});
    auto paired = co_await pair_both_ends(relay, state.key_pair, client_keys, 0x5b);
    CO_ASSERT_TRUE(paired.has_value());
    CO_ASSERT_EQ(relay.counts().pairs, 1u);

    // The pairing is served first; the client's first packet comes after it and finds no slot.
    auto [self, events] = rt::unbounded_channel<server::ServerEvent>();
    server::ServerEvent relay_paired = server::RelayPaired(std::move(paired->server), id);
    co_await server::actor::on_event(state, std::move(relay_paired), self);
    server::ServerEvent first_packet = server::FirstPacket{client_addr, id};
    co_await server::actor::on_event(state, std::move(first_packet), self);

    {
      auto dropped = co_await until([&] { return f.lines->count("server: client arrived first, relay dropped") > 0; });
      CO_ASSERT_TRUE(dropped);
    }
    EXPECT_EQ(f.lines->count("server: client arrived first, relay dropped", fmt::format("addr={}", client_addr)), 1u)
        << "the event names another address";
    // Released at once, while the set-up still waits for the client's secret stream: the relay
    // loses the server's session, and with it the pairing.
    {
      auto released = co_await until([&] {
        const auto c = relay.counts();
        return c.pairs == 0 && c.sessions == 1;
      });
      const auto c = relay.counts();
      EXPECT_TRUE(released) << "the pairing is still held: pairs=" << c.pairs << " sessions=" << c.sessions;
    }
    EXPECT_EQ(f.lines->count("server: connection socket"), 0u);

    auto client_end = co_await SecretStream::establish(
        secret_stream::make_transport(driftsock::into_async(std::move(client_stream))), keys.initiator, true);
    CO_ASSERT_TRUE(client_end.has_value());
    std::optional<server::IncomingConnection> accepted;
    {
      auto delivered = co_await until([&] {
        if (!accepted) accepted = incoming.try_recv();
        return accepted.has_value();
      });
      EXPECT_TRUE(delivered) << "the connection was not delivered";
    }
    CO_ASSERT_TRUE(accepted.has_value());
    EXPECT_TRUE(accepted->client == client_addr) << fmt::format("delivered for {}", accepted->client);
    EXPECT_TRUE(accepted->socket == server_socket);
    EXPECT_EQ(accepted->remote_public_key, keys.responder.remote_public_key);
    EXPECT_FALSE(accepted->relay_stream_id) << "delivered as a relayed connection";
    EXPECT_FALSE(accepted->direct_path) << "delivered as a relayed connection";

    co_await until([] { return false; }, 3000);
    EXPECT_FALSE(incoming.try_recv()) << "the connection was delivered twice";
    EXPECT_EQ(f.lines->count("server: connection socket"), 1u);
    EXPECT_FALSE(events.try_recv()) << "the actor was told of a relayed connection that never was";
    co_await relay.stop();
  });
}

// The watcher of a handed-over relayed connection reports once, when the stream closes, when it
// has moved to the direct path, or when the upgrade ends without moving it; the actor then drops
// the punch state it kept for the connection.
TEST(ServerRelay, TheWatcherGivesTheEntryUpOnceTheStreamClosesOrMoves) {
  enum class End { StreamCloses, StreamMoves, UpgradeEnds };
  struct Case {
    const char* what;
    End end;
  };
  const Case cases[] = {
      {"the stream closes", End::StreamCloses},
      {"the stream moves to the direct path", End::StreamMoves},
      {"the upgrade ends without moving", End::UpgradeEnds},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.run_alone([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      server::ServerState state = server_state(ex, {}, {});
      const uint64_t id = 9;
      state.table.put_relay_punch(id, std::make_unique<server::PunchState>(), f.clock->now() + server::RELAY_PUNCH_WAIT);
      driftsock::DriftStream stream = driftsock::create_stream(driftsock::next_stream_id());
      const driftsock::StreamControl control = driftsock::control_handle(stream);
      auto [path_tx, path_rx] = rt::watch_channel(false);
      std::optional<rt::WatchSender<bool>> direct_path(std::move(path_tx));
      auto [self, events] = rt::unbounded_channel<server::ServerEvent>();
      auto watcher =
          rt::spawn(ex, server::relay::watch_relayed(std::move(path_rx), driftsock::subscribe(control), id, self));

      // Still relayed, also after a change that is no move: nothing yet.
      direct_path->send(false);
      co_await until([] { return false; }, 2000);
      EXPECT_FALSE(events.try_recv()) << c.what << ": given up while the connection still ran on the relay";

      switch (c.end) {
        case End::StreamCloses:
          driftsock::abort(control);
          break;
        case End::StreamMoves:
          direct_path->send(true);
          break;
        case End::UpgradeEnds:
          direct_path.reset();
          break;
      }
      std::optional<server::ServerEvent> done = co_await next_event(events);
      if (!done) {
        ADD_FAILURE() << c.what << ": the watcher did not give the entry up";
        co_return;
      }
      const auto* relay_done = std::get_if<server::RelayDone>(&*done);
      EXPECT_TRUE(relay_done && relay_done->id == id) << c.what << ": not RelayDone for the connection";
      co_await server::actor::on_event(state, std::move(*done), self);
      EXPECT_EQ(state.table.relay_punch(id), nullptr) << c.what << ": the actor still keeps the punch state";
      {
        auto ended = co_await until([&] { return watcher.is_finished(); });
        EXPECT_TRUE(ended) << c.what << ": the watcher still runs";
      }
      EXPECT_FALSE(events.try_recv()) << c.what << ": given up twice";
    });
  }
}

}  // namespace
