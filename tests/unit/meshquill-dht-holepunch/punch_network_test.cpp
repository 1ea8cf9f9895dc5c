/*
 * Runs punchers over real loopback sockets and checks what their receive adapters do with incoming
 * datagrams. A passive puncher sends probes back and reports Connected when a stream packet
 * arrives; an initiator reports Connected on a probe. Events reach the test through a channel, and
 * the log shows how often an adapter acted. The adapters of one puncher share its connected flag,
 * which keeps the report to one across its sockets. The clock is manual and no test here advances
 * it, so results come from socket traffic and not from timers running out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "events.hpp"
#include "meshquill-dht/holepuncher/holepuncher.hpp"
#include "driftsock/native/header.hpp"
#include "meshquill-dht/holepuncher/recv_adapter.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::holepuncher {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using driftsock::SocketAddr;

// Real sockets on loopback, timers on a clock that moves only when told.
class PunchNetworkTest : public ::testing::Test {
 protected:
  holepunch_test::EventLog log;  // outlives the runtime's threads
  // Declared before the runtime because the runtime's initializer uses it; members are initialized
  // in order of declaration.
  std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};

  static BindArgs loopback(const asio::any_io_executor& ex) {
    return BindArgs{socket_pool::SocketPool{"127.0.0.1"}, driftsock::DriftRuntime(ex, driftsock::Settings{})};
  }
  // Sockets here are bound without a fixed port, so the address has to be read back after binding.
  static SocketAddr address_of(const driftsock::DriftSocket& s) { return *driftsock::local_addr(s); }

  // A loopback puncher with a second socket and its own adapter, as the many-socket strategy adds
  // them. Empty when either could not be made.
  static asio::awaitable<std::optional<Holepuncher>> create_with_second_socket(asio::any_io_executor ex,
                                                                               EventSender tx, bool initiator) {
    auto created = co_await create(Firewall::Unknown, loopback(ex), std::move(tx), initiator);
    EXPECT_TRUE(created.has_value());
    if (!created) co_return std::nullopt;
    auto second = socket_pool::bind(socket_pool::SocketPool{"127.0.0.1"}, loopback(ex).runtime);
    EXPECT_TRUE(second.has_value());
    if (!second) co_return std::nullopt;
    // The adapter gets the puncher's own sender and connected flag, not new ones; with a separate
    // flag each socket could report Connected. This has to come before the socket is moved into
    // the list below.
    if (auto t = recv_adapter::spawn(ex, *second, initiator, created->event_sender, created->connected)) {
      created->tasks.push_back(std::move(*t));
    }
    created->sockets.push_back(std::move(*second));
    co_return std::move(*created);
  }

  // Expects the event to be Connected from `from`; that event, or null when it is not, so that the
  // caller can check the socket.
  static const Connected* connected_from(const auto& event, const SocketAddr& from) {
    // An empty event, which a closed channel gives, fails here like one of another kind.
    const bool connected = event && std::holds_alternative<Connected>(*event);
    EXPECT_TRUE(connected);
    if (!connected) return nullptr;
    const Connected& c = std::get<Connected>(*event);
    EXPECT_EQ(c.from, from);
    // The pointer leads into the caller's event, so it is valid only as long as that event lives.
    // A temporary must not be passed in.
    return &c;
  }
};

// A plain socket of the test that sends probes and hears what comes back.
struct Peer {
  // The socket is kept next to its receiver so that one peer can both send and read the answers.
  driftsock::DriftSocket socket;
  driftsock::DatagramReceiver datagrams;
  SocketAddr address;

  static Peer open(const asio::any_io_executor& ex) {
    driftsock::DriftSocket s = driftsock::create_socket(driftsock::DriftRuntime(ex, driftsock::Settings{}));
    // Port 0 lets the system pick a free port, so tests do not collide; the real one is read back
    // for the address field.
    EXPECT_TRUE(driftsock::bind(s, SocketAddr::v4(127, 0, 0, 1, 0)));
    auto rx = driftsock::subscribe_datagrams(s);
    EXPECT_TRUE(rx.has_value());
    return Peer{s, std::move(*rx), *driftsock::local_addr(s)};
  }
  // A probe is a single zero byte. The send result is ignored, since a lost probe shows up in what
  // the test receives.
  void probe(const SocketAddr& to) const {
    const std::array<uint8_t, 1> zero{0};
    (void)driftsock::send_datagram(socket, zero, to);
  }
};

TEST_F(PunchNetworkTest, CreateReturnsTheBindErrorAndDropsTheEventSender) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = event_channel();
    BindArgs bad = loopback(ex);
    // The pool's host does not parse as an address, so binding fails before any socket exists.
    bad.pool.host = "not a host";
    auto created = co_await create(Firewall::Unknown, bad, std::move(tx), true);
    EXPECT_FALSE(created.has_value());
    // An empty receive means the channel has closed. If create had kept a copy of the sender after
    // its failure, this would wait without end.
    EXPECT_FALSE((co_await rx.recv()).has_value());  // nobody can send on it any more
  }());
}

TEST_F(PunchNetworkTest, PassiveAdapterReflectsEveryProbe) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = event_channel();
    auto created = co_await create(Firewall::Unknown, loopback(ex), tx, false);
    EXPECT_TRUE(created.has_value());
    // The EXPECT above does not stop the test, and the ASSERT macros use a plain return, which a
    // coroutine does not allow. Hence the explicit exit before the value is used.
    if (!created) co_return;
    Holepuncher& server = *created;
    EXPECT_EQ(server.tasks.size(), 1u);
    const SocketAddr at = address_of(server.sockets[0].socket);
    Peer peer = Peer::open(ex);
    for (int i = 0; i < 3; ++i) peer.probe(at);
    for (int i = 0; i < 3; ++i) {
      auto back = co_await peer.datagrams.recv();
      EXPECT_TRUE(back.has_value());
      if (!back) break;
      // The answer has the probe's size and comes from the probed socket, so it travels back along
      // the same path.
      EXPECT_EQ(back->bytes.bytes().size(), 1u);
      EXPECT_EQ(back->from, at);
    }
    EXPECT_EQ(log.count("holepuncher(passive): probe received, reflecting"), 3u);
    // A probe alone is no Connected for the passive side, which just reflects it.
    EXPECT_TRUE(rx.empty());
    server.destroy();
    driftsock::close(peer.socket);
  }());
}

// The initiator opens its stream towards whichever of our sockets answered it; that socket has no
// stream waiting, and its first transport packet tells which socket the path runs through.
TEST_F(PunchNetworkTest, PassiveSideReportsTheSocketThatThePeersStreamReached) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = event_channel();
    auto made = co_await create_with_second_socket(ex, tx, false);
    if (!made) co_return;
    Holepuncher& server = *made;
    const SocketAddr second_at = address_of(server.sockets[1].socket);

    Peer peer = Peer::open(ex);
    // The packet is a full header and one payload byte, longer than a one-byte probe, so the
    // adapter can tell the two apart.
    std::array<uint8_t, driftsock::native::header::kHeaderLen + 1> packet{};
    driftsock::native::header::PacketHeader h;
    h.flags = driftsock::native::header::DATA;
    h.stream_id = 4242;  // no stream of that id anywhere
    h.write(packet.data());
    // Two packets are sent on purpose: the second must not lead to a second event.
    for (int i = 0; i < 2; ++i) (void)driftsock::send_datagram(peer.socket, packet, second_at);
    auto event = co_await rx.recv();
    if (const Connected* c = connected_from(event, peer.address)) {
      // The packets went to the second socket, so the event must carry that one and not the first,
      // which create made.
      EXPECT_TRUE(c->socket == server.sockets[1].socket);
    }
    // Probes are still answered, and nothing is reported again.
    peer.probe(second_at);
    // Waiting for this echo shows that the adapter is still running after its report, before the
    // checks that nothing further was reported.
    auto back = co_await peer.datagrams.recv();
    EXPECT_TRUE(back && back->bytes.bytes().size() == 1u && back->from == second_at);
    EXPECT_EQ(log.count("peer's stream arrived, firing Connected"), 1u);
    EXPECT_TRUE(rx.empty());
    // The connected flag is already set, so abort closes the puncher without an event; the same
    // call before Connected would send Aborted.
    server.abort();  // after Connected: no Aborted
    EXPECT_TRUE(rx.try_recv() == std::nullopt);
    driftsock::close(peer.socket);
  }());
}

TEST_F(PunchNetworkTest, InitiatorFiresConnectedOnceAcrossItsSockets) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = event_channel();
    auto made = co_await create_with_second_socket(ex, tx, true);
    if (!made) co_return;
    Holepuncher& client = *made;
    Peer peer = Peer::open(ex);
    // Three rounds over two sockets send six probes, and any one of them would be enough to
    // connect.
    for (int round = 0; round < 3; ++round) {
      for (const auto& s : client.sockets) peer.probe(address_of(s.socket));
    }
    auto event = co_await rx.recv();
    if (const Connected* c = connected_from(event, peer.address)) {
      // Either socket may win, as the order in which the two adapters see their first probe is not
      // fixed.
      EXPECT_TRUE(c->socket == client.sockets[0].socket || c->socket == client.sockets[1].socket);
    }
    EXPECT_EQ(log.count("firing Connected"), 1u);
    EXPECT_TRUE(client.connected->load());
    client.abort();  // after Connected: no Aborted
    EXPECT_TRUE(rx.try_recv() == std::nullopt);
    driftsock::close(peer.socket);
  }());
}

TEST_F(PunchNetworkTest, TwoPunchersReachEachOtherWithTheConsistentStrategy) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const BindArgs args = loopback(ex);
    auto [client_tx, client_rx] = event_channel();
    auto [server_tx, server_rx] = event_channel();
    auto client = co_await create(Firewall::Consistent, args, client_tx, true);
    auto server = co_await create(Firewall::Consistent, args, server_tx, false);
    EXPECT_TRUE(client && server);
    if (!client || !server) co_return;
    // Each side's NAT analysis: three nodes saw the same address.
    for (Holepuncher* p : {&*client, &*server}) {
      const SocketAddr own = address_of(p->sockets[0].socket);
      // The reporters must differ, since a repeated one is not counted. Three matching samples
      // make the class Consistent and fill public_addresses, which update_remote reads below.
      for (uint16_t r = 1; r <= 3; ++r) p->nat.add_sample(Ipv4Peer{"127.0.0.1", own.port}, Ipv4Peer{"9.9.9.9", r});
      EXPECT_EQ(p->nat.firewall, Firewall::Consistent);
    }
    // Naming the loopback host as verified marks the other side's address as verified, so the
    // strategy probes it in each round and not just in rounds 0, 4 and 8.
    client->update_remote(true, server->nat.firewall, *server->nat.public_addresses, std::string("127.0.0.1"));
    server->update_remote(true, client->nat.firewall, *client->nat.public_addresses, std::string("127.0.0.1"));

    // The client probes at once, the server's adapter reflects it, and the client's adapter
    // reports Connected. The server's own strategy begins with a one-second pause that never ends
    // on this clock. The first operand to finish cancels the other two.
    auto both = co_await (probes::punch(*client, args) || probes::punch(*server, args) || client_rx.recv());
    EXPECT_EQ(both.index(), 2u);  // the client heard before either strategy ended
    auto& event = std::get<2>(both);
    if (const Connected* c = connected_from(event, address_of(server->sockets[0].socket))) {
      EXPECT_TRUE(c->socket == client->sockets[0].socket);
    }
    // Still set because the client's strategy was cancelled and did not reach its abort, which
    // would have cleared it.
    EXPECT_TRUE(client->punching);
    EXPECT_EQ(log.count("probe received, firing Connected"), 1u);
    client->destroy();
    server->destroy();
  }());
}

}  // namespace
}  // namespace meshquill_dht::holepuncher
