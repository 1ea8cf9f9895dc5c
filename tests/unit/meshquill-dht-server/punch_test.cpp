// The server's answers to PEER_HOLEPUNCH: a handshake table holding a client of plan 2 with a
// real puncher on 127.0.0.1, requests sealed with the handshake's holepunch secret, and the
// probes that reach a UDP socket standing in for the client; then the punch task on the test
// clock, the hold-back of requests while NAT sampling has too few samples, through the actor,
// and the punch state of a client paired through a test relay.

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/compact_encoding/holepunch_payload.hpp"
#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/server/actor.hpp"
#include "meshquill-dht/server/punch.hpp"
#include "meshquill-dht/server/punch_sampling.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "unit/meshquill-dht-server/actor_fixture.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"

namespace {

using namespace server_test;
namespace punch = meshquill_dht::server::punch;
using server::PunchState;
using server::ServerState;

const Bytes32 kSecret = [] {
  Bytes32 s{};
  s.fill(7);
  return s;
}();
const Ipv4Peer kRelay{"127.0.0.1", 40001};
const Ipv4Peer kElsewhere{"127.0.0.1", 40002};

ServerState make_state(const asio::any_io_executor& ex, server::ServerOptions options = {}) {
  return server_state(ex, std::move(options), {HolepunchRelay{kRelay, {"127.0.0.1", 1}}});
}

holepuncher::BindArgs loopback_bind(const ServerState& state) {
  return holepuncher::BindArgs{socket_pool::SocketPool{"127.0.0.1"}, state.runtime};
}

// A waiting client of plan 2, its punch state holding a fresh puncher; returns the entry id.
asio::awaitable<uint64_t> add_client(ServerState& state, rt::TimePoint now,
                                     std::optional<rt::TimePoint> relay_deadline = std::nullopt) {
  auto channel = holepuncher::event_channel();
  auto created = co_await holepuncher::create(Firewall::Consistent, loopback_bind(state), channel.tx, false);
  EXPECT_TRUE(created.has_value());
  auto p = std::make_unique<PunchState>();
  p->puncher.emplace(std::move(*created));
  p->punch_events.emplace(std::move(channel.rx));
  p->holepunch_secret = kSecret;
  rt::secure_random().fill(p->token_key);
  driftsock::DriftSocket socket = p->puncher->sockets.front().socket;
  p->addresses = {Ipv4Peer{"127.0.0.1", driftsock::local_addr(socket)->port}};
  const std::vector<uint8_t> request_bytes{static_cast<uint8_t>(state.table.next_id()), 1, 2, 3};
  const uint64_t id = state.table.insert(request_bytes, now);
  p->id = id;
  server::HandshakeEntry* entry = state.table.find(id);
  entry->slot = server::HandshakeSlot{.stream = driftsock::create_stream(driftsock::next_stream_id()),
                                      .stream_options = {},
                                      .punch = std::move(p),
                                      .pending = std::nullopt,
                                      .socket = socket,
                                      .held = nullptr,
                                      .client_stream_id = 5,
                                      .handshake = {},
                                      .client_hosts = {}};
  if (relay_deadline) entry->slot->pending = server::PendingRelay{*relay_deadline, std::nullopt};
  entry->probe_deadline = now + server::PROBE_WAIT;
  co_return id;
}

// A relay attempt that runs until it is stopped; its end closes the receiver of `alive`.
asio::awaitable<void> endless_relay_attempt(rt::OneshotSender<bool> alive) {
  (void)co_await rt::sleep(std::chrono::hours(1));
  (void)alive;
}

// The entry's relay attempt ends in an error, as the actor hears it. True once the attempt's
// task has stopped.
asio::awaitable<bool> relay_attempt_fails(ServerState& state, uint64_t id) {
  auto ex = co_await asio::this_coro::executor;
  auto [alive_tx, alive_rx] = rt::oneshot<bool>();
  state.table.find(id)->slot->pending->task = rt::spawn(ex, endless_relay_attempt(std::move(alive_tx)));
  auto [self, events] = rt::unbounded_channel<server::ServerEvent>();
  server::ServerEvent failed = server::RelayPaired(std::unexpected(PeerDhtError(PeerDhtError::RelayAborted{})), id);
  co_await server::actor::on_event(state, std::move(failed), self);
  co_return co_await until([&] {
    auto alive = alive_rx.try_recv();
    return !alive && alive.error() == rt::TryRecvError::Closed;
  });
}

PunchState& punch_of(ServerState& state, uint64_t id) { return *state.table.find(id)->slot->punch; }

HolepunchPayload client_round(uint64_t round) {
  HolepunchPayload p;
  p.firewall = 2;
  p.round = round;
  p.addresses = std::vector<Ipv4Peer>{{"127.0.0.1", 30000}};
  Bytes32 token{};
  token.fill(static_cast<uint8_t>(0x40 + round));
  p.token = token;
  return p;
}

peerdht::LocalHolepunch request(uint64_t id, const HolepunchPayload& p, const Ipv4Peer& from, const Ipv4Peer& peer) {
  auto sealed = crypto::seal_holepunch_payload(p, kSecret).value();
  return peerdht::LocalHolepunch{.message = HolepunchMessage{modes::FROM_RELAY, id, std::move(sealed), peer},
                                 .from = from,
                                 .peer = peer,
                                 .reply = {},
                                 .target = std::nullopt};
}

// The payload of an answer, opened as the client would.
std::optional<HolepunchPayload> opened(const std::optional<std::vector<uint8_t>>& answer, uint64_t id,
                                       const Ipv4Peer& peer) {
  if (!answer) return std::nullopt;
  auto m = messages::decode_holepunch(*answer);
  if (!m) return std::nullopt;
  EXPECT_EQ(m->mode, modes::FROM_SERVER);
  EXPECT_EQ(m->id, id);
  EXPECT_EQ(m->peer_address, peer);
  auto p = crypto::open_holepunch_payload(m->payload, kSecret);
  return p ? std::optional<HolepunchPayload>(std::move(*p)) : std::nullopt;
}

// A UDP socket standing in for the client; counts the probes that reach it.
struct ClientSocket {
  asio::ip::udp::socket socket;
  explicit ClientSocket(const asio::any_io_executor& ex)
      : socket(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  Ipv4Peer peer() const { return Ipv4Peer{"127.0.0.1", socket.local_endpoint().port()}; }
  size_t drain() {
    size_t n = 0;
    std::array<uint8_t, 16> buf{};
    asio::ip::udp::endpoint from;
    while (socket.available() > 0) {
      socket.receive_from(asio::buffer(buf), from);
      ++n;
    }
    return n;
  }
};

TEST(ServerPunch, AnswersOnlyKnownIdsWhosePayloadOpensAndTokensOnlyThroughRelays) {
  Fixture f;
  f.run_alone([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ServerState state = make_state(ex);
    const rt::TimePoint now = f.clock->now();
    const uint64_t id = co_await add_client(state, now);
    const Ipv4Peer peer{"127.0.0.1", 30000};

    EXPECT_FALSE(punch::respond(state, request(id + 1, client_round(0), kRelay, peer), Firewall::Consistent, now, ex));
    auto garbled = request(id, client_round(0), kRelay, peer);
    garbled.message.payload.back() ^= 1;
    EXPECT_FALSE(punch::respond(state, garbled, Firewall::Consistent, now, ex));

    // Not through a relay of ours: no token, and the client's echo of the right token verifies
    // nothing.
    const Bytes32 token = punch::client_token(punch_of(state, id).token_key, peer.host);
    HolepunchPayload first = client_round(0);
    first.remote_token = token;
    auto reply = opened(punch::respond(state, request(id, first, kElsewhere, peer), Firewall::Consistent, now, ex), id,
                        peer);
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->error, 0u);
    EXPECT_EQ(reply->firewall, 2u);
    EXPECT_EQ(reply->round, 0u);
    EXPECT_FALSE(reply->punching);
    EXPECT_FALSE(reply->connected);
    EXPECT_EQ(reply->addresses, punch_of(state, id).addresses);
    EXPECT_FALSE(reply->token);
    EXPECT_EQ(reply->remote_token, first.token);
    EXPECT_FALSE(reply->remote_address);
    CO_ASSERT_EQ(punch_of(state, id).puncher->remote_addresses.size(), 1u);
    EXPECT_FALSE(punch_of(state, id).puncher->remote_addresses[0].verified);

    // Through a relay: the token goes out, and its echo verifies the client's host.
    reply = opened(punch::respond(state, request(id, client_round(1), kRelay, peer), Firewall::Consistent, now, ex), id,
                   peer);
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->token, token);
    HolepunchPayload echo = client_round(2);
    echo.remote_token = token;
    reply = opened(punch::respond(state, request(id, echo, kRelay, peer), Firewall::Consistent, now, ex), id, peer);
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(punch_of(state, id).puncher->remote_addresses[0].verified);

    // An older round is still answered, with the newest round, but teaches the puncher nothing.
    HolepunchPayload old = client_round(1);
    old.addresses = std::vector<Ipv4Peer>{{"127.0.0.1", 31111}};
    reply = opened(punch::respond(state, request(id, old, kRelay, peer), Firewall::Consistent, now, ex), id, peer);
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->round, 2u);
    EXPECT_EQ(punch_of(state, id).puncher->remote_addresses[0].port, 30000);
  });
}

TEST(ServerPunch, FastModeAndLanPingsReachTheClient) {
  Fixture f;
  f.run_alone([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ServerState state = make_state(ex);
    const rt::TimePoint now = f.clock->now();
    const uint64_t id = co_await add_client(state, now);
    ClientSocket client(ex);
    const Ipv4Peer peer = client.peer();
    const Ipv4Peer seen{"20.0.0.9", 41000};

    // The client saw the server where its NAT keeps it: one probe to the client.
    auto& nat = punch_of(state, id).puncher->nat;
    nat.public_addresses = std::vector<Ipv4Peer>{seen};
    nat.firewall = Firewall::Consistent;
    HolepunchPayload p = client_round(0);
    p.remote_address = seen;
    CO_ASSERT_TRUE(punch::respond(state, request(id, p, kRelay, peer), Firewall::Consistent, now, ex));
    {
      auto awaited_ = co_await until([&] { return client.socket.available() > 0; });
      EXPECT_TRUE(awaited_);
    }
    EXPECT_EQ(client.drain(), 1u);
    EXPECT_EQ(f.lines->count("server fast-mode ping", fmt::format("to=\"{}\"", peer.message())), 1u);

    // Seen elsewhere, or by a NAT that picks new ports: no fast-mode ping; no LAN hosts, no LAN ping.
    p.remote_address = Ipv4Peer{"20.0.0.9", 41001};
    CO_ASSERT_TRUE(punch::respond(state, request(id, p, kRelay, peer), Firewall::Consistent, now, ex));
    p.remote_address = seen;
    nat.firewall = Firewall::Random;
    CO_ASSERT_TRUE(punch::respond(state, request(id, p, kRelay, peer), Firewall::Consistent, now, ex));
    co_await until([] { return false; }, 3000);
    EXPECT_EQ(client.drain(), 0u);
    EXPECT_EQ(f.lines->count("server fast-mode ping"), 1u);
    EXPECT_EQ(f.lines->count("server: lan ping sent"), 0u);

    // LAN hosts are pinged on every request, at the port the client was seen from.
    punch_of(state, id).lan_hosts = {"127.0.0.1"};
    for (uint64_t round : {3u, 4u}) {
      CO_ASSERT_TRUE(punch::respond(state, request(id, client_round(round), kRelay, peer), Firewall::Consistent, now, ex));
    }
    {
      auto awaited_ = co_await until([&] { return client.socket.available() > 0; });
      EXPECT_TRUE(awaited_);
    }
    co_await until([] { return false; }, 3000);
    EXPECT_EQ(client.drain(), 2u);
    EXPECT_EQ(f.lines->count("server: lan ping sent", fmt::format("targets=\"127.0.0.1:{}\" round=4", peer.port)), 1u);
  });
}

TEST(ServerPunch, PunchingStartsOnePunchAndKeepsTheClientThirtyFiveSeconds) {
  Fixture f;
  f.run_alone([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ServerState state = make_state(ex);
    const rt::TimePoint now = f.clock->now();
    const uint64_t plain = co_await add_client(state, now);
    const uint64_t relayed = co_await add_client(state, now, now + 60s);
    // A relay that failed leaves nothing to wait for.
    const uint64_t relay_failed = co_await add_client(state, now, now + 60s);
    {
      auto stopped = co_await relay_attempt_fails(state, relay_failed);
      EXPECT_TRUE(stopped) << "the failed relay attempt's task still runs";
    }
    const Ipv4Peer peer{"127.0.0.1", 30000};
    HolepunchPayload p = client_round(0);
    p.punching = true;
    for (uint64_t id : {plain, relayed, relay_failed}) {
      for (int i = 0; i < 2; ++i) {
        auto reply = opened(punch::respond(state, request(id, p, kRelay, peer), Firewall::Consistent, now, ex), id, peer);
        CO_ASSERT_TRUE(reply.has_value());
        EXPECT_TRUE(reply->punching);
        PunchState& ps = punch_of(state, id);
        EXPECT_FALSE(ps.puncher);  // taken by the one punch task
        EXPECT_TRUE(ps.punch_running());
      }
    }
    EXPECT_EQ(state.table.find(plain)->probe_deadline, now + 35s);
    EXPECT_EQ(state.table.find(relayed)->probe_deadline, now + 60s);  // the relay waits longer
    EXPECT_EQ(state.table.find(relay_failed)->probe_deadline, now + 35s) << "the failed relay's deadline still counts";

    // The client never comes: its slot expires while the punch still runs, which stops it.
    server::actor::on_tick(state, now + 36s);
    EXPECT_EQ(f.lines->count("server: handshake slot expired while the puzzle still probes", "remote_drift_id=5"), 2u);
    EXPECT_FALSE(state.table.find(plain)->slot);
    EXPECT_TRUE(state.table.find(relayed)->slot);
    EXPECT_FALSE(state.table.find(relay_failed)->slot);
  });
}

TEST(ServerPunch, AnAbortGivesTheClientUp) {
  Fixture f;
  f.run_alone([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    server::ServerOptions options;
    std::vector<Firewall> asked;
    options.holepunch = [&](const std::vector<Ipv4Peer>& remote, const std::vector<Ipv4Peer>& local, Firewall rf,
                            Firewall lf) {
      EXPECT_EQ(remote, (std::vector<Ipv4Peer>{{"127.0.0.1", 30000}}));
      EXPECT_EQ(local.size(), 1u);
      asked.push_back(rf);
      asked.push_back(lf);
      return false;
    };
    ServerState state = make_state(ex, std::move(options));
    const rt::TimePoint now = f.clock->now();
    const Ipv4Peer peer{"127.0.0.1", 30000};

    struct Case {
      const char* what;
      bool client_error;  // else the callback refuses a punch
      bool pending_relay;
      bool relay_failed;  // the relay attempt ended in an error before the abort
    };
    const Case cases[] = {
        {"client error", true, false, false},
        {"callback refuses", false, false, false},
        {"client error, relay pending", true, true, false},
        {"client error after the relay failed", true, true, true},
    };
    for (const Case& c : cases) {
      const uint64_t id = co_await add_client(state, now, c.pending_relay ? std::optional(now + 30s) : std::nullopt);
      if (c.relay_failed) {
        auto stopped = co_await relay_attempt_fails(state, id);
        EXPECT_TRUE(stopped) << c.what << ": the failed relay attempt's task still runs";
      }
      HolepunchPayload p = client_round(4);
      if (c.client_error) p.error = 1;
      else p.punching = true;
      auto reply = opened(punch::respond(state, request(id, p, kRelay, peer), Firewall::Consistent, now, ex), id, peer);
      if (!reply) {
        ADD_FAILURE() << c.what << ": no reply";
        co_return;
      }
      EXPECT_EQ(reply->error, 1u) << c.what;
      EXPECT_EQ(reply->firewall, 0u) << c.what;
      EXPECT_EQ(reply->round, 4u) << c.what;
      EXPECT_FALSE(reply->addresses) << c.what;
      EXPECT_FALSE(reply->punching) << c.what;
      server::HandshakeEntry* entry = state.table.find(id);
      if (!entry) {
        ADD_FAILURE() << c.what << ": the entry is gone";
        co_return;
      }
      if (c.pending_relay && !c.relay_failed) {
        // The relay may still bring the client: only the punch goes.
        EXPECT_TRUE(entry->slot && !entry->slot->punch) << c.what << ": the slot should stay without its punch";
        EXPECT_TRUE(entry->probe_deadline.has_value()) << c.what;
      } else {
        EXPECT_FALSE(entry->slot) << c.what << ": the slot is still held";
        EXPECT_FALSE(entry->probe_deadline) << c.what;
        EXPECT_EQ(entry->linger_deadline, now + 10s) << c.what;
      }
      // Nothing is left to answer for.
      EXPECT_FALSE(punch::respond(state, request(id, client_round(5), kRelay, peer), Firewall::Consistent, now, ex))
          << c.what;
    }
    EXPECT_EQ(asked, (std::vector<Firewall>{Firewall::Consistent, Firewall::Unknown}));
  });
}

TEST(ServerPunch, APunchThatCannotRunLingersThirtyFiveSecondsUnlessStopped) {
  Fixture f;
  f.run_alone([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ServerState state = make_state(ex);
    for (const bool stop_early : {false, true}) {
      auto channel = holepuncher::event_channel();
      auto created = co_await holepuncher::create(Firewall::Consistent, loopback_bind(state), channel.tx, false);
      CO_ASSERT_TRUE(created.has_value());
      auto [cancel_tx, cancel_rx] = rt::oneshot<bool>();
      // No remote address known: the punch cannot run.
      auto task = rt::spawn(ex, punch::punch_task(std::move(*created), loopback_bind(state), punch::PunchForward{},
                                                  std::move(cancel_rx), punch::PUNCH_LINGER));
      {
        auto awaited_ = co_await until([&] { return f.lines->count("lingering") > (stop_early ? 1u : 0u); });
        EXPECT_TRUE(awaited_);
      }
      if (stop_early) {
        f.clock->advance(1s);
        cancel_tx = rt::OneshotSender<bool>{};
      } else {
        f.clock->advance(34s);
        co_await until([] { return false; }, 3000);
        EXPECT_FALSE(task.is_finished());
        EXPECT_FALSE(channel.rx.try_recv());
        f.clock->advance(1s);
      }
      {
        auto awaited_ = co_await until([&] { return task.is_finished(); });
        EXPECT_TRUE(awaited_);
      }
      // The puncher was destroyed: it reported the abort on its own channel.
      auto event = channel.rx.try_recv();
      CO_ASSERT_TRUE(event.has_value());
      EXPECT_TRUE(std::holds_alternative<holepuncher::Aborted>(*event));
    }
  });
}

// A client of plan 2 that the relay brings: its punch state leaves the slot with the pairing and
// is kept 10 s from then (the relay's own wait for the client is longer and plays no part).
TEST(ServerActor, TheRelayBringsTheClientAndItsPunchStateStaysTenSeconds) {
  Fixture f;
  f.run_alone([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ServerState state = make_state(ex);
    const uint64_t id = co_await add_client(state, f.clock->now(), f.clock->now() + server::RELAY_WAIT);
    f.clock->advance(2s);  // the pairing takes a while: the time counts from the pairing

    tw_test::TestPairRelay relay(ex);
    const KeyPair client_keys = KeyPair::from_seed(std::array<uint8_t, 32>{61});
    auto paired = co_await pair_both_ends(relay, state.key_pair, client_keys, 0x5a);
    CO_ASSERT_TRUE(paired.has_value());

    auto [self, events] = rt::unbounded_channel<server::ServerEvent>();
    co_await server::actor::on_event(state, server::RelayPaired(std::move(paired->server), id), self);
    EXPECT_FALSE(state.table.find(id)->slot);
    CO_ASSERT_TRUE(state.table.relay_punch(id) != nullptr);

    f.clock->advance(9s);
    server::actor::on_tick(state, f.clock->now());
    EXPECT_TRUE(state.table.relay_punch(id) != nullptr);
    f.clock->advance(1s);
    server::actor::on_tick(state, f.clock->now());
    EXPECT_EQ(state.table.relay_punch(id), nullptr);
    co_await relay.stop();
  });
}

// A table entry whose punch state reports the given sampling progress; none: no progress at all.
struct Held {
  uint64_t id = 0;
  std::optional<rt::WatchSender<server::SamplingProgress>> progress;
  std::optional<rt::OneshotReceiver<peerdht::LocalAnswer>> answer;
};

TEST(ServerPunchSampling, ARequestWaitsOnceForMoreThanThreeSamplesOrTheEnd) {
  EXPECT_TRUE(server::punch_sampling::hold_back({0, false}));
  EXPECT_TRUE(server::punch_sampling::hold_back({3, false}));
  EXPECT_FALSE(server::punch_sampling::hold_back({4, false}));
  EXPECT_FALSE(server::punch_sampling::hold_back({0, true}));

  Fixture f;
  f.run_alone([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    server::ServerOptions options;
    options.own_firewall_override = Firewall::Consistent;
    ServerState state = make_state(ex, std::move(options));
    const rt::TimePoint now = f.clock->now();
    const Ipv4Peer peer{"127.0.0.1", 30000};

    // Progress per client: held (3, running), through (4, running), through (settled with none),
    // through (no progress receiver), held until its sampling goes away.
    const std::vector<std::optional<server::SamplingProgress>> start{
        server::SamplingProgress{3, false}, server::SamplingProgress{4, false}, server::SamplingProgress{0, true},
        std::nullopt, server::SamplingProgress{1, false}};
    std::vector<Held> clients(start.size());
    for (size_t i = 0; i < start.size(); ++i) {
      clients[i].id = co_await add_client(state, now);
      if (start[i]) {
        auto [tx, rx] = rt::watch_channel(*start[i]);
        punch_of(state, clients[i].id).sampling = std::move(rx);
        clients[i].progress = std::move(tx);
      }
    }
    auto [local_tx, local_rx] = peerdht::local_server_channel();
    auto [commands_tx, commands_rx] = rt::unbounded_channel<server::ServerCommand>();
    auto [events_tx, events_rx] = rt::unbounded_channel<server::ServerEvent>();
    auto actor = rt::spawn(ex, server::actor::run(std::move(state), std::move(local_rx), std::move(commands_rx),
                                                  std::move(events_rx), std::move(events_tx)));
    for (auto& c : clients) {
      auto [tx, rx] = rt::oneshot<peerdht::LocalAnswer>();
      auto r = request(c.id, client_round(0), kRelay, peer);
      r.reply = std::move(tx);
      c.answer = std::move(rx);
      EXPECT_EQ(local_tx.try_send(peerdht::LocalPeerRequest(std::move(r))), rt::TrySendResult::Ok);
    }
    const auto answered = [&](size_t i) { return clients[i].answer->try_recv().has_value(); };
    std::vector<bool> got(clients.size(), false);
    const auto poll = [&] {
      for (size_t i = 0; i < clients.size(); ++i) got[i] = got[i] || answered(i);
      return got[1] && got[2] && got[3];
    };
    {
      auto awaited_ = co_await until(poll);
      EXPECT_TRUE(awaited_);
    }
    co_await until([] { return false; }, 3000);
    poll();
    EXPECT_EQ(got, (std::vector<bool>{false, true, true, true, false}));

    // The fourth sample lets the first request through; the fifth client's sampling ends without
    // a fourth sample, which lets its request through as well.
    clients[0].progress->send(server::SamplingProgress{4, false});
    clients[4].progress.reset();
    {
      auto awaited_ = co_await until([&] {
        poll();
        return got[0] && got[4];
      });
      EXPECT_TRUE(awaited_);
    }
    commands_tx = server::CommandSender{};
    {
      auto awaited_ = co_await actor.join();
      EXPECT_TRUE(awaited_.has_value());
    }
  });
}

}  // namespace
