#pragma once
// One DHT node: its options, the state that its I/O loop task owns (`RpcNode`), start-up, the
// loop itself, and the entry points that the loop calls for each of its inputs.
//
// Only the loop task touches an `RpcNode`; other code reaches it through the command channel.
// What is shared: the routing table (behind its mutex), the suspended flag, the network-state
// watch and the channel ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "driftsock/driftsock.hpp"
#include "meshquill-dht/error.hpp"
#include "meshquill-dht/io/datagram.hpp"
#include "meshquill-dht/io/state.hpp"
#include "meshquill-dht/routing_table.hpp"
#include "meshquill-dht/rpc/nat_window.hpp"
#include "meshquill-dht/rpc/node_bootstrap.hpp"
#include "meshquill-dht/rpc/node_commands.hpp"
#include "meshquill-dht/rpc/node_events.hpp"
#include "meshquill-dht/rpc/node_query.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace meshquill_dht::rpc {

struct NodeOptions {
  std::vector<std::string> bootstrap;                     // entries; see query/helpers.hpp
  std::vector<std::pair<std::string, uint16_t>> nodes;    // known node addresses
  std::string host = "0.0.0.0";
  uint64_t concurrency = 10;
  uint64_t max_window = 80;
  uint64_t stable_ticks = 240;
  uint16_t port = 0;
  bool firewalled = true;
  bool adaptive = false;
  std::optional<bool> ephemeral;
  // The transport's settings for the node's sockets and for what other components make beside
  // the node. The program reads them once at start-up; none are read here.
  driftsock::Settings transport;
};

// What the node tells its handles about its place in the network.
struct NetworkState {
  std::optional<Ipv4Peer> public_address;
  bool ephemeral = false;
  bool adaptive = false;
  bool firewalled = true;
  friend bool operator==(const NetworkState&, const NetworkState&) = default;
};

// What the node does with the response to a request that it sent, by transaction id.
namespace context {
struct SimpleReply {
  Reply<SimpleResult> reply;
};
struct SocketReply {
  Reply<SimpleResult> reply;
};
struct RequestReply {
  Reply<FullResult> reply;
};
struct NatCheck {};
struct Eviction {
  RoutingNode candidate;
  uint64_t candidate_seen = 0;
  RoutingNode newcomer;
};
struct Liveness {
  Bytes32 id{};
  uint64_t seen = 0;
};
}  // namespace context
using RequestContext = std::variant<context::SimpleReply, context::SocketReply, context::RequestReply,
                                    context::NatCheck, context::Eviction, context::Liveness>;

// The main NAT record: what responders report as this node's address.
struct NatRecord {
  nat_window::NatWindow window;
  std::vector<Ipv4Peer> reporters;  // the first few responders that reported an address
  std::optional<uint16_t> confirmed_port;
  bool firewalled = true;
};
NatRecord new_nat_record(bool firewalled);

// A running firewall check: PING_NAT requests that ask other nodes to answer on the local port of
// the server socket. Replies that come in on that socket show that others reach it.
struct NatCheckRecord {
  nat_window::NatWindow window;  // what the replies that reached the server socket report
  Ipv4Peer checked;              // the address the check was started for
  uint64_t pending = 0;
  uint64_t sent = 0;
  uint32_t reached = 0;
};

// The node's two sockets; the datagram sink of the I/O state sends through them.
struct NodeSockets {
  io::DriftSocket client;
  io::DriftSocket server;
};

using ResolutionList = node_bootstrap::Resolutions;

struct RpcNode {
  std::shared_ptr<SharedRoutingTable> table;
  std::shared_ptr<NodeSockets> sockets;
  std::unique_ptr<io::IoState> io;
  std::optional<driftsock::DatagramReceiver> client_datagrams;
  std::optional<driftsock::DatagramReceiver> server_datagrams;

  NodeOptions options;  // `bootstrap` holds the resolved bootstrap addresses
  BootstrapBook book;
  std::optional<Ipv4Peer> public_address;
  rt::WatchSender<NetworkState> network;
  NatRecord nat;
  bool firewalled = true;
  bool initial_firewalled = true;
  uint64_t stable_base = 240;
  bool adaptive = false;
  uint64_t stable_countdown = 0;
  bool id_from_samples = false;
  std::vector<Ipv4Peer> bootstrap_samples;  // addresses reported while the id comes from samples
  // When each responder's address sample was last counted (node tick).
  std::map<std::pair<std::string, uint16_t>, uint64_t> sample_sources;
  std::optional<NatCheckRecord> nat_check;
  std::optional<std::string> remembered_host;  // the main window's top host at the last stability check

  CommandReceiver commands;
  WeakCommandSender weak_commands;  // for the probes that ask the node itself
  EventSender events_tx;
  EventReceiver events;
  rt::UnboundedSender<ResolutionList> resolutions_tx;
  rt::UnboundedReceiver<ResolutionList> resolutions;
  std::shared_ptr<std::atomic<bool>> suspended = std::make_shared<std::atomic<bool>>(false);

  std::unordered_map<uint16_t, RequestContext> contexts;
  std::vector<Reply<SmallResult>> bootstrap_waiters;
  std::vector<rt::UnboundedSender<IncomingRequest>> subscribers;
  // Delayed pings still waiting to be answered.
  std::shared_ptr<DelayedPingPlaces> delayed_pings = std::make_shared<DelayedPingPlaces>();

  uint64_t query_counter = 0;
  uint64_t tick = 0;
  uint64_t refresh_countdown = 60;
  uint32_t eviction_pings = 0;
  uint64_t untracked_budget = 0;
  rt::TimePoint last_tick{};
  uint16_t bound_port = 0;
  std::optional<uint64_t> bootstrap_query;
  node_query::Queries queries;
  bool bootstrapped = false;
  bool destroyed = false;

  asio::any_io_executor executor;  // the loop task's, set when the loop starts
  rt::Clock clock;
};

// What start-up hands back besides the node: the ends from which handles are built.
struct NodeParts {
  std::unique_ptr<RpcNode> node;
  CommandSender commands;
  std::shared_ptr<SharedRoutingTable> table;
  std::shared_ptr<std::atomic<bool>> suspended;
  rt::WatchReceiver<NetworkState> network;
  std::optional<driftsock::DriftRuntime> transport;  // the runtime the node's sockets were made with
};

// A node whose loop runs.
struct RunningNode {
  CommandSender commands;
  std::shared_ptr<SharedRoutingTable> table;
  std::shared_ptr<std::atomic<bool>> suspended;
  rt::WatchReceiver<NetworkState> network;
  uint16_t port = 0;
  rt::TaskHandle<void> task;  // the loop; it ends after a Destroy command
  std::optional<driftsock::DriftRuntime> transport;  // as in NodeParts
};

namespace node {

// Binds both sockets, chooses the id, resolves the bootstrap entries and builds the node. Starts
// no task and sends nothing.
asio::awaitable<std::expected<NodeParts, DhtIoError>> create(NodeOptions options);

// create, then the loop task on the calling task's runtime.
asio::awaitable<std::expected<RunningNode, DhtIoError>> start(NodeOptions options);

// The node's task: serves its inputs until a Destroy command, then closes both sockets.
asio::awaitable<void> io_loop(std::unique_ptr<RpcNode> node);

// One command; true when the loop must shut down.
bool handle_command(RpcNode& node, NodeCommand command);
// One decoded message that the I/O layer passed on.
void on_message(RpcNode& node, io::datagram::NodeMessage message);
// The routing-table note of one received message: a verified sender is refreshed or added.
void note_sender(RpcNode& node, const Ipv4Peer& from, const std::optional<Bytes32>& id);
// The node list that NodeCommand::GetNodes answers: the nodes heard from most recently first
// (equal ticks in bucket order), each id once, at most `limit` of them (all when absent).
std::vector<std::pair<std::string, uint16_t>> get_nodes(const RoutingTable& table, std::optional<uint64_t> limit);
// Starts an iterative query for a caller; its answer comes on `reply` when the query ends.
void start_query(RpcNode& node, const Bytes32& target, bool internal, uint64_t command,
                 std::optional<std::vector<uint8_t>> value, bool commit, uint64_t concurrency,
                 std::optional<uint64_t> session, std::optional<rt::UnboundedSender<QueryReply>> reply_stream,
                 Reply<QueryResult> reply);
// Ends the queries of a session; returns how many there were.
uint64_t end_session_queries(RpcNode& node, uint64_t session);
// The first contact with the network, made when the loop starts and after a resume.
void start_bootstrap(RpcNode& node, const Bytes32& own_id);
// The bootstrap has ended: the waiters are answered.
void finish_bootstrap(RpcNode& node);
// The 5 s node tick: wake-up detection, stability check, liveness pings, refresh.
void node_tick(RpcNode& node);
// The refresh pass: a background FIND_NODE query toward a random known node (the own id when the
// table is empty) whose answers refill the table.
void refresh(RpcNode& node);
// An internal request with the default time-out and tries, owned by nobody; none when refused.
std::optional<uint16_t> send_internal(RpcNode& node, uint64_t command, Ipv4Peer to,
                                      std::optional<std::vector<uint8_t>> value = std::nullopt);
// The eviction pass over the pending newcomers; `newcomer` is already among them.
void ping_to_evict(RpcNode& node, RoutingNode newcomer);

// The node's address, firewall and adaptive state (node_address.cpp).
void publish_network_state(RpcNode& node);
// Ends the running firewall check and applies its outcome.
void apply_nat_window(RpcNode& node);
// An adaptive ephemeral node turns persistent when `sampled` is still the main window's verdict.
void update_public_address(RpcNode& node, const Ipv4Peer& sampled, const Ipv4Peer& candidate,
                           std::optional<NatWindow> window);
// After a long gap (a sleeping machine) or a resume: the node starts over on its upkeep clock.
void on_wakeup(RpcNode& node);
void set_adaptive(RpcNode& node, bool adaptive);
ReflexiveAnswer reflexive(const RpcNode& node);
// A reply to one of the firewall check's PING_NAT requests, and a request of it given up.
void on_nat_check_reply(RpcNode& node, io::SocketKind arrived_on, const Ipv4Peer& seen);
void on_nat_check_timeout(RpcNode& node);
// At the end of the first bootstrap: a node on the wildcard host takes the id of the address that
// most responders saw.
void id_from_bootstrap_samples(RpcNode& node);

// The own id under the table's lock.
Bytes32 own_id(const RpcNode& node);
rt::TimePoint now(const RpcNode& node);

}  // namespace node
}  // namespace meshquill_dht::rpc
