// Both tunnel roles brought up through the facade in one process on a loopback DHT test network
// (LAN discovery off): a TCP service and a UDP service reached through the client's local
// listeners, and the client's failures.

#include <gtest/gtest.h>

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "cli/facade.hpp"
#include "client/tunnel_client.hpp"
#include "dht/destroy.hpp"
#include "dht/z32.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "server/start.hpp"
#include "server/tunnel_server.hpp"
#include "support/testnet.hpp"
#include "support/testnet_run.hpp"
#include "unit/server-start/server_util.hpp"
#include "unit/server/server_util.hpp"
#include "unit/client/tunnel_roles.hpp"

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using jsval::Value;
using tidewisp::testing::TestNet;
using asio::experimental::as_tuple;

// The tests push real bytes through a full tunnel and compare what returns. Those that carry data
// need a running service first, then a started server role, whose description gives the connection
// string for the client role; after the client's start its status names the local port to connect
// to. Data goes from the test's socket through client and server to an echo and back the same way.
// Log lines collected per role show what the sockets can't. Teardown runs backwards: client,
// server, then the echo tasks.
asio::awaitable<void> tcp_echo(tcp::acceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The socket is passed as a parameter, which moves it into the coroutine's own frame. A lambda
    // capture would live in the closure, and that is gone at the end of the loop pass while the
    // detached coroutine still runs.
    auto echo = [](tcp::socket s) -> asio::awaitable<void> {
      std::array<char, 8192> buf{};
      for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
        // The peer's half-close arrives here as an end-of-file error, after all its bytes were
        // read and echoed. Leaving the loop leads to the shutdown below, which passes the end on
        // to the reader.
        if (rec) break;
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), as_tuple(asio::use_awaitable));
        if (wec) break;
      }
      std::error_code ignored;
      s.shutdown(tcp::socket::shutdown_send, ignored);
    };
    rt::spawn(ex, echo(std::move(socket))).detach();
  }
}

// One buffer is enough because each datagram is answered before the next is received. It holds
// 4096 bytes, more than the 1500 of the largest datagram sent here; a longer one would be cut. A
// receive error, such as a closed socket, ends the task.
asio::awaitable<void> udp_echo(udp::socket& socket) {
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::error_code sec;
    // With n at 0 this still sends a datagram, which the empty-datagram test depends on. A failed
    // send is dropped, as UDP may lose it anyway.
    socket.send_to(asio::buffer(buf.data(), n), from, 0, sec);
  }
}

// The i / 251 term keeps the bytes from repeating every 256: offset 0 holds 0, while offset 256
// gives 1792 + 1 = 1793, which is 1 after the cast. A block that is lost, doubled or moved by 256
// therefore shows up in a comparison.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return out;
}

// Connects to the client's local TCP listener, writes `sent`, ends the sending side (the answer
// still comes back after the half-close) and reads until the far side ends; nothing when the
// answer does not end within two minutes of test time. A local connection that ends before its
// tunnel is up is dropped with what it sent, so a short exchange sends its first `head` bytes
// alone and the rest and the end once their echo is back; with `head` 0 everything goes at once.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> exchange(std::uint16_t local_port,
                                                                   const std::vector<std::uint8_t>& sent,
                                                                   std::size_t head = 1024) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket user(ex);
  co_await user.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), local_port), asio::use_awaitable);
  // A payload shorter than head goes out whole in the first write: 10 bytes with head 1024 make
  // head 10, and the later offset sent.data() + head stays inside the vector.
  head = std::min(head, sent.size());
  std::vector<std::uint8_t> got;
  // Both calls append to the same got, so enough counts from the start of the answer, not from
  // this call. With 0 it returns without reading; with SIZE_MAX it reads until the stream ends or
  // fails.
  auto read_until = [&](std::size_t enough) -> asio::awaitable<void> {
    std::array<std::uint8_t, 8192> buf{};
    while (got.size() < enough) {
      auto [ec, n] = co_await user.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
      if (ec) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    }
  };
  // Runs beside the reading rather than before it: the echo sends while it still receives, so a
  // large payload written with nobody reading could fill the buffers both ways and stall.
  auto writer = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(user, asio::buffer(sent.data() + head, sent.size() - head), asio::use_awaitable);
    user.shutdown(tcp::socket::shutdown_send);
  };
  co_await asio::async_write(user, asio::buffer(sent.data(), head), asio::use_awaitable);
  bool done = co_await rt::timeout(std::chrono::seconds(120), read_until(head));
  std::optional<rt::TaskHandle<void>> w;
  if (done) {
    // The writer refers to user, sent and head in this frame, so it is aborted and awaited before
    // the socket closes and the frame ends, also when the reading timed out.
    w.emplace(rt::spawn(ex, writer()));
    done = co_await rt::timeout(std::chrono::seconds(120), read_until(SIZE_MAX));
    (void)co_await w->abort_and_wait();
  }
  user.close();
  // A timeout gives nullopt; a stream that ended early gives the bytes so far, and the caller's
  // comparison finds the gap.
  if (!done) co_return std::nullopt;
  co_return got;
}

// Sends one datagram from a fresh socket to the client's local UDP listener and waits for the
// answer.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> datagram_round_trip(std::uint16_t local_port,
                                                                              const std::vector<std::uint8_t>& sent) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick an unused source port. An answer that comes before the receive
  // starts waits in the socket.
  udp::socket s(ex, udp::endpoint(udp::v4(), 0));
  s.send_to(asio::buffer(sent), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), local_port));
  std::array<std::uint8_t, 4096> buf{};
  udp::endpoint from;
  auto receive = s.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
  auto n = co_await rt::timeout(std::chrono::seconds(60), std::move(receive));
  if (!n) co_return std::nullopt;
  co_return std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n));
}

std::shared_ptr<const dht::DhtOptions> network_options(const TestNet& net) {
  auto options = std::make_shared<dht::DhtOptions>();
  // Both roles must get the same bootstrap, as that is how they find each other with LAN discovery
  // off.
  options->bootstrap = net.bootstrap();
  options->lan_discovery = false;
  return options;
}

// Members are destroyed from last to first, so the facade goes while the lines it logs to and the
// fatal receiver still exist.
struct Role {
  server_test::Lines lines;
  rt::UnboundedReceiver<std::string> fatal_rx;
  cli::TunnelFacade facade;
};

std::unique_ptr<Role> make_role(const TestNet& net, cli::TunnelOptions options) {
  auto role = std::make_unique<Role>();
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  // The receiver moves into the role because dropping it here would lose fatal messages that a
  // test reads after the start.
  role->fatal_rx = std::move(rx);
  cli::Logger logger = role->lines.logger();
  auto built = cli::connection_string::build(network_options(net), std::move(options), logger, tx,
                                             rt::secure_random());
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message());
  role->facade = std::move(*built);
  return role;
}

// Looks for part of a line, since a logged line can carry a level in front and a key or port
// behind.
bool has_line(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

using tunnel_test::stop_role;

template <class F>
void with_network(F body) {
  // The automatic clock: the tunnel's transport paces and retransmits on timers, which a clock
  // that never moves would hold back for good.
  tidewisp::testing::with_testnet(std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto), std::move(body));
}

// Without udp the option stays unset and the server is described as tcp; Value(true) gives udp and
// Value("both") gives tcp+udp. The server is public unless the caller sets secure afterwards.
cli::TunnelOptions server_options(std::uint16_t port, std::optional<Value> udp = std::nullopt) {
  cli::TunnelOptions o;
  o.server = 1;
  o.secure = false;
  o.host = Value("127.0.0.1");
  o.port = Value(static_cast<double>(port));
  o.udp = std::move(udp);
  return o;
}

// Port 0 asks the system for a free port, so the tests read the real one from status.listeners. No
// protocol is set here, which leaves that choice to the server's record.
cli::TunnelOptions client_options(std::string key, std::uint16_t port = 0) {
  cli::TunnelOptions o;
  o.key = Value(std::move(key));
  o.secure = false;
  o.port = Value(static_cast<double>(port));
  return o;
}

TEST(Tunnel, TcpServiceCarries100KiBEachWayWithHalfClose) {
  with_network([&](TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor service(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    auto echo = rt::spawn(ex, tcp_echo(service));

    auto server = make_role(net, server_options(service.local_endpoint().port()));
    auto served = co_await cli::facade::start(server->facade);
    EXPECT_TRUE(served.has_value()) << (served ? "" : served.error().message());
    // ASSERT macros use a plain return, which a coroutine can't contain; hence a check with EXPECT
    // followed by co_return.
    if (!served) co_return;
    EXPECT_TRUE(co_await server->lines.until("Server listening on key: " +
                                             cli::facade::describe(server->facade).key));
    const auto info = cli::facade::describe(server->facade);
    EXPECT_EQ(info.role, "server");
    EXPECT_EQ(info.public_key, info.key);

    auto client = make_role(net, client_options(info.connection_string));
    auto connected = co_await cli::facade::start(client->facade);
    EXPECT_TRUE(connected.has_value()) << (connected ? "" : connected.error().message());
    if (!connected) co_return;
    const auto cinfo = cli::facade::describe(client->facade);
    EXPECT_EQ(cinfo.status, "listening");
    EXPECT_EQ(cinfo.protocol, "tcp");
    EXPECT_EQ(cinfo.public_key, info.public_key);
    // std::get throws if the facade does not hold a client. The reference points into the facade,
    // so it must not be used after the role goes.
    const auto& c = std::get<std::shared_ptr<client::TunnelClient>>(client->facade.state);
    EXPECT_EQ(c->status.listeners.size(), 1u);
    if (c->status.listeners.size() != 1) co_return;
    const std::uint16_t local_port = c->status.listeners[0].bound.port;
    EXPECT_NE(local_port, 0);
    EXPECT_TRUE(has_line(client->lines.all(), "Proxy listening on 127.0.0.1:" + std::to_string(local_port)));

    const auto sent = pattern(100 * 1024);
    const auto got = co_await exchange(local_port, sent, 0);  // 100 KiB at once, before the tunnel is up
    EXPECT_TRUE(got.has_value());
    if (!got) {
      for (const auto& l : client->lines.all()) ADD_FAILURE() << "client: " << l;
      for (const auto& l : server->lines.all()) ADD_FAILURE() << "server: " << l;
    }
    // The size is compared first for a short message; the content goes through EXPECT_TRUE so that
    // a mismatch does not print 100 KiB.
    EXPECT_EQ(got.value_or(std::vector<std::uint8_t>{}).size(), sent.size());
    EXPECT_TRUE(got == sent);
    // The line ends with the client's key, so it is looked for anywhere in the lines.
    EXPECT_TRUE(co_await server_test::until([&] { return has_line(server->lines.all(), "Disconnected from "); }));
    const auto slines = server->lines.all();
    EXPECT_TRUE(has_line(slines, "Incoming connection received from"));
    EXPECT_TRUE(has_line(slines, "Connected"));

    co_await stop_role(client->facade);
    co_await stop_role(server->facade);
    // The echo task is ended before its socket goes with this frame: an abort still queued
    // would reach a destroyed socket.
    (void)co_await echo.abort_and_wait();
    service.close();
  });
}

TEST(Tunnel, UdpServiceTwoSourcesTwoSessionsAndAnEmptyDatagram) {
  with_network([&](TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    udp::socket service(ex, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    auto echo = rt::spawn(ex, udp_echo(service));
    auto server = make_role(net, server_options(service.local_endpoint().port(), Value(true)));
    auto served = co_await cli::facade::start(server->facade);
    EXPECT_TRUE(served.has_value()) << (served ? "" : served.error().message());
    if (!served) co_return;
    const auto info = cli::facade::describe(server->facade);
    EXPECT_EQ(info.protocol, "udp");
    auto client = make_role(net, client_options(info.connection_string));
    auto connected = co_await cli::facade::start(client->facade);
    EXPECT_TRUE(connected.has_value());
    if (!connected) co_return;
    // The client was given no udp option, so this answer comes from the record the server
    // published.
    EXPECT_EQ(cli::facade::describe(client->facade).protocol, "udp");
    const auto& c = std::get<std::shared_ptr<client::TunnelClient>>(client->facade.state);
    const udp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), c->status.listeners.at(0).bound.port);
    EXPECT_TRUE(has_line(client->lines.all(), "for UDP"));

    // Two sockets on one address differ only in their port, and that is what makes them two
    // sources to the client.
    udp::socket a(ex, udp::endpoint(udp::v4(), 0)), b(ex, udp::endpoint(udp::v4(), 0));
    std::array<std::uint8_t, 4096> buf{};
    const std::vector<std::uint8_t> hello{'h', 'i'};
    a.send_to(asio::buffer(hello), local);
    udp::endpoint from;
    auto n = co_await a.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<long>(n)), hello);
    a.send_to(asio::buffer(buf.data(), 0), local);  // a datagram of 0 bytes crosses too
    n = co_await a.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    EXPECT_EQ(n, 0u);
    const std::vector<std::uint8_t> big(1500, 0x5a);  // whole, past the old 2048-byte cut too
    b.send_to(asio::buffer(big), local);
    n = co_await b.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    EXPECT_EQ(n, big.size());
    const auto clines = client->lines.all();
    std::size_t sessions = 0;
    for (const auto& l : clines) {
      // The colon before the size keeps sizes that merely end in 2 from matching. Only the
      // datagram with hi has 2 bytes, so one such line is expected, though a sends twice.
      if (l.find("UDP message from 127.0.0.1:") != std::string::npos && l.find(": 2 bytes") != std::string::npos) ++sessions;
    }
    EXPECT_EQ(sessions, 1u);
    EXPECT_TRUE(has_line(clines, "UDP message from 127.0.0.1:" + std::to_string(a.local_endpoint().port()) + ": 0 bytes"));
    EXPECT_TRUE(has_line(clines, "UDP message from 127.0.0.1:" + std::to_string(b.local_endpoint().port()) + ": 1500 bytes"));
    EXPECT_TRUE(has_line(server->lines.all(), "Incoming connection received from"));

    co_await stop_role(client->facade);
    co_await stop_role(server->facade);
    // The echo task is ended before its socket goes with this frame: an abort still queued
    // would reach a destroyed socket.
    (void)co_await echo.abort_and_wait();
    service.close();
  });
}

// A TCP and a UDP service on one port: what a server started with --tcp --udp forwards to.
struct BothServices {
  tcp::acceptor stream;
  udp::socket datagram;
};

// The system picks the TCP port, and another program may hold the same number for UDP. Then both
// sockets of this pass are closed and a new port is tried, 20 times at most; after that the result
// is empty.
std::optional<BothServices> both_services(const asio::any_io_executor& ex) {
  const auto lo = asio::ip::make_address_v4("127.0.0.1");
  for (int attempt = 0; attempt < 20; ++attempt) {
    tcp::acceptor acceptor(ex, tcp::endpoint(lo, 0));
    udp::socket socket(ex);
    socket.open(udp::v4());
    std::error_code ec;
    socket.bind(udp::endpoint(lo, acceptor.local_endpoint().port()), ec);
    if (!ec) return BothServices{std::move(acceptor), std::move(socket)};
  }
  return std::nullopt;
}

TEST(Tunnel, TcpAndUdpOnOneTaggedKey) {
  with_network([&](TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto services = both_services(ex);
    EXPECT_TRUE(services.has_value());
    if (!services) co_return;
    // The echo tasks hold references into services, so it must stay in place until both have been
    // awaited at the end.
    auto tcp_task = rt::spawn(ex, tcp_echo(services->stream));
    auto udp_task = rt::spawn(ex, udp_echo(services->datagram));

    auto server = make_role(net, server_options(services->stream.local_endpoint().port(), Value("both")));
    auto served = co_await cli::facade::start(server->facade);
    EXPECT_TRUE(served.has_value()) << (served ? "" : served.error().message());
    if (!served) co_return;
    const auto info = cli::facade::describe(server->facade);
    EXPECT_EQ(info.protocol, "tcp+udp");
    EXPECT_TRUE(has_line(server->lines.all(), "[WARN] " + std::string(server::start::TCP_UDP_WARNING)));

    // No protocol option on the client: the tagged record decides, without a warning.
    auto client = make_role(net, client_options(info.connection_string));
    auto connected = co_await cli::facade::start(client->facade);
    EXPECT_TRUE(connected.has_value()) << (connected ? "" : connected.error().message());
    if (!connected) co_return;
    EXPECT_EQ(cli::facade::describe(client->facade).protocol, "tcp+udp");
    const auto& c = std::get<std::shared_ptr<client::TunnelClient>>(client->facade.state);
    EXPECT_FALSE(c->status.warning.has_value());
    EXPECT_EQ(c->status.listeners.size(), 2u);
    if (c->status.listeners.size() != 2) co_return;
    // Port 0 was asked for: both listeners sit on the one port the line names.
    const std::uint16_t local_port = c->status.listeners[0].bound.port;
    EXPECT_EQ(c->status.listeners[1].bound.port, local_port);
    const auto clines = client->lines.all();
    EXPECT_TRUE(has_line(clines, "Proxy listening on 127.0.0.1:" + std::to_string(local_port) + " for TCP and UDP"));
    // This is the general notice for the combined mode. The field status.warning is separate: it
    // is for a local flag that disagrees with the record, and none was given.
    EXPECT_TRUE(has_line(clines, "[WARN] " + std::string(server::start::TCP_UDP_WARNING)));

    const auto sent = pattern(20 * 1024);
    // With the default head, 1024 bytes go first and the other 19456 follow once those are echoed.
    const auto got = co_await exchange(local_port, sent);
    EXPECT_TRUE(got == sent);
    const std::vector<std::uint8_t> ping{'p', 'i', 'n', 'g'};
    const auto answer = co_await datagram_round_trip(local_port, ping);
    EXPECT_TRUE(answer == ping);
    EXPECT_TRUE(co_await server_test::until([&] {
      const auto lines = server->lines.all();
      return has_line(lines, "Tagged TCP connection") && has_line(lines, "Tagged UDP connection");
    }));

    co_await stop_role(client->facade);
    co_await stop_role(server->facade);
    (void)co_await tcp_task.abort_and_wait();
    (void)co_await udp_task.abort_and_wait();
  });
}

// A private server carries data for a client holding its secret. A client that knows only the
// server's public key (no secret, so a random identity) is turned away by the server's firewall;
// a wrong secret names another key, which nobody serves.
TEST(Tunnel, PrivateServerAdmitsOnlyTheSecretsHolder) {
  with_network([&](TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor service(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    auto accepted = std::make_shared<std::atomic<int>>(0);
    auto echo = rt::spawn(ex, server_test::echo_service(service, accepted));

    auto options = server_options(service.local_endpoint().port());
    options.secure = true;
    options.key = Value("a shared secret");
    auto server = make_role(net, std::move(options));
    auto served = co_await cli::facade::start(server->facade);
    EXPECT_TRUE(served.has_value()) << (served ? "" : served.error().message());
    if (!served) co_return;
    const auto info = cli::facade::describe(server->facade);
    EXPECT_TRUE(info.is_private);
    EXPECT_EQ(info.connection_string, "tw://s000a shared secret");

    auto client = make_role(net, client_options(info.connection_string));
    auto connected = co_await cli::facade::start(client->facade);
    EXPECT_TRUE(connected.has_value()) << (connected ? "" : connected.error().message());
    if (!connected) co_return;
    // client_options sets secure to false, so the private mode comes from the s in the connection
    // string alone.
    EXPECT_TRUE(cli::facade::describe(client->facade).is_private);
    const auto& c = std::get<std::shared_ptr<client::TunnelClient>>(client->facade.state);
    const auto sent = pattern(16 * 1024);
    const auto got = co_await exchange(c->status.listeners.at(0).bound.port, sent);
    EXPECT_TRUE(got == sent);
    if (got != sent) {
      for (const auto& l : client->lines.all()) ADD_FAILURE() << "client: " << l;
      for (const auto& l : server->lines.all()) ADD_FAILURE() << "server: " << l;
    }
    // One local connection made one connection to the service. This is the baseline for the same
    // check after the outsiders.
    EXPECT_EQ(accepted->load(), 1);
    co_await stop_role(client->facade);

    struct Outsider {
      std::string key;
      std::string failure;
    };
    const Outsider outsiders[] = {
        {"tw://0000" + info.public_key, "PEER_CONNECTION_FAILED: Could not connect to peer"},
        {"tw://s000another secret", "PEER_NOT_FOUND: Peer not found"},
    };
    for (const auto& o : outsiders) {
      SCOPED_TRACE(o.key);
      auto outsider = make_role(net, client_options(o.key));
      auto started = co_await cli::facade::start(outsider->facade);
      // The start succeeds for an outsider too, because it only needs the local listener; the
      // refusal belongs to a single local connection and shows up in the log once one is made.
      EXPECT_TRUE(started.has_value());
      // Goes on with the next outsider instead of leaving the test, so the server is still stopped
      // below.
      if (!started) continue;
      const auto& oc = std::get<std::shared_ptr<client::TunnelClient>>(outsider->facade.state);
      tcp::socket user(ex);
      // No bytes are sent; the bare connection is enough to make the client reach for the peer.
      co_await user.async_connect(
          tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), oc->status.listeners.at(0).bound.port), asio::use_awaitable);
      EXPECT_TRUE(co_await outsider->lines.until("Destroying connection piper due to error: " + o.failure));
      co_await stop_role(outsider->facade);
    }
    // Neither outsider reached the service.
    EXPECT_EQ(accepted->load(), 1);

    co_await stop_role(server->facade);
    (void)co_await echo.abort_and_wait();
  });
}

TEST(Tunnel, UnknownKeyAndTakenPort) {
  with_network([&](TestNet& net) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A fixed seed gives a valid key that no role in this test network serves, so the lookup is
    // well formed but finds nothing.
    const std::string nobody =
        dht::z32::encode(meshquill_dht::KeyPair::from_seed(std::array<std::uint8_t, 32>{42}).public_key);
    auto client = make_role(net, client_options("tw://0000" + nobody));
    auto connected = co_await cli::facade::start(client->facade);
    EXPECT_TRUE(connected.has_value());
    if (!connected) co_return;
    const auto lines = client->lines.all();
    EXPECT_TRUE(has_line(lines, "DHT get: no record found"));
    // The start goes on with empty data, and says so.
    const auto no_data = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.ends_with("No DHT data retrieved"); });
    EXPECT_NE(no_data, lines.end());
    // The two messages must be neighbours. The end checks come first in the && chain because
    // neither stepping past nor dereferencing end() is allowed.
    EXPECT_TRUE(no_data != lines.end() && std::next(no_data) != lines.end() &&
                std::next(no_data)->ends_with("[DEBUG] Retrieved DHT data: {}"))
        << (no_data != lines.end() && std::next(no_data) != lines.end() ? *std::next(no_data) : "");
    const auto& c = std::get<std::shared_ptr<client::TunnelClient>>(client->facade.state);
    tcp::socket user(ex);
    co_await user.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), c->status.listeners.at(0).bound.port),
                                asio::use_awaitable);
    EXPECT_TRUE(co_await client->lines.until("Destroying connection piper due to error: PEER_NOT_FOUND: Peer not found"));
    co_await stop_role(client->facade);

    // The default port taken by another program: a fatal message, and the start still succeeds.
    tcp::acceptor holder(ex);
    // Opened and bound in steps because the one-step constructor used elsewhere throws when the
    // port is taken.
    holder.open(tcp::v4());
    std::error_code ec;
    holder.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 8989), ec);
    // Another program on this machine has the port: it may let it go at any moment, so the case
    // is only sure while this test holds it.
    if (ec) co_return;
    holder.listen();
    auto second = make_role(net, client_options("tw://0000" + nobody, 8989));
    auto again = co_await cli::facade::start(second->facade);
    EXPECT_TRUE(again.has_value());
    // try_recv does not wait, so the message has to be queued by the time start returns.
    auto fatal = second->fatal_rx.try_recv();
    EXPECT_TRUE(fatal.has_value());
    EXPECT_EQ(fatal.value_or(""), "listen EADDRINUSE: address already in use 127.0.0.1:8989");
    // In the working case the status is listening; a client without its listener stays at waiting.
    EXPECT_EQ(cli::facade::describe(second->facade).status, "waiting");
    co_await stop_role(second->facade);
  });
}

}  // namespace
