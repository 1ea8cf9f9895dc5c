// Whole tunnel servers on the loopback test network: a private server reached only by a client
// that holds its secret, the record of running servers read by the key lookup, and a seed text
// that gives no key.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "cli/facade.hpp"
#include "dht/destroy.hpp"
#include "dht/duplex.hpp"
#include "dht/key_error.hpp"
#include "dht/path.hpp"
#include "meshquill-dht/peerdht/connect.hpp"
#include "rt/runtime.hpp"
#include "server/ping.hpp"
#include "server/start.hpp"
#include "server/tunnel_server.hpp"
#include "support/event_log.hpp"
#include "unit/server-start/server_util.hpp"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using jsval::Value;
using server_test::Lines;
namespace mq = meshquill_dht;

// Starts tunnel servers the way the command line does and checks them from outside, through their
// status lines, their DHT record and real connections. facade_for turns options into keys,
// TunnelServer::create makes the DHT, and start takes the keys with a target. Listening completes
// after start has returned, so the tests await the listening line before they connect or look up.
// Clients get a DHT node of their own on the same loopback network. Teardown destroys the DHT
// nodes first, then drops the running server, then stops the network.
cli::TunnelFacade facade_for(std::optional<Value> key, bool secure, bool is_server, std::optional<Value> udp = std::nullopt) {
  cli::TunnelOptions o;
  o.key = std::move(key);
  o.host = Value("127.0.0.1");
  o.udp = std::move(udp);
  o.server = is_server ? 1 : 0;
  o.secure = secure;
  // The receiver ends with this function, so nothing sent on `tx` is read by a test.
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  // The result is dereferenced unchecked, so the key passed in must be one that build accepts.
  return *cli::connection_string::build(std::make_shared<dht::DhtOptions>(), std::move(o), cli::Logger{}, tx,
                                        rt::secure_random());
}

// The udp value here is separate from the one given to facade_for. A test that wants "both" on
// each side has to pass it twice.
server::TargetOptions target_at(std::uint16_t port, std::optional<Value> udp = std::nullopt) {
  return server::TargetOptions{Value("127.0.0.1"), Value(port), std::move(udp)};
}

// The client's key pair and the server key it connects to, as a private client derives them.
mq::KeyPair private_client_key(const client::ClientKeys& keys) {
  // The decoded lookup key serves as a seed, not as a public key. Both results are used unchecked,
  // so the keys must come from a facade built for a private client.
  return mq::KeyPair::from_seed(*dht::decode_key(keys.lookup_key));
}

TEST(TunnelServerStart, ASeedTextThatGivesNoKeyFailsBeforeAnythingIsCreated) {
  // None of these gives 32 bytes: 63 digits make 31, 66 make 33, and 62 digits followed by zz stop
  // after 31.
  for (const std::string seed : {std::string(63, 'a'), std::string(66, 'a'), std::string(62, 'a') + "zz"}) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1}};
    runtime.block_on([&]() -> asio::awaitable<void> {
      // Built without create, so it has no DHT made for it. The seed check in start must therefore
      // come before any use of the DHT.
      server::TunnelServer role;
      Lines lines;
      role.logger = lines.logger();
      server::ServerKeys keys;
      keys.seed_hex = seed;
      auto started = co_await role.start(keys, target_at(1));
      EXPECT_FALSE(started.has_value());
      if (!started) {
        EXPECT_EQ(started.error().message(), "seed must be 'crypto_sign_SEEDBYTES' bytes");
      }
      EXPECT_FALSE(role.running.has_value());
      // The failure is returned to the caller and not logged, so the opening line is the only one.
      EXPECT_EQ(lines.all(), std::vector<std::string>{"[INFO] Starting server"});
    }());
  }
}

TEST(TunnelServerStart, PrivateServerIsReachedOnlyWithItsSecretAndItsRecordIsLookedUp) {
  // Collects the debug events of the server handshake. It has to exist before the server runs,
  // because the end of the test looks in it for the reason of the refusal.
  tw_test::EventLog events("meshquill_dht::server::handshake=debug");
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    const tidewisp::testing::TestNetOptions net_options{.nodes = 6, .host = "127.0.0.1"};
    auto net = co_await tidewisp::testing::start_testnet(net_options);
    const auto ex = co_await asio::this_coro::executor;
    auto options = server_test::options_with(net.bootstrap());

    // The local service.
    tcp::acceptor service(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    // Port 0 lets the system choose a free port. The number is read back here because the server's
    // target and the expected record both need it.
    const std::uint16_t service_port = service.local_endpoint().port();

    // A private server with a secret of its own.
    cli::TunnelFacade server_facade = facade_for(std::nullopt, true, true);
    // A reference into the facade, which therefore has to outlive each use of `keys`. std::get
    // throws if the facade was built for a client.
    const auto& keys = std::get<server::ServerKeys>(server_facade.keys);
    auto [fatal_tx, fatal_rx] = rt::unbounded_channel<std::string>();
    Lines lines;
    auto made = co_await server::TunnelServer::create(options, lines.logger(), fatal_tx);
    EXPECT_TRUE(made.has_value());
    if (!made) co_return;
    std::shared_ptr<server::TunnelServer> role = *made;
    auto started = co_await role->start(keys, target_at(service_port));
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    // In private mode the log shows the key masked, so the expected line is built with the same
    // mask.
    const std::string printed = server::start::mask_secret(keys.shown_key);
    const std::string listening_line = "Server listening on key: " + printed;
    // start returns while the listen is still pending. Without this wait the status check below
    // could run too early.
    const bool listening = co_await lines.until(listening_line);
    EXPECT_TRUE(listening);
    EXPECT_EQ(role->status->read(), std::optional<std::string>("listening"));
    {
      const auto seen = lines.all();
      // The first four lines are compared in order, and the host info line is looked for at any
      // position. The min keeps the range valid if fewer than four lines were written.
      const std::vector<std::string> head(seen.begin(), seen.begin() + std::min<size_t>(seen.size(), 4));
      const std::vector<std::string> expected_head = {
          "[INFO] Starting server",
          "[DEBUG] Generated key pair from seed: " + server::start::mask_secret(keys.seed_hex),
          "[INFO] Using Private Mode",
          "[DEBUG] Server created, awaiting listen",
      };
      EXPECT_EQ(head, expected_head);
      EXPECT_NE(std::find(seen.begin(), seen.end(), R"([DEBUG] Initializing DHT with host info: {"host":"127.0.0.1","port":)" +
                                                        std::to_string(service_port) + "}"),
                seen.end());
      // The masked seed line passes these two checks because it shows just the first eight digits,
      // and the search is for the full text.
      for (const auto& line : seen) EXPECT_EQ(line.find(keys.secret_text), std::string::npos) << line;
      for (const auto& line : seen) EXPECT_EQ(line.find(keys.seed_hex), std::string::npos) << line;
    }

    // A client with the same secret: its node has the server's own key pair.
    cli::TunnelFacade client_facade = facade_for(Value(keys.connection_string), false, false);
    const auto& client_keys = std::get<client::ClientKeys>(client_facade.keys);
    const mq::KeyPair shared_key = private_client_key(client_keys);
    // The same secret leads both sides to the same key pair. This is what lets the client through
    // a firewall that admits the server's own key.
    EXPECT_EQ(shared_key.public_key, keys.key_pair.public_key);
    auto client_dht = co_await dht::factory::create_dht(options, shared_key);
    EXPECT_TRUE(client_dht.has_value());
    if (!client_dht) co_return;
    (void)co_await mq::rpc::handle::wait_bootstrapped(client_dht->state->node);

    // The record, read with the key the client derived from the connection string.
    auto record = co_await server::ping::lookup_server(*client_dht, shared_key.public_key);
    EXPECT_TRUE(record.has_value() && record->has_value());
    if (record && *record) {
      // The published text ends after the port. The protocol member is in the lookup's result and
      // not in the record, and it reads "tcp" here because no udp value was set.
      EXPECT_EQ(jsval::value::to_json_string(**record),
                R"({"host":"127.0.0.1","port":)" + std::to_string(service_port) + R"(,"protocol":"tcp"})");
    }

    const auto ctx = mq::peerdht::ConnectContext::for_node(client_dht->state->peer,
        driftsock::DriftRuntime(ex, driftsock::Settings{}));
    mq::peerdht::ConnectOptions connect_options;
    // The client presents the shared pair as its identity and dials the public key of that same
    // pair.
    auto conn = co_await mq::peerdht::connect::connect(ctx, shared_key, keys.key_pair.public_key, std::move(connect_options));
    EXPECT_TRUE(conn.has_value());
    if (conn) {
      auto stream = dht::path::wrap(dht::EstablishedConnection{.stream = std::move(conn->stream), .drift = conn->control});
      // Awaited before the client has written anything, so the server has to open its connection
      // to the service without waiting for data.
      tcp::socket served = co_await service.async_accept(asio::use_awaitable);
      const std::vector<uint8_t> hello{'h', 'i'};
      auto sent = co_await dht::write_all(*stream.io, hello);
      EXPECT_TRUE(sent.has_value());
      (void)co_await stream.io->flush();
      std::array<char, 2> got{};
      // async_read completes when the whole two-byte buffer is full, so a split delivery still
      // passes.
      co_await asio::async_read(served, asio::buffer(got), asio::use_awaitable);
      EXPECT_EQ(std::string(got.data(), 2), "hi");
      // Both ends close; the client reads the end that comes back through the server.
      served.shutdown(tcp::socket::shutdown_send);
      (void)co_await stream.io->shutdown();
      // Reads until an error or a count of 0, so the end has come back through the tunnel before
      // the service socket is closed.
      for (;;) {
        std::array<uint8_t, 64> buf{};
        auto n = co_await stream.io->read_some(buf);
        if (!n || *n == 0) break;
      }
      served.close();
    }

    // A client with another secret is refused by the firewall and never reaches the service.
    cli::TunnelFacade stranger_facade = facade_for(Value("tw://s000another secret"), false, false);
    // Another secret gives another key pair, so this client presents a key that the server's
    // firewall does not admit.
    const mq::KeyPair stranger = private_client_key(std::get<client::ClientKeys>(stranger_facade.keys));
    auto stranger_dht = co_await dht::factory::create_dht(options, stranger);
    EXPECT_TRUE(stranger_dht.has_value());
    if (!stranger_dht) co_return;
    (void)co_await mq::rpc::handle::wait_bootstrapped(stranger_dht->state->node);
    const auto stranger_ctx = mq::peerdht::ConnectContext::for_node(stranger_dht->state->peer,
        driftsock::DriftRuntime(ex, driftsock::Settings{}));
    // The lambda is a temporary that is gone once this statement ends, while its coroutine runs
    // on. Everything it needs is therefore passed by value and kept in the coroutine frame, where
    // captures would dangle.
    auto refused = rt::spawn(ex, [](mq::peerdht::ConnectContext c, mq::KeyPair k, mq::Bytes32 to) -> asio::awaitable<bool> {
      mq::peerdht::ConnectOptions connect_options;
      auto r = co_await mq::peerdht::connect::connect(c, k, to, std::move(connect_options));
      co_return r.has_value();
    }(stranger_ctx, stranger, keys.key_pair.public_key));
    // The refusal is silence: the client gives up when its waits run out on the test clock.
    for (int turn = 0; turn < 2000 && !refused.is_finished(); ++turn) {
      // Every fourth turn moves the clock, and the post lets ready work run in between. 2000 turns
      // make at most 500 steps of 250 ms, or 125 s of test time, so a connect that hangs fails the
      // test and does not block it.
      if (turn % 4 == 0) clock->advance(250ms);
      co_await asio::post(ex, asio::use_awaitable);
    }
    EXPECT_TRUE(refused.is_finished());
    auto connected = co_await refused.join();
    // The outer value says that the task ended normally, the inner false that connect returned an
    // error.
    EXPECT_TRUE(connected.has_value() && !*connected);
    // A connect can fail for many reasons. The event shows that the firewall was the one here.
    EXPECT_FALSE(events.lines_with("firewall refused the client").empty());
    // The first client's connection was already accepted above, so a waiting one could only come
    // from the stranger. Non-blocking mode makes an empty queue return would_block, where a
    // blocking accept would hold up the single worker.
    service.non_blocking(true);
    std::error_code ec;
    tcp::socket none(ex);
    service.accept(none, ec);
    EXPECT_EQ(ec, asio::error::would_block);
    EXPECT_TRUE(fatal_rx.empty());

    (void)co_await dht::destroy(*stranger_dht);
    (void)co_await dht::destroy(*client_dht);
    (void)co_await dht::destroy(role->dht);
    // Dropped after its DHT is destroyed and before the network stops.
    role->running.reset();
    // The closed Drift streams linger a while on the test clock before they are gone.
    for (int turn = 0; turn < 400; ++turn) {
      // 400 turns make 100 steps of 500 ms, which is 50 s of test time.
      if (turn % 4 == 0) clock->advance(500ms);
      co_await asio::post(ex, asio::use_awaitable);
    }
    co_await tidewisp::testing::stop_testnet(net);
  }());
}

TEST(TunnelServerStart, PublicTcpAndUdpServerPublishesATaggedRecordAndWarns) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    const tidewisp::testing::TestNetOptions net_options{.nodes = 6, .host = "127.0.0.1"};
    auto net = co_await tidewisp::testing::start_testnet(net_options);
    auto options = server_test::options_with(net.bootstrap());

    // The key is given as plain text with `secure` off, which leads to public mode.
    cli::TunnelFacade server_facade = facade_for(Value("a public secret"), false, true, Value("both"));
    const auto& keys = std::get<server::ServerKeys>(server_facade.keys);
    auto [fatal_tx, fatal_rx] = rt::unbounded_channel<std::string>();
    Lines lines;
    auto made = co_await server::TunnelServer::create(options, lines.logger(), fatal_tx);
    EXPECT_TRUE(made.has_value());
    if (!made) co_return;
    std::shared_ptr<server::TunnelServer> role = *made;
    // Nothing has to listen on port 9, as no client connects in this test.
    auto started = co_await role->start(keys, target_at(9, Value("both")));
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    // Checked before the next co_await: the warning is the newest line when start returns, and the
    // listening line is awaited after it.
    EXPECT_EQ(lines.all().back(), "[WARN] " + std::string(server::start::TCP_UDP_WARNING));
    // In public mode the key is printed whole, without the mask used for a private server.
    const std::string listening_line = "Server listening on key: " + keys.shown_key;
    const bool listening = co_await lines.until(listening_line);
    EXPECT_TRUE(listening);
    const auto seen = lines.all();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "[INFO] Using Public Mode"), seen.end());

    // A lookup by the 52 characters of the public connection string.
    auto key = dht::decode_key(keys.key_part);
    EXPECT_TRUE(key.has_value());
    if (!key) co_return;
    // The decoded key part is used directly as the public key, with no seed step as in the private
    // case. The lookup goes through the server's own DHT.
    auto record = co_await server::ping::lookup_server(role->dht, *key);
    EXPECT_TRUE(record.has_value() && record->has_value());
    if (record && *record) {
      // The udp value "both" is kept in the record and shows up as "tcp+udp" in the protocol
      // member.
      EXPECT_EQ(jsval::value::to_json_string(**record),
                R"({"host":"127.0.0.1","udp":"both","port":9,"tagged":true,"protocol":"tcp+udp"})");
    }

    // A second server on the same DHT is refused.
    server::TunnelServer second;
    // The copy shares its state with the running server's DHT, which is how the second start finds
    // the node already taken.
    second.dht = role->dht;
    auto again = co_await second.start(keys, target_at(9));
    EXPECT_FALSE(again.has_value());
    if (!again) {
      // A backend error carries no code prefix, so the text is compared as it stands.
      EXPECT_EQ(again.error().message(), "Only one server per node is supported");
    }

    (void)co_await dht::destroy(role->dht);
    role->running.reset();
    co_await tidewisp::testing::stop_testnet(net);
  }());
}

}  // namespace
