// One host of a simulated-internet scenario, run inside a network namespace by the netns tests.
// It joins the DHT test network given by --bootstrap with a node of its own, opens a punch
// socket and learns its NAT class from the nodes' view of that socket, then:
//
//   netns_peer nat --bootstrap LIST
//       prints "class N public ADDRS sampled K" and exits
//   netns_peer punch --role client|server --bootstrap LIST [--bytes N]
//       prints "ready N ADDRS", reads "peer N ADDRS" (the other host's class and public
//       addresses, passed on by the test) and punches towards them until a probe gets through
//       or the 30 s deadline passes.
//       client: prints "connected HOST:PORT" (or "failed TEXT" and exits 3), then opens a Drift
//               stream to that address and sends and receives N bytes;
//       server: keeps punching (answering probes) until it reads "go", then opens its end of the
//               stream towards the client's public address and does the same.
//       Both then print "data sent HEX received HEX bytes N".
//   netns_peer lan --role client|server --bootstrap LIST [--bytes N]
//       two hosts behind one NAT, on one LAN.
//       server: prints "ready N ADDRS LAN" (LAN: its interface addresses at the port of its
//               passive puncher, which reflects every probe, as a LAN dial's candidates); then
//               reads "peer N ADDRS LAN" lines (the client's punch addresses) and punches
//               towards them, until "go HOST:PORT", when it carries N bytes each way with that
//               address over its punch socket.
//       client: prints "ready", reads "peer N ADDRS LAN" (the server's class, public addresses
//               and LAN candidates, "-" for none) and races a LAN dial over those candidates
//               against a punch towards the public addresses; the punch, once its NAT analysis
//               is done, prints "punch N ADDRS LAN" for the test to pass on. The dial's and the
//               punch's events are printed as "trace LINE". Then "connected lan|punch FROM
//               LOCAL" (LOCAL: this host's LAN address and port of the connected socket) or
//               "failed TEXT", and the data as in punch mode.
//   netns_peer connect --role client|server --bootstrap LIST
//       the whole connect pipeline between a real server and a client (both with a fixed key).
//       server: listens, prints "ready", accepts one connection, prints "server received TEXT",
//               answers and waits for the client to end the stream.
//       client: prints "ready", reads "go", connects by the server's key and prints
//               "connected HOST:PORT" (or "failed TEXT"), sends a text, prints "client received
//               TEXT" and ends the stream. The path decision's and the punch's events are printed
//               as "trace LINE".
//   netns_peer relayed --role client|server --bootstrap LIST --relay HOST:PORT [--bytes N]
//                      [--until-direct 1]
//       as connect, with the server offering the pairing relay at HOST:PORT (the relay service's
//       key) and both sides reaching it there. After "connected REMOTE" (client) or "accepted
//       REMOTE" (server) both send 16 KiB messages of a pattern, paced, and read the other's
//       until its end: N bytes, or with --until-direct until this side's stream has moved to the
//       direct path and N bytes more. "direct after N" when the stream moved (N: the bytes this
//       side had sent by then); then "data sent HEX N
//       received HEX M" (BLAKE2b of what went each way). Both sides print the relay's, the
//       upgrade's and the punch's events as "trace LINE".
// ADDRS is a comma-separated list of host:port, "-" when empty. Exit code 0 on success.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "meshquill-dht/holepuncher/holepuncher.hpp"
#include "meshquill-dht/nat_sampler.hpp"
#include "diag/diag.hpp"
#include "meshquill-dht/peerdht/connect.hpp"
#include "meshquill-dht/peerdht/connect/fast_open.hpp"
#include "meshquill-dht/peerdht/connect/lan.hpp"
#include "meshquill-dht/peerdht/local_addresses.hpp"
#include "meshquill-dht/peerdht/node.hpp"
#include "meshquill-dht/server/handle.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/rpc/node.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/drift_pair.hpp"
#include "netns/input_line.hpp"
#include "netns/netns_relayed.hpp"
#include "netns/serve_one.hpp"

namespace {

namespace hp = meshquill_dht::holepuncher;
namespace rpc = meshquill_dht::rpc;
using meshquill_dht::Firewall;
using meshquill_dht::Ipv4Peer;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kDeadline = 30s;
constexpr auto kAnalysisLimit = 10s;

struct Args {
  std::string mode;
  std::string role;
  std::vector<std::string> bootstrap;
  uint64_t bytes = 64 * 1024;
  std::string relay;          // relayed mode: the relay service's HOST:PORT
  bool until_direct = false;  // relayed mode: carry data until the stream has moved
};

std::mutex say_lock;

void say(const std::string& line) {
  std::lock_guard lk(say_lock);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::vector<std::string> split(std::string_view s, char by) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t end = s.find(by, start);
    const auto piece = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string addresses_text(const std::vector<Ipv4Peer>& list) {
  if (list.empty()) return "-";
  std::vector<std::string> parts;
  for (const auto& a : list) parts.push_back(a.message());
  return fmt::format("{}", fmt::join(parts, ","));
}

std::vector<Ipv4Peer> parse_addresses(const std::string& text) {
  std::vector<Ipv4Peer> out;
  if (text == "-") return out;
  for (const auto& a : split(text, ',')) {
    const auto colon = a.rfind(':');
    out.push_back(Ipv4Peer{a.substr(0, colon), static_cast<uint16_t>(std::stoul(a.substr(colon + 1)))});
  }
  return out;
}

using netns::read_line;

// The streams that carried data: the process waits for them to end before the runtime goes, so
// that nothing is cut off half-way (and reported as leaked) at exit.
std::mutex streams_lock;
std::vector<driftsock::native::stream::SharedState> carried_streams;

std::string hex(const tw_test::Digest& d) { return fmt::format("{:02x}", fmt::join(d, "")); }

// Sends and receives `bytes` over a stream on `socket` between the two ids.
asio::awaitable<int> carry_data(driftsock::DriftSocket socket, uint32_t local_id, uint32_t remote_id,
                                driftsock::SocketAddr to, uint64_t bytes) {
  auto stream = driftsock::create_stream(
      driftsock::DriftRuntime(co_await asio::this_coro::executor, driftsock::Settings{}),
                                         local_id);
  if (!stream) {
    say("failed cannot create a stream");
    co_return 4;
  }
  if (!driftsock::connect(*stream, socket, remote_id, to)) {
    say("failed cannot connect the stream");
    co_return 4;
  }
  auto bytes_stream = driftsock::into_async(std::move(*stream));
  {
    std::lock_guard lk(streams_lock);
    carried_streams.push_back(bytes_stream.state());
  }
  auto [sent, received] =
      co_await (tw_test::send_pattern(bytes_stream, bytes, local_id) && tw_test::receive_all(bytes_stream));
  say(fmt::format("data sent {} received {} bytes {}", hex(sent.digest), hex(received.digest), received.bytes));
  co_return 0;
}

struct Joined {
  rpc::RunningNode node;
  rpc::RpcHandle handle;
};

asio::awaitable<std::optional<Joined>> join(const Args& args) {
  rpc::NodeOptions options;
  options.host = "0.0.0.0";
  options.bootstrap = args.bootstrap;
  auto node = co_await rpc::node::start(std::move(options));
  if (!node) {
    say(fmt::format("failed {}", node.error().message()));
    co_return std::nullopt;
  }
  rpc::RpcHandle handle = rpc::RpcHandle::of(*node);
  auto done = co_await rpc::handle::wait_bootstrapped(handle);
  if (!done) {
    say(fmt::format("failed {}", done.error().message()));
    co_return std::nullopt;
  }
  co_return Joined{std::move(*node), std::move(handle)};
}

hp::BindArgs bind_args(const asio::any_io_executor& ex) {
  return hp::BindArgs{meshquill_dht::socket_pool::SocketPool{"0.0.0.0"},
                      driftsock::DriftRuntime(ex, driftsock::Settings{})};
}

// A puncher whose NAT analysis has settled (or given up after kAnalysisLimit).
asio::awaitable<std::optional<hp::Holepuncher>> analysed_puncher(const rpc::RpcHandle& handle, bool initiator,
                                                                 hp::EventSender events) {
  const auto ex = co_await asio::this_coro::executor;
  auto created = co_await hp::create(Firewall::Unknown, bind_args(ex), std::move(events), initiator);
  if (!created) {
    say(fmt::format("failed {}", created.error().message()));
    co_return std::nullopt;
  }
  co_await meshquill_dht::nat_sampler::spawn(*created, handle);
  auto settle = hp::analyze(*created, false);
  (void)co_await rt::timeout(kAnalysisLimit, std::move(settle));
  co_return std::move(*created);
}

std::vector<Ipv4Peer> public_of(const hp::Holepuncher& p) {
  return p.nat.public_addresses ? *p.nat.public_addresses : std::vector<Ipv4Peer>{};
}

asio::awaitable<int> nat_mode(const Args& args) {
  auto joined = co_await join(args);
  if (!joined) co_return 1;
  auto [tx, rx] = hp::event_channel();
  auto puncher = co_await analysed_puncher(joined->handle, true, tx);
  if (!puncher) co_return 1;
  say(fmt::format("class {} public {} sampled {}", meshquill_dht::firewall_to_wire(puncher->nat.firewall),
                  addresses_text(public_of(*puncher)), puncher->nat.sampled));
  co_return 0;
}

asio::awaitable<bool> punch_task(hp::Holepuncher& p, hp::BindArgs args) {
  const bool ran = co_await hp::probes::punch(p, args);
  co_return ran;
}

asio::awaitable<int> punch_mode(const Args& args) {
  const auto ex = co_await asio::this_coro::executor;
  const bool client = args.role == "client";
  auto joined = co_await join(args);
  if (!joined) co_return 1;
  auto [tx, events] = hp::event_channel();
  auto puncher = co_await analysed_puncher(joined->handle, client, tx);
  if (!puncher) co_return 1;
  hp::Holepuncher& p = *puncher;
  say(fmt::format("ready {} {}", meshquill_dht::firewall_to_wire(p.nat.firewall), addresses_text(public_of(p))));

  const auto peer = split(co_await read_line(), ' ');
  if (peer.size() != 3 || peer[0] != "peer") {
    say("failed no peer line");
    co_return 2;
  }
  const auto remote = parse_addresses(peer[2]);
  // The test passes the addresses on itself, so the first one counts as seen.
  std::optional<std::string> verified;
  if (!remote.empty()) verified = remote.front().host;
  p.update_remote(true, meshquill_dht::firewall_from_wire(std::stoull(peer[1])), remote, verified);
  const rt::TimePoint deadline = rt::clock_of(ex).now() + kDeadline;
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };

  if (!client) {
    // The server side never hears Connected: it answers probes until the test says go.
    auto punching = rt::spawn(ex, punch_task(p, bind_args(ex)));
    const auto go = co_await read_line();
    punching.abort();
    (void)co_await punching.join();
    if (go != "go" || remote.empty() || p.sockets.empty()) {
      say("failed no go");
      co_return 2;
    }
    auto to = hp::probes::address_of(remote.front().host, remote.front().port);
    co_return co_await carry_data(p.sockets.front().socket, 2, 1, *to, args.bytes);
  }

  namespace fo = meshquill_dht::peerdht::connect::fast_open;
  auto raced = co_await fo::race(events, punch_task(p, bind_args(ex)), deadline);
  if (raced.index() == 3 && std::get<3>(raced)) {
    auto waited = co_await fo::race(events, rt::sleep_until(deadline), deadline);
    if (auto* c = std::get_if<hp::Connected>(&waited)) raced = std::move(*c);
  }
  auto* connected = std::get_if<hp::Connected>(&raced);
  if (!connected) {
    const char* why = raced.index() == 1 ? "holepunch aborted" : "holepunch failed";
    say(fmt::format("failed {} after {} ms", why, elapsed_ms()));
    co_return 3;
  }
  say(fmt::format("connected {} after {} ms", connected->from, elapsed_ms()));
  co_return co_await carry_data(connected->socket, 1, 2, connected->from, args.bytes);
}


// ---- two hosts on one LAN ----

namespace peerdht = meshquill_dht::peerdht;
namespace connect_lan = meshquill_dht::peerdht::connect::lan;
using meshquill_dht::PunchOutcome;
using meshquill_dht::PeerDhtError;

// This host's interface addresses at `port`, as a server advertises them.
std::vector<Ipv4Peer> lan_addresses(uint16_t port) { return peerdht::local_ipv4_addresses(port); }

uint16_t local_port(const driftsock::DriftSocket& s) {
  auto a = driftsock::local_addr(s);
  return a ? a->port : 0;
}

asio::awaitable<int> lan_server(const Args& args, Joined& joined) {
  const auto ex = co_await asio::this_coro::executor;
  auto [tx, events] = hp::event_channel();
  auto puncher = co_await analysed_puncher(joined.handle, false, tx);
  if (!puncher || puncher->sockets.empty()) co_return 1;
  hp::Holepuncher& p = *puncher;
  say(fmt::format("ready {} {} {}", meshquill_dht::firewall_to_wire(p.nat.firewall), addresses_text(public_of(p)),
                  addresses_text(lan_addresses(local_port(p.sockets.front().socket)))));
  rt::TaskHandle<bool> punching;
  for (;;) {
    const auto line = split(co_await read_line(), ' ');
    if (line.size() == 4 && line[0] == "peer") {
      // The client's punch: its public addresses and, being on our LAN, its local ones.
      auto remote = parse_addresses(line[2]);
      for (auto& a : parse_addresses(line[3])) remote.push_back(std::move(a));
      std::optional<std::string> verified;
      if (!remote.empty()) verified = remote.front().host;
      punching.abort();
      (void)co_await punching.join();
      p.update_remote(true, meshquill_dht::firewall_from_wire(std::stoull(line[1])), remote, verified);
      punching = rt::spawn(ex, punch_task(p, bind_args(ex)));
      continue;
    }
    if (line.size() == 2 && line[0] == "go") {
      punching.abort();
      (void)co_await punching.join();
      const auto to = parse_addresses(line[1]);
      auto address = hp::probes::address_of(to.front().host, to.front().port);
      if (!address) break;
      co_return co_await carry_data(p.sockets.front().socket, 2, 1, *address, args.bytes);
    }
    break;
  }
  say("failed no go");
  co_return 2;
}

// The punch side of the race: a fresh puncher whose addresses go to the server through the
// test (as a punch round would carry them), probing the server's public addresses.
asio::awaitable<connect_lan::PunchResult> lan_client_punch(rpc::RpcHandle handle, Firewall server_class,
                                                           std::vector<Ipv4Peer> server_public,
                                                           std::shared_ptr<std::optional<driftsock::DriftSocket>> won) {
  using Result = connect_lan::PunchResult;
  const auto ex = co_await asio::this_coro::executor;
  const rt::TimePoint deadline = rt::clock_of(ex).now() + kDeadline;
  auto [tx, events] = hp::event_channel();
  auto puncher = co_await analysed_puncher(handle, true, tx);
  if (!puncher || puncher->sockets.empty()) co_return Result(std::unexpect, PeerDhtError::HolepunchFailed{});
  hp::Holepuncher& p = *puncher;
  say(fmt::format("punch {} {} {}", meshquill_dht::firewall_to_wire(p.nat.firewall), addresses_text(public_of(p)),
                  addresses_text(lan_addresses(local_port(p.sockets.front().socket)))));
  std::optional<std::string> verified;
  if (!server_public.empty()) verified = server_public.front().host;
  p.update_remote(true, server_class, server_public, verified);
  namespace fo = meshquill_dht::peerdht::connect::fast_open;
  auto raced = co_await fo::race(events, punch_task(p, bind_args(ex)), deadline);
  if (raced.index() == 3 && std::get<3>(raced)) {
    auto waited = co_await fo::race(events, rt::sleep_until(deadline), deadline);
    if (auto* c = std::get_if<hp::Connected>(&waited)) raced = std::move(*c);
  }
  auto* connected = std::get_if<hp::Connected>(&raced);
  if (!connected) co_return Result(std::unexpect, PeerDhtError::HolepunchFailed{});
  *won = connected->socket;
  co_return peerdht::connect::holepunch::trace_punch_successful(meshquill_dht::HandshakeResult{},
                                                               meshquill_dht::HandshakePayload{}, 0, connected->from,
                                                               connected->socket);
}

asio::awaitable<int> lan_client(const Args& args, Joined& joined) {
  const auto ex = co_await asio::this_coro::executor;
  say("ready");
  const auto peer = split(co_await read_line(), ' ');
  if (peer.size() != 4 || peer[0] != "peer") {
    say("failed no peer line");
    co_return 2;
  }
  const Firewall server_class = meshquill_dht::firewall_from_wire(std::stoull(peer[1]));
  const auto started = std::chrono::steady_clock::now();
  connect_lan::LanDialContext ctx;
  ctx.candidates = parse_addresses(peer[3]);
  ctx.remote_firewall = server_class;
  auto punch_won = std::make_shared<std::optional<driftsock::DriftSocket>>();
  auto punch = lan_client_punch(joined.handle, server_class, parse_addresses(peer[2]), punch_won);
  connect_lan::PunchResult result = std::unexpected(PeerDhtError(PeerDhtError::HolepunchFailed{}));
  // As the path decision does it: without candidates there is no dial, only the punch.
  if (ctx.candidates.empty()) {
    result = co_await std::move(punch);
  } else {
    const peerdht::PeerDhtHandle dht{joined.handle, nullptr, {}};
    auto dial = connect_lan::lan_dial(dht, std::move(ctx), bind_args(ex));
    result = co_await connect_lan::race(std::move(dial), std::move(punch));
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!result || !result->socket) {
    say(fmt::format("failed {} after {} ms", result ? "no socket" : result.error().message(), ms));
    co_return 3;
  }
  const bool by_punch = *punch_won && **punch_won == *result->socket;
  const auto lan = lan_addresses(local_port(*result->socket));
  say(fmt::format("connected {} {}:{} {} after {} ms", by_punch ? "punch" : "lan", result->address.host,
                  result->address.port, addresses_text({lan.front()}), ms));
  auto to = hp::probes::address_of(result->address.host, result->address.port);
  if (!to) co_return 4;
  co_return co_await carry_data(*result->socket, 1, 2, *to, args.bytes);
}

asio::awaitable<int> lan_mode(const Args& args) {
  auto joined = co_await join(args);
  if (!joined) co_return 1;
  if (args.role == "server") co_return co_await lan_server(args, *joined);
  co_return co_await lan_client(args, *joined);
}

// ---- the whole connect pipeline ----

meshquill_dht::KeyPair server_key_pair() { return meshquill_dht::KeyPair::from_seed(std::array<uint8_t, 32>{7}); }

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A node of this host with its peer services, joined to the network.
asio::awaitable<std::optional<peerdht::node::PeerNode>> join_peer_node(const Args& args) {
  rpc::NodeOptions options;
  options.host = "0.0.0.0";
  options.bootstrap = args.bootstrap;
  auto node = co_await peerdht::node::start(std::move(options));
  if (!node) {
    say(fmt::format("failed {}", node.error().message()));
    co_return std::nullopt;
  }
  auto done = co_await rpc::handle::wait_bootstrapped(node->handle);
  if (!done) {
    say(fmt::format("failed {}", done.error().message()));
    co_return std::nullopt;
  }
  co_return std::move(*node);
}

peerdht::PeerDhtHandle dht_of(const peerdht::node::PeerNode& node) {
  return peerdht::PeerDhtHandle{node.handle, node.router, node.local};
}

asio::awaitable<int> connect_server(const Args& args) {
  namespace server = meshquill_dht::server;
  auto node = co_await join_peer_node(args);
  if (!node || !node->local_requests) co_return 1;
  auto [tx, incoming] = server::incoming_channel();
  const auto key_pair = server_key_pair();
  auto local = std::move(*node->local_requests);
  node->local_requests.reset();
  auto shared = co_await server::start(dht_of(*node), std::move(local), key_pair, server::ServerOptions{}, tx);
  auto accepted = co_await netns::accept_one(shared, key_pair, incoming, say);
  if (!accepted) co_return accepted.error();
  meshquill_dht::SecretStream& stream = accepted->stream;
  auto got = co_await stream.recv();
  if (!got || !*got) {
    say("failed nothing received");
    co_return 4;
  }
  say("server received " + text_of(**got));
  const std::string answer = "hello from the server";
  const std::vector<uint8_t> bytes(answer.begin(), answer.end());
  auto sent = co_await stream.send(bytes);
  if (!sent) co_return 4;
  co_await netns::until_ended(stream);
  (void)co_await stream.shutdown();
  co_return 0;
}

asio::awaitable<int> connect_client(const Args& args) {
  const auto ex = co_await asio::this_coro::executor;
  auto node = co_await join_peer_node(args);
  if (!node) co_return 1;
  say("ready");
  const std::string go = co_await read_line();
  if (go != "go") {
    say("failed no go");
    co_return 2;
  }
  const auto ctx = peerdht::ConnectContext::for_node(dht_of(*node),
      driftsock::DriftRuntime(ex, driftsock::Settings::from_environment()));
  const auto client = meshquill_dht::KeyPair::from_seed(std::array<uint8_t, 32>{8});
  const auto server_key = server_key_pair().public_key;
  auto conn = co_await peerdht::connect::connect(ctx, client, server_key, peerdht::ConnectOptions{});
  if (!conn) {
    say("failed " + conn.error().message());
    co_return 3;
  }
  say(fmt::format("connected {}", conn->remote ? fmt::format("{}", *conn->remote) : std::string("-")));
  const std::string hello = "hello from the client";
  const std::vector<uint8_t> bytes(hello.begin(), hello.end());
  auto sent = co_await conn->stream.send(bytes);
  if (!sent) {
    say("failed " + sent.error().message());
    co_return 4;
  }
  auto got = co_await conn->stream.recv();
  if (!got || !*got) {
    say(got ? std::string("failed nothing received") : "failed " + got.error().message());
    co_return 4;
  }
  say("client received " + text_of(**got));
  (void)co_await conn->stream.shutdown();
  co_await netns::until_ended(conn->stream);
  co_return 0;
}

// ---- a relayed connection and its move to the direct path ----

asio::awaitable<int> relayed_mode(const Args& args) {
  auto node = co_await join_peer_node(args);
  if (!node) co_return 1;
  const netns_relayed::Options options{args.relay, args.bytes, args.until_direct};
  if (args.role == "server") {
    const int code = co_await netns_relayed::server(*node, options, say);
    co_return code;
  }
  const int code = co_await netns_relayed::client(*node, options, say, read_line);
  co_return code;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (argc > 1) args.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    if (key == "--bootstrap") args.bootstrap = split(argv[i + 1], ',');
    else if (key == "--role") args.role = argv[i + 1];
    else if (key == "--bytes") args.bytes = std::stoull(argv[i + 1]);
    else if (key == "--relay") args.relay = argv[i + 1];
    else if (key == "--until-direct") args.until_direct = std::string_view(argv[i + 1]) == "1";
  }
  if (args.mode == "relayed") {
    if (args.bootstrap.empty() || args.relay.empty() || (args.role != "client" && args.role != "server")) {
      std::fputs("usage: netns_peer relayed --role client|server --bootstrap LIST --relay HOST:PORT\n", stderr);
      return 2;
    }
    netns_relayed::install_traces(say);
    rt::Runtime runtime;
    int code = 1;
    try {
      code = runtime.block_on(relayed_mode(args));
    } catch (const std::exception& e) {
      say(fmt::format("failed {}", e.what()));
    }
    (void)netns_relayed::settle_streams();
    return code;
  }
  if ((args.mode != "nat" && args.mode != "punch" && args.mode != "lan" && args.mode != "connect") ||
      args.bootstrap.empty() ||
      (args.mode != "nat" && args.role != "client" && args.role != "server")) {
    std::fputs("usage: netns_peer nat|punch|lan|connect --bootstrap LIST [--role client|server] [--bytes N]\n", stderr);
    return 2;
  }
  if (args.mode == "connect" && args.role == "server" && std::getenv("TW_NETNS_SHOW")) {
    // The server's side of the run, by hand, on standard error (the test shows it as it comes).
    diag::install(diag::Filter::parse("meshquill_dht::server=debug"),
                  diag::Options{.colour = false, .writer = [](std::string_view l) {
                                  std::lock_guard lk(say_lock);
                                  std::fwrite(l.data(), 1, l.size(), stderr);
                                }});
  }
  if (args.mode == "connect" && args.role == "client") {
    diag::install(diag::Filter::parse("meshquill_dht::peerdht::connect_finish=debug,"
                                      "meshquill_dht::peerdht::connect_holepunch=debug,"
                                      "meshquill_dht::peerdht::connect_final_round=debug,"
                                      "meshquill::_events::holepunch=info"),
                  diag::Options{.colour = false, .writer = [](std::string_view l) {
                                  std::string line(l);
                                  while (!line.empty() && line.back() == '\n') line.pop_back();
                                  say("trace " + line);
                                }});
  }
  if (args.mode == "lan" && args.role == "client") {
    // The dial's and the punch's own events, for the test to read.
    diag::install(diag::Filter::parse("meshquill_dht::peerdht::connect_lan=debug,meshquill::_events::holepunch=info"),
                  diag::Options{.colour = false, .writer = [](std::string_view l) {
                                  std::string line(l);
                                  while (!line.empty() && line.back() == '\n') line.pop_back();
                                  say("trace " + line);
                                }});
  }
  rt::Runtime runtime;
  int code = 1;
  try {
    code = args.mode == "connect" ? (args.role == "server" ? runtime.block_on(connect_server(args))
                                                          : runtime.block_on(connect_client(args)))
           : args.mode == "lan"   ? runtime.block_on(lan_mode(args))
           : args.mode == "nat" ? runtime.block_on(nat_mode(args))
                                : runtime.block_on(punch_mode(args));
  } catch (const std::exception& e) {
    say(fmt::format("failed {}", e.what()));
  }
  std::lock_guard lk(streams_lock);
  (void)tw_test::settle(carried_streams);
  carried_streams.clear();  // they hold parts of the runtime, which goes first
  return code;
}
