// A facade server on a loopback DHT test network: listening on a key, answering a LAN probe for
// it, serving real clients' connections to a local TCP service, and the DHT's shutdown.

#include <gtest/gtest.h>

#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "dht/destroy.hpp"
#include "dht/factory.hpp"
#include "dht/server.hpp"
#include "dht/z32.hpp"
#include "meshquill-dht/peerdht/connect.hpp"
#include "rt/detail/registry.hpp"
#include "rt/runtime.hpp"
#include "server/connection.hpp"
#include "support/event_log.hpp"
#include "support/testnet.hpp"
#include "support/testnet_run.hpp"
#include "unit/dht/facade_util.hpp"
#include "unit/meshquill-dht-stream/co_assert.hpp"
#include "unit/pipe/log_capture.hpp"
#include "unit/server/server_util.hpp"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using tidewisp::testing::TestNet;
namespace mq = meshquill_dht;

// Makes a peer handle for a node the test network already runs. Nodes and services are looked up
// by the same index, and `at` throws when it is out of range.
mq::peerdht::PeerDhtHandle node_handle(const TestNet& net, std::size_t i) {
  return mq::peerdht::PeerDhtHandle{mq::rpc::RpcHandle::of(net.nodes.at(i)), net.services.at(i).router,
                                    net.services.at(i).local};
}

// Counts the tasks registered with the io_context behind this executor. The number covers the
// whole test network, so it is only useful when compared with an earlier count.
std::size_t live_tasks(const asio::any_io_executor& ex) {
  return asio::use_service<rt::detail::TaskRegistry>(rt::detail::io_context_of(ex)).live();
}

// Whether a UDP port on 127.0.0.1 / 0.0.0.0 is free again (bound without address reuse).
bool udp_port_free(const asio::any_io_executor& ex, const char* host, std::uint16_t port) {
  // The socket closes when the function returns, so asking does not keep the port taken.
  udp::socket s(ex);
  s.open(udp::v4());
  std::error_code ec;
  // With the error code overload a taken port gives false instead of an exception.
  s.bind(udp::endpoint(asio::ip::make_address_v4(host), port), ec);
  return !ec;
}

// A facade on the test network whose LAN responder takes a free port and sees only loopback.
asio::awaitable<dht::Dht> facade_on(TestNet& net) {
  auto made = co_await dht::factory::create_dht(dht_test::options_with(net.bootstrap()));
  EXPECT_TRUE(made.has_value());
  dht::Dht d = *made;
  // The settings have to be changed between creating the facade and the first listen, because the
  // responder comes up during listen. Port 0 avoids clashes with other programs on the machine.
  d.state->lan->config.port = 0;
  // A fixed list makes the result independent of the network interfaces of the machine running the
  // test.
  d.state->lan->config.interfaces = std::make_shared<const lan::InterfaceLister>(
      [] { return std::vector<lan::Ipv4Octets>{{127, 0, 0, 1}}; });
  (void)co_await mq::rpc::handle::wait_bootstrapped(d.state->node);
  co_return d;
}

// Gives 0 when there is no responder, so callers use 0 as "not running". A bound responder has a
// real port, never 0. The lock must not already be held by the caller.
std::uint16_t responder_port(const dht::Dht& d) {
  std::lock_guard lock(d.state->lan->lock);
  return d.state->lan->responder ? d.state->lan->responder->port : 0;
}

template <class F>
void with_network(F body) {
  // The network gets a clock in manual mode, and the waits through `until` are limited by a number
  // of turns, not by elapsed time.
  tidewisp::testing::with_testnet(std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual), std::move(body));
}

TEST(FacadeServer, ServesEachPeersConnectionsToTheLocalService) {
  auto lines = std::make_shared<tw_test::CapturedLines>();
  with_network([&](TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    dht::Dht d = co_await facade_on(net);
    dht::server::ServerOptions no_options;
    auto created = co_await dht::server::create(d, no_options);
    EXPECT_TRUE(created.has_value());
    // The server is dereferenced from here on, so the test cannot go on without it. The failure
    // itself is already recorded by the line above.
    if (!created) co_return;
    // The limit counts from creation: the second server is refused although the first is not
    // listening yet.
    auto again = co_await dht::server::create(d, no_options);
    EXPECT_FALSE(again.has_value());
    if (!again) {
      EXPECT_EQ(again.error().message(), "Only one server per node is supported");
    }

    // Only the first byte of the seed is set, the other 31 are zero. A fixed seed gives the same
    // key on each run, and 61 differs from the clients' 70 and 71.
    const auto key = mq::KeyPair::from_seed(std::array<std::uint8_t, 32>{61});
    auto listened = co_await dht::server::listen(created->server, key);
    EXPECT_TRUE(listened.has_value()) << (listened ? "" : listened.error().message());
    // The refusal must leave the first listen working, since the probe and both clients below
    // depend on it.
    auto twice = co_await dht::server::listen(created->server, key);
    EXPECT_FALSE(twice.has_value());
    if (!twice) {
      EXPECT_EQ(twice.error().message(), "ALREADY_LISTENING: Already listening");
    }

    // A LAN probe for the key is answered with the node's port.
    auto node_port = co_await mq::rpc::handle_state::local_port(d.state->node);
    EXPECT_TRUE(node_port.has_value());
    const auto lan_port = responder_port(d);
    EXPECT_NE(lan_port, 0);
    {
      // Bound to a port of its own so that the answer has somewhere to come back to.
      udp::socket prober(ex, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
      const auto digest = lan::key_digest(key.public_key);
      // The number 77 goes into both the probe and the expected reply, so a reply that did not
      // carry it back would not match.
      auto probe = lan::LanProbe::encode(77, digest);
      co_await prober.async_send_to(asio::buffer(probe), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), lan_port),
                                    asio::use_awaitable);
      std::array<std::uint8_t, 64> buf{};
      udp::endpoint from;
      const std::size_t n = co_await prober.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      // Compares exactly the n bytes received, so a reply that is too long fails as well as one
      // with a wrong field. The port in it is the DHT node's, not the responder's.
      EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n),
                lan::LanReply::encode(77, digest, node_port.value_or(0)));
    }

    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    // No counter is passed here; the service checks for null before counting.
    auto service = rt::spawn(ex, server_test::echo_service(acceptor, nullptr));
    server::ConnectionContext ctx;
    ctx.logger = tw_test::capture_logger(lines);
    ctx.host = jsval::Value("127.0.0.1");
    ctx.port = jsval::Value(static_cast<double>(acceptor.local_endpoint().port()));
    // Only the queue is moved out of `created`. The server in it stays in use and is asked to
    // listen again after the shutdown.
    auto loop = rt::spawn(ex, server::connection::handle_incoming(ctx, std::move(created->incoming)));

    // Two clients, each from its own node with its own key, each through to the echo service.
    std::vector<dht::TunnelStream> clients;
    std::vector<std::string> names;
    // The index keeps the clients apart: node 6, seed 70 and "hello0" for the first, node 7, seed
    // 71 and "hello1" for the second. Streams that got crossed would show up in the echo.
    for (std::size_t i = 0; i < 2; ++i) {
      const auto client_key = mq::KeyPair::from_seed(std::array<std::uint8_t, 32>{static_cast<std::uint8_t>(70 + i)});
      const auto connect_ctx =
          mq::peerdht::ConnectContext::for_node(node_handle(net, 6 + i),
              driftsock::DriftRuntime(ex, driftsock::Settings{}));
      mq::peerdht::ConnectOptions connect_options;
      // The server is named by its public key alone; no address is handed over.
      auto conn = co_await mq::peerdht::connect::connect(connect_ctx, client_key, key.public_key,
                                                         std::move(connect_options));
      EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message());
      if (!conn) co_return;
      // Wraps the client's connection in the same stream type that the server's queue delivers, so
      // both ends are read and written the same way.
      auto stream = dht::path::wrap(dht::EstablishedConnection{.stream = std::move(conn->stream), .drift = conn->control});
      const std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o', static_cast<std::uint8_t>('0' + i)};
      EXPECT_TRUE((co_await dht::write_all(*stream.io, hello)).has_value());
      (void)co_await stream.io->flush();
      std::vector<std::uint8_t> got;
      std::array<std::uint8_t, 64> buf{};
      while (got.size() < hello.size()) {
        auto n = co_await stream.io->read_some(buf);
        if (!n || *n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
      }
      EXPECT_EQ(got, hello);
      // Names and streams are added together, so index i means the same peer in both vectors.
      // Keeping the streams here also holds them open, so no goodbye is due before the loop below.
      names.push_back(dht::z32::encode(client_key.public_key));
      clients.push_back(std::move(stream));
    }

    // Each client ends its stream: one goodbye per peer.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      (void)co_await clients[i].io->shutdown();
      // The client has only ended its sending side at this point, and that alone must bring the
      // goodbye; the rest of the stream is drained afterwards.
      EXPECT_TRUE(co_await server_test::until([&] { return lines->count("Disconnected from " + names[i]) == 1; }));
      std::array<std::uint8_t, 64> buf{};
      for (;;) {  // the service's end comes back through the server
        auto n = co_await clients[i].io->read_some(buf);
        if (!n || *n == 0) break;
      }
    }
    EXPECT_TRUE(co_await server_test::until([&] { return lines->count("Destroying connection piper") == 2; }));
    auto all = lines->all();
    for (const auto& name : names) {
      EXPECT_EQ(lines->count("Incoming connection received from " + name), 1u);
      EXPECT_EQ(lines->count("Disconnected from " + name), 1u);
    }
    // This order is certain because the second client connects only after the first has had its
    // echo back, so the two groups of three lines cannot mix.
    const std::vector<std::string> order = {"Incoming connection received from " + names[0],
                                                 "Handling TCP connection", "TCP connection piped",
                                                 "Incoming connection received from " + names[1],
                                                 "Handling TCP connection", "TCP connection piped"};
    std::vector<std::string> loop_lines;
    for (const auto& l : all) {
      // Keeps the three kinds of line listed above. "Destroying connection piper" stays out
      // because it differs from "connection piped" in its last letter, and the goodbyes match none
      // of the patterns.
      if (l.find("Incoming connection") != std::string::npos || l.find("Handling") != std::string::npos ||
          l.find("connection piped") != std::string::npos)
        loop_lines.push_back(l);
    }
    // The sizes must agree before the loop below uses one index for both vectors.
    CO_ASSERT_EQ(loop_lines.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      std::string_view l = loop_lines[i];
      while (!l.empty() && l.back() == '\n') l.remove_suffix(1);
      EXPECT_TRUE(l.ends_with(order[i])) << l;
    }

    // The DHT goes: the server closes with it, so the incoming queue ends and so does the loop.
    auto destroyed = co_await dht::destroy(d);
    EXPECT_TRUE(destroyed.has_value()) << (destroyed ? "" : destroyed.error().message());
    // Nothing else ends the loop here: the test holds no sender, so the queue can only end from
    // the server's side.
    EXPECT_TRUE(co_await server_test::until([&] { return loop.is_finished(); }));
    // Destroying again must report success, not an error about the node being gone.
    auto second = co_await dht::destroy(d);
    EXPECT_TRUE(second.has_value());
    auto late = co_await dht::server::listen(created->server, key);
    EXPECT_FALSE(late.has_value());
    if (!late) {
      // After a destroy the node's error is reported, not the "Server closed" that a server closed
      // on its own gives.
      EXPECT_EQ(late.error().message(), "NODE_DESTROYED: Node destroyed");
    }
    EXPECT_EQ(responder_port(d), 0);

    // The client streams are released while the test network is still running, and the service is
    // stopped before the acceptor goes out of scope.
    clients.clear();
    acceptor.close();
    (void)co_await service.abort_and_wait();
  });
}

TEST(DhtShutdown, StopsEverythingOnceAndLeavesNoTaskOrSocketBehind) {
  // Collects debug events of these two targets, so the checks at the end can tell that the
  // responder never failed to start.
  tw_test::EventLog events("pondrake_dht_meshquill=debug,pondrake_lan=debug");
  with_network([&](TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Taken before the facade exists. The test network has tasks of its own, so the goal at the
    // end is this number and not zero.
    const std::size_t before = live_tasks(ex);
    // Both ports are kept outside the inner block, because they are tried again after the facade
    // and server handles are gone.
    std::uint16_t node_port = 0;
    std::uint16_t lan_port = 0;
    {
      dht::Dht d = co_await facade_on(net);
      dht::server::ServerOptions no_options;
      auto created = co_await dht::server::create(d, no_options);
      EXPECT_TRUE(created.has_value());
      if (!created) co_return;
      const auto key = mq::KeyPair::from_seed(std::array<std::uint8_t, 32>{62});
      auto listened = co_await dht::server::listen(created->server, key);
      EXPECT_TRUE(listened.has_value());
      node_port = (co_await mq::rpc::handle_state::local_port(d.state->node)).value_or(0);
      // Must be read before the destroy, since afterwards there is no responder and the helper
      // would return 0.
      lan_port = responder_port(d);
      EXPECT_NE(node_port, 0);
      EXPECT_NE(lan_port, 0);
      // Without this the final comparison would prove nothing: the count has to rise before its
      // return to the old value means anything.
      EXPECT_GT(live_tasks(ex), before);
      std::shared_ptr<mq::peerdht::reuse::HeldSockets> held;
      {
        std::lock_guard lock(d.state->connect_lock);
        // No client connects in this test, so the context is put in place by hand. That gives the
        // destroy a set of held sockets to give up.
        d.state->connect_context = mq::peerdht::ConnectContext::for_node(d.state->peer,
            driftsock::DriftRuntime(ex, driftsock::Settings{}));
        // A second owner of the sockets' record, so that it can still be inspected after the
        // destroy.
        held = d.state->connect_context->held;
      }
      EXPECT_TRUE(held);
      if (!held) co_return;

      auto first = co_await dht::destroy(d);
      EXPECT_TRUE(first.has_value()) << (first ? "" : first.error().message());
      auto second = co_await dht::destroy(d);
      EXPECT_TRUE(second.has_value());
      {
        std::lock_guard lock(d.state->lan->lock);
        // The flag and the empty responder are checked together: an empty responder alone would
        // look the same as one that had not started yet.
        EXPECT_TRUE(d.state->lan->stopped);
        EXPECT_FALSE(d.state->lan->responder.has_value());
      }
      {
        std::lock_guard lock(d.state->node_task_lock);
        EXPECT_FALSE(d.state->node_task.has_value());
      }
      // The sockets held for reuse are given up and no connect holds another.
      EXPECT_TRUE(held->with_contents([](auto& c) { return c.closed && c.slots.empty(); }));
      // The queue has ended.
      auto next = co_await dht::incoming::next(created->incoming);
      // An empty result means the queue has ended; a queue that was still open would keep this
      // call waiting.
      EXPECT_FALSE(next.has_value());
      // Closing again after the destroy is harmless.
      co_await dht::server::close(created->server);
    }
    // Tasks finish some turns after the handles are dropped, so the count is polled instead of
    // read once.
    EXPECT_TRUE(co_await server_test::until([&] { return live_tasks(ex) == before; })) << live_tasks(ex) << " vs " << before;
    // Each port is bound again without address reuse, which fails as long as a socket left behind
    // still holds it.
    EXPECT_TRUE(udp_port_free(ex, "127.0.0.1", node_port));
    EXPECT_TRUE(udp_port_free(ex, "0.0.0.0", lan_port));
    // Had the responder failed to start, its port would be free for the wrong reason.
    EXPECT_EQ(events.count("lan: responder did not start"), 0u);
    EXPECT_EQ(events.count("lan: no local port"), 0u);
  });
}

TEST(DhtShutdown, ListenWithLanDiscoveryOffStartsNoResponderAndCloseHasNoLanWork) {
  with_network([&](TestNet& net) -> asio::awaitable<void> {
    dht::Dht d = co_await facade_on(net);
    // Has to come before the listen call below, which is where the responder would start.
    d.state->lan->config.enabled = false;
    dht::server::ServerOptions no_options;
    auto created = co_await dht::server::create(d, no_options);
    EXPECT_TRUE(created.has_value());
    if (!created) co_return;
    const auto key = mq::KeyPair::from_seed(std::array<std::uint8_t, 32>{63});
    EXPECT_TRUE((co_await dht::server::listen(created->server, key)).has_value());
    // Listening itself succeeded, so 0 here means discovery was skipped and not that the listen
    // failed.
    EXPECT_EQ(responder_port(d), 0);
    co_await dht::server::close(created->server);
    // The second close finds everything already stopped and must simply return.
    co_await dht::server::close(created->server);
    auto after_close = co_await dht::server::listen(created->server, key);
    EXPECT_FALSE(after_close.has_value());
    if (!after_close) {
      // The DHT is still alive here, so the error speaks of the server and not of a destroyed
      // node.
      EXPECT_EQ(after_close.error().message(), "Server closed");
    }
    auto next = co_await dht::incoming::next(created->incoming);
    EXPECT_FALSE(next.has_value());
    // The destroy meets a server that is already closed and must still succeed.
    EXPECT_TRUE((co_await dht::destroy(d)).has_value());
  });
}

TEST(FacadeServer, ListenSucceedsWhenTheResponderCannotBind) {
  tw_test::EventLog events("pondrake_dht_meshquill=debug");
  with_network([&](TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    dht::Dht d = co_await facade_on(net);
    // The discovery port is held by a socket without address reuse.
    udp::socket holder(ex, udp::endpoint(asio::ip::address_v4::any(), 0));
    // The system picked the holder's port, so the responder is sent to one that is certainly
    // taken. The holder lives until the end of the body and keeps it taken through listen and
    // destroy.
    d.state->lan->config.port = holder.local_endpoint().port();
    dht::server::ServerOptions no_options;
    auto created = co_await dht::server::create(d, no_options);
    EXPECT_TRUE(created.has_value());
    if (!created) co_return;
    const auto key = mq::KeyPair::from_seed(std::array<std::uint8_t, 32>{64});
    auto listened = co_await dht::server::listen(created->server, key);
    // LAN discovery is an extra: its failure must not fail the listen.
    EXPECT_TRUE(listened.has_value());
    EXPECT_EQ(responder_port(d), 0);
    // Exactly one such event shows that the responder was tried and failed, which the port of 0
    // alone could not tell apart from discovery being off.
    EXPECT_EQ(events.lines_with("lan: responder did not start: ").size(), 1u);
    // The destroy must also cope with a responder that never came up.
    EXPECT_TRUE((co_await dht::destroy(d)).has_value());
  });
}

}  // namespace
