/*
 * Runs one end of a relayed connection and a checked transfer over it. server() listens with a
 * relay policy and client() dials the key that both derive from the same seed; each then passes
 * its stream to carry(), which writes and reads at once and reports a hash and byte count per
 * direction. A watcher task sets a flag shared with the writer once the stream leaves the relay,
 * so a transfer can be made to outlast the move. Relay links and the client's own connection are
 * also put on a locked list, which settle_streams() waits on and clears once the runtime's work is
 * done.
 */
#include "netns/netns_relayed.hpp"

#include <sodium.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "diag/diag.hpp"
#include "meshquill-dht/io/state.hpp"
#include "meshquill-dht/peerdht/connect.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/server/handle.hpp"
#include "netns/serve_one.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "support/drift_pair.hpp"
#include "support/pair_relay.hpp"

namespace netns_relayed {

namespace {

namespace md = meshquill_dht;
namespace peerdht = meshquill_dht::peerdht;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Data goes out in whole messages of this size, so a total is rounded up: 20000 bytes asked for
// become two messages, 32768 bytes.
constexpr std::size_t kChunk = 16 * 1024;
// Between two messages: enough for the punch to find its path while the transfer still runs.
constexpr auto kPace = 5ms;
// A transfer that waits for the move gives up waiting after this many messages (about 60 s).
constexpr std::uint64_t kMostChunks = 12000;
// Cannot be mistaken for data: the reader compares whole messages, and a data message is always
// kChunk bytes long.
const std::vector<std::uint8_t> kEnd{'e', 'n', 'd'};

// A fixed seed gives both processes the same pair, so the client knows the server's public key
// without any exchange.
md::KeyPair server_key_pair() { return md::KeyPair::from_seed(std::array<std::uint8_t, 32>{9}); }

std::optional<driftsock::SocketAddr> relay_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto parsed = md::io::parse_socket_addr(text.substr(0, colon),
                                          static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1))));
  if (!parsed) return std::nullopt;
  return *parsed;
}

peerdht::PeerDhtHandle dht_of(const peerdht::node::PeerNode& node) {
  return peerdht::PeerDhtHandle{node.handle, node.router, node.local};
}

// The Drift streams of this run: to the relay, and the connection's own.
std::mutex streams_lock;
// Touched only under streams_lock.
std::vector<driftsock::native::stream::SharedState> streams;

void record(const driftsock::StreamControl& control) {
  std::lock_guard lk(streams_lock);
  streams.push_back(control.state());
}

using RelayResult = std::expected<peerdht::relay::RelayConnection, md::PeerDhtError>;

// The parameters are taken by value because the coroutine's frame must own them: the connector
// lambda that starts it only has references to the key and addresses, which may be gone by the
// time it resumes.
asio::awaitable<RelayResult> recorded_connect(peerdht::relay::RelayConnector connect, md::Bytes32 relay_key,
                                              std::vector<md::Ipv4Peer> relay_addresses) {
  auto conn = co_await connect(relay_key, relay_addresses);
  if (conn) record(conn->drift);
  co_return conn;
}

// The relay service at `relay`, each connection to it recorded.
std::shared_ptr<peerdht::relay::ConnectorSource> relay_source(const asio::any_io_executor& ex,
                                                              const driftsock::SocketAddr& relay) {
  auto inner = tw_test::network_relay_source(ex, relay);
  auto source = std::make_shared<peerdht::relay::ConnectorSource>();
  // The inner connector is made once per key pair and copied into each recorded_connect() call, so
  // a running connect does not depend on this lambda staying alive.
  source->make = [inner](const md::KeyPair& keys) -> peerdht::relay::RelayConnector {
    return [connect = inner->make(keys)](const md::Bytes32& relay_key, const std::vector<md::Ipv4Peer>& addresses) {
      return recorded_connect(connect, relay_key, addresses);
    };
  };
  return source;
}

// A running 32-byte unkeyed hash and a byte count. Message boundaries leave no mark on the hash,
// so two sides agree when the same bytes came in the same order.
struct Hasher {
  crypto_generichash_state state;
  std::uint64_t bytes = 0;
  Hasher() { crypto_generichash_init(&state, nullptr, 0, 32); }
  void add(const std::vector<std::uint8_t>& m) {
    crypto_generichash_update(&state, m.data(), m.size());
    bytes += m.size();
  }
  // Finishes the hash state, so call it once, after the last add(). The result has 64 digits, as
  // each byte takes two (10 is "0a").
  std::string hex() {
    std::array<std::uint8_t, 32> out{};
    crypto_generichash_final(&state, out.data(), out.size());
    return fmt::format("{:02x}", fmt::join(out, ""));
  }
};

// The outcome of one direction, for the writer and the reader alike. `ok` means that the end
// marker went out or came in; hash and count leave the marker out.
struct Sent {
  std::string hex;
  std::uint64_t bytes = 0;
  bool ok = false;
};

// Paced messages of a pattern (the side's seed and the message's number in every byte), until
// `bytes` are out or, waiting for the move, until `moved` holds and `bytes` more are out; then
// the end marker.
asio::awaitable<Sent> write_side(md::SecretStream& stream, std::uint8_t seed, const Options& options,
                                 std::shared_ptr<std::atomic<bool>> moved, std::shared_ptr<std::atomic<std::uint64_t>> out) {
  Hasher h;
  std::uint64_t after_move = 0;
  for (std::uint64_t n = 0; n < kMostChunks; ++n) {
    // With until_direct and 262144 bytes, 16 further messages must follow the move. Without it the
    // total alone decides, and 0 bytes sends just the end marker. Reaching kMostChunks is no
    // failure: the marker still follows.
    if (options.until_direct ? (moved->load() && after_move >= options.bytes) : h.bytes >= options.bytes) break;
    std::vector<std::uint8_t> m(kChunk);
    // Wraps at 256. The first byte of message 0 is 31 for seed 1 and 62 for seed 2, so the two
    // directions carry different data.
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(seed * 31 + n * 7 + i);
    auto sent = co_await stream.send(m);
    if (!sent) co_return Sent{h.hex(), h.bytes, false};
    // Added only after the send succeeded, so a failed message is in neither the hash nor the
    // count.
    h.add(m);
    out->store(h.bytes);
    // Checked after the send, so a message under way when the move is reported counts as sent
    // after it.
    if (moved->load()) after_move += m.size();
    (void)co_await rt::sleep(kPace);
  }
  auto ended = co_await stream.send(kEnd);
  co_return Sent{h.hex(), h.bytes, ended.has_value()};
}

asio::awaitable<Sent> read_side(md::SecretStream& stream) {
  Hasher h;
  for (;;) {
    auto m = co_await stream.recv();
    // A failed receive and a stream that ends without the marker both count as an incomplete
    // transfer.
    if (!m || !*m) co_return Sent{h.hex(), h.bytes, false};
    if (**m == kEnd) co_return Sent{h.hex(), h.bytes, true};
    h.add(**m);
  }
}

// Prints "direct after N" (the bytes this side had sent by then) once the stream has moved off
// the relay.
asio::awaitable<void> watch_direct(rt::WatchReceiver<bool> direct, std::shared_ptr<std::atomic<bool>> moved,
                                   std::shared_ptr<std::atomic<std::uint64_t>> out, Say say) {
  auto now = co_await direct.wait_for([](bool v) { return v; });
  if (!now) co_return;
  moved->store(true);
  say(fmt::format("direct after {}", out->load()));
}

asio::awaitable<int> carry(md::SecretStream& stream, std::optional<rt::WatchReceiver<bool>> direct,
                           std::uint8_t seed, const Options& options, const Say& say) {
  const auto ex = co_await asio::this_coro::executor;
  auto moved = std::make_shared<std::atomic<bool>>(false);
  auto out = std::make_shared<std::atomic<std::uint64_t>>(0);
  rt::TaskHandle<void> watcher;
  // Without a watch nothing sets `moved`, and an until_direct transfer then runs up to
  // kMostChunks.
  if (direct) watcher = rt::spawn(ex, watch_direct(std::move(*direct), moved, out, say));
  // Failures come back as values, not exceptions, so a failed send does not cancel the reader, and
  // both results are there to report.
  auto [sent, received] = co_await (write_side(stream, seed, options, moved, out) && read_side(stream));
  // On a stream that never leaves the relay the watcher would otherwise wait on.
  watcher.abort();
  (void)co_await watcher.join();
  say(fmt::format("data sent {} {} received {} {}", sent.hex, sent.bytes, received.hex, received.bytes));
  co_return sent.ok && received.ok ? 0 : 4;
}

}  // namespace

bool settle_streams() {
  std::lock_guard lk(streams_lock);
  const bool settled = tw_test::settle(streams);
  streams.clear();  // they hold parts of the runtime, which goes first
  return settled;
}

void install_traces(const Say& say) {
  diag::install(diag::Filter::parse("meshquill_dht::peerdht::relay=debug,"
                                    "meshquill_dht::pair_relay=debug,"
                                    "meshquill_dht::server::relay=debug,"
                                    "meshquill_dht::peerdht::connect_finish=debug,"
                                    "meshquill_dht::peerdht::connect_lan=debug,"
                                    "meshquill_dht::peerdht::connect_final_round=debug,"
                                    "meshquill::_events::holepunch=info"),
                diag::Options{.colour = false, .writer = [say](std::string_view l) {
                                // The reader sorts output line by line on the "trace " prefix, so
                                // the event's own line end is cut off first.
                                std::string line(l);
                                while (!line.empty() && line.back() == '\n') line.pop_back();
                                say("trace " + line);
                              }});
}

asio::awaitable<int> server(peerdht::node::PeerNode& node, Options options, Say say) {
  namespace server = md::server;
  const auto ex = co_await asio::this_coro::executor;
  const auto relay = relay_address(options.relay);
  if (!relay || !node.local_requests) co_return 2;
  auto [tx, incoming] = server::incoming_channel();
  const auto key_pair = server_key_pair();
  server::ServerOptions server_options;
  server_options.relay_policy = peerdht::relay::RelayThrough{
      peerdht::relay::RelayThrough::Fixed{tw_test::relay_service_keys().public_key}};
  server_options.relay_connector = relay_source(ex, *relay);
  auto local = std::move(*node.local_requests);
  // A moved-from optional still holds a value; after the reset, a second server() on this node
  // stops at the check above with code 2.
  node.local_requests.reset();
  auto shared = co_await server::start(dht_of(node), std::move(local), key_pair, std::move(server_options), tx);
  auto accepted = co_await netns::accept_one(shared, key_pair, incoming, say);
  if (!accepted) co_return accepted.error();
  server::IncomingConnection& conn = *accepted;
  say(fmt::format("accepted {}", conn.client.to_string()));
  const int code = co_await carry(conn.stream, conn.direct_path, 2, options, say);
  // The mirror of client(), which shuts down first and then waits. If both waited first, neither
  // would end the stream.
  co_await netns::until_ended(conn.stream);
  (void)co_await conn.stream.shutdown();
  co_return code;
}

asio::awaitable<int> client(peerdht::node::PeerNode& node, Options options, Say say, ReadLine read_line) {
  const auto ex = co_await asio::this_coro::executor;
  const auto relay = relay_address(options.relay);
  if (!relay) co_return 2;
  // Printed before any connecting, so the test can hold the client back until the server is ready
  // too.
  say("ready");
  const std::string go = co_await read_line();
  if (go != "go") {
    say("failed no go");
    co_return 2;
  }
  auto ctx = peerdht::ConnectContext::for_node(dht_of(node),
      driftsock::DriftRuntime(ex, driftsock::Settings::from_environment()));
  ctx.relay_connector = relay_source(ex, *relay);
  const auto client_keys = md::KeyPair::from_seed(std::array<std::uint8_t, 32>{10});
  auto conn = co_await peerdht::connect::connect(ctx, client_keys, server_key_pair().public_key,
                                                 peerdht::ConnectOptions{});
  if (!conn) {
    say("failed " + conn.error().message());
    co_return 3;
  }
  say(fmt::format("connected {}", conn->remote ? conn->remote->to_string() : std::string("-")));
  if (conn->control) record(*conn->control);
  const int code = co_await carry(conn->stream, conn->direct_path, 1, options, say);
  (void)co_await conn->stream.shutdown();
  co_await netns::until_ended(conn->stream);
  co_return code;
}

}  // namespace netns_relayed
