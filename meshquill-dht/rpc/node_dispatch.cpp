// The node's answers to its commands and to incoming messages.

#include <algorithm>

#include <fmt/format.h>

#include "diag/diag.hpp"
#include "driftsock/driftsock.hpp"
#include "meshquill-dht/io/cancel.hpp"
#include "meshquill-dht/io/replies.hpp"
#include "meshquill-dht/io/requests.hpp"
#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/peer.hpp"
#include "meshquill-dht/rpc/node.hpp"
#include "meshquill-dht/spawn_unit.hpp"

namespace meshquill_dht::rpc::node {

namespace {

using io::datagram::RequestMessage;
using io::datagram::ResponseMessage;

using commands::DELAYED_PING;
using commands::DOWN_HINT;
using commands::FIND_NODE;
using commands::PING;
using commands::PING_NAT;

// Tells only two states apart: whatever is refused while the node is not suspended comes out as
// Destroyed.
NodeError refusal(const RpcNode& node) {
  if (node.suspended->load()) return NodeError(NodeError::Suspended{});
  return NodeError(NodeError::Destroyed{});
}

// Returns void, so a handler can write "return answer(...)" to reply and leave in one step.
template <class Reply, class Value>
void answer(Reply& reply, Value&& value) {
  reply.send(std::forward<Value>(value));  // a caller that has gone drops it
}

// Links a request that was sent to what must happen when its response arrives; on_response finds
// the entry by tid. A tid used again replaces the old context, and a reply sender inside that one
// is dropped, which closes its caller's one-shot.
void store_context(RpcNode& node, uint16_t tid, RequestContext context) {
  node.contexts.insert_or_assign(tid, std::move(context));
}

// A FIND_NODE for the own id: the plain probe of a node.
io::requests::RequestDescription find_own_id(const RpcNode& node, Ipv4Peer to) {
  // The receiving side ignores an internal FIND_NODE without a target, so the own id has to be
  // given for the probe to be answered.
  return {.timeout_ms = std::nullopt,
          .to = std::move(to),
          .value = std::nullopt,
          .retries = std::nullopt,
          .command = FIND_NODE,
          .token = std::nullopt,
          .internal = true,
          .target = own_id(node),
          .expected_id = std::nullopt};
}

// Both parameters name the same command: c is for reading, command for moving parts out. The reply
// stays in place until create_request has returned, because it is needed for the refusal as well
// as for the stored context.
void on_request(RpcNode& node, const cmd::Request& c, cmd::Request&& command) {
  std::optional<io::RequestOwner> owner;
  // The session becomes the request's owner, by which a later CancelOwner finds it.
  if (c.session) owner = io::RequestOwner::session(*c.session);
  auto tid = io::requests::create_request(*node.io,
                                          {.timeout_ms = c.timeout_ms,
                                           .to = c.to,
                                           .value = std::move(command.value),
                                           .retries = c.retries,
                                           .command = c.command,
                                           .token = c.token,
                                           .internal = false,
                                           .target = c.target,
                                           .expected_id = std::nullopt},
                                          owner, std::move(command.socket), now(node));
  if (!tid) return answer(command.reply, std::unexpected(refusal(node)));
  store_context(node, *tid, context::RequestReply{std::move(command.reply)});
}

// Sends one request and forgets it. No context and no inflight entry is made here, so the caller
// hears nothing about failures; encoding and sending errors are only logged.
void on_relay(RpcNode& node, cmd::RelayRequest&& c) {
  io::IoState& io = *node.io;
  if (io.suspended) return;
  auto address = io::parse_socket_addr(c.to.host, c.to.port);
  if (!address) return;
  // A tid the caller brings is used as it is; a fresh one is taken from the node only when none
  // was given.
  std::optional<uint16_t> tid = c.tid;
  if (!tid) tid = io.take_tid();
  if (!tid) return;
  RpcRequest request{.tid = *tid,
                     .to = c.to,
                     .id = std::nullopt,
                     .token = std::nullopt,
                     .internal = false,
                     .command = c.command,
                     .target = c.target,
                     .value = std::move(c.value)};
  // A receiver running note_sender ignores a sender without an id. Leaving it out therefore keeps
  // a firewalled or ephemeral node, or one using a foreign socket, from being entered in that
  // table by this packet.
  if (!io.firewalled && !io.ephemeral && !c.socket) request.id = own_id(node);
  auto bytes = messages::encode_request(request);
  if (!bytes) {
    DIAG_WARN("meshquill_dht::io::relay", "relay: encode failed", diag::f("err", bytes.error().message()));
    return;
  }
  const auto kind = io.firewalled ? io::SocketKind::Client : io::SocketKind::Server;
  const io::DriftSocket* via = c.socket ? &*c.socket : nullptr;
  if (auto sent = io.send(*bytes, *address, kind, via); !sent)
    DIAG_WARN("meshquill_dht::io::relay", "relay: send_to failed", diag::f("err", sent.error().message()));
}

// A FIND_NODE sent once through another socket, outside the send window; it is never re-sent.
void on_request_via_socket(RpcNode& node, cmd::RequestViaSocket&& c) {
  io::IoState& io = *node.io;
  auto address = io::parse_socket_addr(c.to.host, c.to.port);
  if (io.suspended || !address) return answer(c.reply, std::unexpected(refusal(node)));
  auto tid = io.take_tid();
  if (!tid) return answer(c.reply, std::unexpected(refusal(node)));
  const Bytes32 target = own_id(node);
  RpcRequest request{.tid = *tid,
                     .to = c.to,
                     .id = std::nullopt,
                     .token = std::nullopt,
                     .internal = true,
                     .command = FIND_NODE,
                     .target = target,
                     .value = std::nullopt};
  if (!io.ephemeral) request.id = target;
  auto bytes = messages::encode_request(request);
  if (!bytes) {
    DIAG_WARN("meshquill_dht::io::requests", "send_request_via_socket: encode failed",
              diag::f("err", bytes.error().message()));
    return answer(c.reply, std::unexpected(refusal(node)));
  }
  // The datagram goes out before anything is recorded, so a failed send leaves no inflight entry
  // or context to take back.
  if (auto sent = driftsock::send_datagram(c.socket, *bytes, *address); !sent) {
    DIAG_WARN("meshquill_dht::io::requests", "send_request_via_socket: send_to failed",
              diag::f("err", sent.error().message()));
    return answer(c.reply, std::unexpected(refusal(node)));
  }
  // This path calls driftsock directly and so keeps the counters itself. The size has to be read
  // before the datagram is moved into the inflight entry below.
  io.sent_bytes->fetch_add(bytes->size(), std::memory_order_relaxed);
  ++io.inflight_count;
  ++io.created;
  // One time reading serves both fields, so the deadline lies exactly 1000 ms after created_at.
  // The single send is already counted in sends, and a retry limit of 0 allows no other.
  const auto t = now(node);
  io.inflight.push_back(io::InflightRequest{.owner = std::nullopt,
                                            .to = c.to,
                                            .datagram = std::move(*bytes),
                                            .deadline = t + std::chrono::milliseconds(1000),
                                            .created_at = t,
                                            .timeout = std::chrono::milliseconds(1000),
                                            .address = *address,
                                            .command = FIND_NODE,
                                            .explicit_socket = std::nullopt,
                                            .sends = 1,
                                            .retry_limit = 0,
                                            .tid = *tid,
                                            .internal = true,
                                            .target = target,
                                            .expected_id = std::nullopt,
                                            .socket_kind = io::SocketKind::Client});
  // SocketReply rather than SimpleReply: the caller gets the same kind of answer, but on_response
  // can tell that the address reported in it belongs to another socket.
  store_context(node, *tid, context::SocketReply{std::move(c.reply)});
}

// Bytes are counted before parsing, so a datagram that yields no message still shows up in the
// total. One that does takes the same path through on_message as other messages.
void on_forwarded(RpcNode& node, std::span<const uint8_t> datagram, const SocketAddr& from,
                  std::optional<io::DriftSocket> socket) {
  node.io->received_bytes->fetch_add(datagram.size(), std::memory_order_relaxed);
  if (auto message = io::datagram::process_datagram(*node.io, datagram, from, std::move(socket),
                                                    io::SocketKind::Client, now(node)))
    on_message(node, std::move(*message));
}

void suspend(RpcNode& node) {
  // Setting the flag and testing it are one step, so a second suspend does nothing, and refusal
  // reports Suspended from here on.
  if (node.suspended->exchange(true)) return;
  io::requests::clear_on_suspend(*node.io);
  node.bootstrap_query.reset();
  node_query::drop_all(node);
  // The contexts that would count these pings down are cleared below, so the count has to start
  // again from zero.
  node.eviction_pings = 0;
  // With the requests cleared, callers still waiting are told now. Liveness, eviction and firewall
  // contexts have no caller and simply go with the map.
  for (auto& [tid, context] : node.contexts) {
    std::visit(
        [&]<class C>(C& c) {
          if constexpr (std::is_same_v<C, context::SimpleReply> || std::is_same_v<C, context::SocketReply> ||
                        std::is_same_v<C, context::RequestReply>)
            c.reply.send(std::unexpected(NodeError(NodeError::Suspended{})));
        },
        context);
  }
  node.contexts.clear();
  node.nat_check.reset();
}

void resume(RpcNode& node) {
  if (!node.suspended->load()) return;
  // The io flag has to fall before any query starts, since sending paths such as on_relay and
  // on_request_via_socket give up while it is set.
  node.io->suspended = false;
  node.suspended->exchange(false);
  node.last_tick = now(node);
  on_wakeup(node);
  // suspend threw away a running bootstrap query, so a node that had not finished starts over; its
  // waiters are still in the list and are answered by finish_bootstrap.
  if (node.bootstrapped) refresh(node);
  else start_bootstrap(node, own_id(node));
}

// The reply goes back with the request's tid, through the socket and socket kind it came in on.
io::replies::ReplyDescription standard_reply(const RequestMessage& m) {
  return {.value = std::nullopt,
          .error = 0,
          .explicit_socket = m.explicit_socket,
          .tid = m.request.tid,
          .socket_kind = m.socket_kind,
          .closer_target = m.request.target,
          .include_token = true};
}

// Differs from standard_reply in two fields only: the error code is set and no token is handed
// out.
io::replies::ReplyDescription error_reply(const RequestMessage& m) {
  auto reply = standard_reply(m);
  reply.error = ERROR_UNHANDLED;
  reply.include_token = false;
  return reply;
}

// Reads the first four bytes, lowest first; the caller must have checked the length. Bytes E8 03
// 00 00 give 232 + 3 * 256 = 1000. Widening each byte before the shift keeps a high top byte out
// of the sign bit of an int.
uint32_t read_u32(const std::vector<uint8_t>& v) {
  return uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 | uint32_t(v[3]) << 24;
}

// Another node says a node of the table went down: it is pinged, at most once per tick, and goes
// only when that ping fails. The hint alone never changes the table.
void check_hinted(RpcNode& node, const std::vector<uint8_t>& value) {
  // The caller has made sure of six bytes: four for the host, then the port with its low byte
  // first. Port bytes 39 30 (hex) are 0x3039, port 12345.
  const Ipv4Peer hinted{fmt::format("{}.{}.{}.{}", value[0], value[1], value[2], value[3]),
                        uint16_t(value[4] | value[5] << 8)};
  const Bytes32 id = peer::node_id(hinted);
  std::optional<RoutingNode> target = node.table->with([&](RoutingTable& t) -> std::optional<RoutingNode> {
    RoutingNode* known = t.get_mut(id);
    // An unknown node needs no check, and one already pinged or heard from in this tick is
    // skipped, so a flood of hints costs one ping per node and tick.
    if (!known || known->pinged >= node.tick) return std::nullopt;
    // Copied before the marks are set, so that the host, port and last seen tick can be used after
    // the table access has ended.
    RoutingNode before = *known;
    ++known->down_hints;
    known->pinged = node.tick;
    return before;
  });
  if (!target) return;
  auto tid = send_internal(node, PING, Ipv4Peer{target->host, target->port});
  // The old seen tick is the yardstick: note_sender raises it when the node answers with its
  // verified id, and on_response then leaves the node in the table.
  if (tid) store_context(node, *tid, context::Liveness{id, target->seen});
}

// A delayed ping's place, given back when the holder goes.
struct HeldPingPlace {
  std::shared_ptr<DelayedPingPlaces> places;
  std::string host;
  HeldPingPlace(std::shared_ptr<DelayedPingPlaces> p, std::string h) : places(std::move(p)), host(std::move(h)) {}
  // Moving a shared_ptr leaves the source null, which the destructor tests, so a place is given
  // back once however often the holder is moved. Declaring the move constructor also rules out
  // copies.
  HeldPingPlace(HeldPingPlace&&) noexcept = default;
  HeldPingPlace& operator=(HeldPingPlace&&) = delete;
  ~HeldPingPlace() {
    if (places) places->give_back(host);
  }
};

// Holds a delayed ping's place until its reply is posted, or until the task goes unstarted.
asio::awaitable<void> counted_delay(HeldPingPlace place, asio::awaitable<void> wait) {
  (void)place;
  // place is a parameter held by value in the coroutine frame, so it lives until that frame is
  // destroyed, after the wait has ended.
  co_await std::move(wait);
}

// The answer slot of a request that is answered later: by a delayed ping or by a peer handler.
ReplyEvent reply_event_for(const RequestMessage& m) {
  // Copies what the reply will need, because the message itself is gone when the answer comes.
  return ReplyEvent{.to = m.from,
                    .value = std::nullopt,
                    .reply_socket = m.explicit_socket,
                    .socket_kind = m.socket_kind,
                    .error = 0,
                    .tid = m.request.tid,
                    .closer_target = m.request.target};
}

void on_internal_request(RpcNode& node, RequestMessage& m) {
  const auto& value = m.request.value;
  switch (m.request.command) {
    case PING:
      io::replies::send_reply_internal(*node.io, m.from, standard_reply(m));
      return;
    case DOWN_HINT:
      // Too short a hint is skipped, yet the sender still gets its normal reply.
      if (value && value->size() >= 6) check_hinted(node, *value);
      io::replies::send_reply_internal(*node.io, m.from, standard_reply(m));
      return;
    case PING_NAT: {
      // The reply goes to the sender's host but to the port named in the payload, so it arrives
      // only if that port can be reached. A missing or zero port gives nowhere to send to, and the
      // request is left unanswered.
      if (!value || value->size() < 2) return;
      const uint16_t port = uint16_t((*value)[0] | (*value)[1] << 8);
      if (port == 0) return;
      io::replies::send_reply_internal(*node.io, Ipv4Peer{m.from.host, port}, standard_reply(m));
      return;
    }
    case FIND_NODE:
      if (m.request.target) io::replies::send_reply_internal(*node.io, m.from, standard_reply(m));
      return;
    case DELAYED_PING: {
      if (!value || value->size() < 4) return;
      const uint32_t delay = read_u32(*value);
      // The delay is tested first, so a request refused for asking too long does not take a place.
      // After a successful try_take the place must reach a HeldPingPlace, whose destructor gives
      // it back.
      if (delay > MAX_PING_DELAY_MS || !node.delayed_pings->try_take(m.from.host)) {
        io::replies::send_reply_internal(*node.io, m.from, error_reply(m));
        return;
      }
      ReplyEvent event = reply_event_for(m);
      auto wait = node_events::post_delayed(std::chrono::milliseconds(delay), std::move(event), node.events_tx);
      spawn_unit::spawn_detached(node.executor, counted_delay(HeldPingPlace(node.delayed_pings, m.from.host), std::move(wait)));
      return;
    }
    default:
      io::replies::send_reply_internal(*node.io, m.from, error_reply(m));
  }
}

// Hands a request that is not internal to one subscriber and returns at once. The handler answers
// through the responder's one-shot, and a spawned task passes the result on to the node's event
// channel.
void on_peer_request(RpcNode& node, RequestMessage& m) {
  auto [tx, rx] = rt::oneshot<HandlerAnswer>();
  IncomingRequest incoming{.request = m.request,
                           .from = m.from,
                           .verified_id = m.verified_id,
                           .socket_kind = m.socket_kind,
                           .socket = m.explicit_socket,
                           .responder = RequestResponder(std::move(tx)),
                           .arrived_on = m.explicit_socket};
  // socket stays empty for a request that came in on one of the node's own sockets, while
  // arrived_on is then filled with that socket.
  if (!incoming.arrived_on) {
    incoming.arrived_on = m.socket_kind == io::SocketKind::Server ? node.sockets->server : node.sockets->client;
  }
  bool delivered = false;
  // One pass: the first open subscriber takes the request, closed ones go wherever they stand. A
  // refused send must leave the request whole for the next subscriber (its responder included),
  // so it goes through send_all, which moves nothing out when the channel is closed.
  std::erase_if(node.subscribers, [&](rt::UnboundedSender<IncomingRequest>& s) {
    // With subscribers closed, open, closed, the first is removed by its failed send, the second
    // takes the request and the third is removed here.
    if (delivered) return s.is_closed();
    if (s.send_all(&incoming, &incoming + 1)) {
      delivered = true;
      return false;
    }
    return true;  // its reader has gone
  });
  if (!delivered) {
    io::replies::send_reply_internal(*node.io, m.from, error_reply(m));
    return;
  }
  ReplyEvent event = reply_event_for(m);
  spawn_unit::spawn_detached(node.executor,
                             node_responses::forward_handler_reply(std::move(event), std::move(rx), node.events_tx));
}

SimpleResponse simple_response(const ResponseMessage& m) {
  SimpleResponse r{.from = m.from,
                   .closer_nodes = m.response.closer_nodes,
                   .to = std::nullopt,
                   .elapsed = m.elapsed,
                   .id = m.verified_id};
  // Port 0 or an empty host means the responder reported no address, which is passed on as an
  // absent value. note_sample applies the same test.
  if (m.response.to.port != 0 && !m.response.to.host.empty()) r.to = m.response.to;
  return r;
}

// Ticks during which one responder's address report counts only once.
constexpr uint64_t SAMPLE_TICKS = 12;
// The purge starts at 256 sources and removes only those old enough to count again, so recent
// sources can keep the map above this size.
constexpr size_t SAMPLE_SOURCES_PURGE = 255;
constexpr size_t REPORTERS = 3;

// Ticks are unsigned, so a later "then" must not be subtracted: age(5, 7) is 0, not a huge number.
uint64_t age(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// The address a responder saw this node's request come from.
void note_sample(RpcNode& node, const ResponseMessage& m, bool filtered) {
  const Ipv4Peer& seen = m.response.to;
  if (seen.port == 0 || seen.host.empty()) return;
  // Bootstrap samples are taken before the filter and the per-source limit, so repeated and
  // filtered reports are kept as well.
  if (node.id_from_samples) node.bootstrap_samples.push_back(seen);
  if (filtered) return;
  const auto source = std::make_pair(m.from.host, m.from.port);
  // A source counted at tick 20 is ignored up to tick 31 and counts again at 32. Ignored reports
  // do not renew the stamp, so a source that reports constantly still counts every 12 ticks.
  if (auto it = node.sample_sources.find(source);
      it != node.sample_sources.end() && age(node.tick, it->second) < SAMPLE_TICKS)
    return;
  if (node.sample_sources.size() > SAMPLE_SOURCES_PURGE)
    std::erase_if(node.sample_sources, [&](const auto& e) { return age(node.tick, e.second) >= SAMPLE_TICKS; });
  node.sample_sources.insert_or_assign(source, node.tick);
  auto& reporters = node.nat.reporters;
  // Collects the first three different reporters; later ones still add their sample to the window.
  if (reporters.size() < REPORTERS && std::find(reporters.begin(), reporters.end(), m.from) == reporters.end())
    reporters.push_back(m.from);
  node.nat.window.add_sample(seen.host, seen.port);
}

void on_response(RpcNode& node, ResponseMessage&& m) {
  auto it = node.contexts.find(m.tid);
  // Answers to probes through other sockets and to firewall checks say nothing about the address
  // of the node's own socket.
  const bool filtered = it != node.contexts.end() && (std::holds_alternative<context::SocketReply>(it->second) ||
                                                      std::holds_alternative<context::NatCheck>(it->second));
  note_sample(node, m, filtered);
  if (it == node.contexts.end()) {
    node_query::on_response(node, m);  // a query's answer, or a late response
    return;
  }
  // Taken out and erased before the visit, so a handler that changes the map cannot invalidate the
  // entry being worked on, and a second response with this tid finds no context.
  RequestContext context = std::move(it->second);
  node.contexts.erase(it);
  std::visit(
      [&]<class C>(C& c) {
        if constexpr (std::is_same_v<C, context::SimpleReply> || std::is_same_v<C, context::SocketReply>) {
          answer(c.reply, simple_response(m));
        } else if constexpr (std::is_same_v<C, context::RequestReply>) {
          answer(c.reply, std::move(m));
        } else if constexpr (std::is_same_v<C, context::Liveness>) {
          node.table->with([&](RoutingTable& t) {
            // note_sender has run by now. If the response carried the node's verified id, seen is
            // past the stored tick and the node stays; an answer that did not prove it leaves seen
            // as it was, and the node goes.
            const RoutingNode* n = t.get(c.id);
            if (n && n->seen <= c.seen) t.remove(c.id);
          });
        } else if constexpr (std::is_same_v<C, context::NatCheck>) {
          on_nat_check_reply(node, m.socket_kind, m.response.to);
        } else if constexpr (std::is_same_v<C, context::Eviction>) {
          // The check keeps the count from dropping below zero.
          if (node.eviction_pings > 0) --node.eviction_pings;
          node.table->with([&](RoutingTable& t) {
            const RoutingNode* candidate = t.get(c.candidate.id);
            // The old node has shown itself since the ping was planned and keeps its place; the
            // newcomer is not added here. Otherwise it is removed first, which frees the room that
            // add needs.
            if (candidate && candidate->seen > c.candidate_seen) return;
            t.remove(c.candidate.id);
            t.add(c.newcomer);
          });
        }
      },
      context);
}

}  // namespace

// Lists nodes with the latest seen first and each id once. The pointers refer into the table, so
// it must not change during the call. With limit 2 and seen ticks 3, 9, 7, 7, the result is the 9
// and the first of the 7s; limit 0 gives none and an absent limit gives them all.
std::vector<std::pair<std::string, uint16_t>> get_nodes(const RoutingTable& table, std::optional<uint64_t> limit) {
  std::vector<const RoutingNode*> all;
  for (size_t b = 0; b < RoutingTable::BUCKETS; ++b)
    for (const auto& n : table.bucket(b)) all.push_back(&n);
  std::stable_sort(all.begin(), all.end(), [](const RoutingNode* a, const RoutingNode* b) { return a->seen > b->seen; });
  std::vector<std::pair<std::string, uint16_t>> out;
  std::vector<Bytes32> taken;
  for (const RoutingNode* n : all) {
    if (limit && out.size() >= *limit) break;
    if (std::find(taken.begin(), taken.end(), n->id) != taken.end()) continue;
    taken.push_back(n->id);
    out.emplace_back(n->host, n->port);
  }
  return out;
}

// Runs for requests and responses alike, but only a verified id counts. The own id is kept out of
// the table, and a known node gets fresh ticks while its stored host and port stay.
void note_sender(RpcNode& node, const Ipv4Peer& from, const std::optional<Bytes32>& id) {
  if (!id) return;
  std::optional<RoutingNode> newcomer;
  node.table->with([&](RoutingTable& t) {
    if (*id == t.id()) return;
    if (RoutingNode* known = t.get_mut(*id)) {
      // Setting pinged too means that a down hint arriving in the same tick causes no ping.
      known->seen = known->pinged = node.tick;
      return;
    }
    // A full bucket parks the newcomer in the pending list, where the eviction pass finds it.
    newcomer = RoutingNode{.id = *id, .host = from.host, .port = from.port, .added = node.tick, .seen = node.tick,
                           .pinged = node.tick};
    // newcomer stays set only when add refused it, and that alone leads to an eviction ping.
    if (t.add(*newcomer)) newcomer.reset();
  });
  if (newcomer) ping_to_evict(node, std::move(*newcomer));
}

// True only for Destroy. The command is held by value, so a reply sender that no branch moved away
// is dropped on return, which closes it. A command type without a branch would compile and do
// nothing, so a new one must be added to this chain.
bool handle_command(RpcNode& node, NodeCommand command) {
  return std::visit(
      [&]<class C>(C& c) -> bool {
        if constexpr (std::is_same_v<C, cmd::WaitBootstrapped>) {
          // Later callers are answered at once; earlier ones are parked until finish_bootstrap.
          if (node.bootstrapped) answer(c.reply, SmallResult(0));
          else node.bootstrap_waiters.push_back(std::move(c.reply));
        } else if constexpr (std::is_same_v<C, cmd::SimpleRequest>) {
          auto tid = io::requests::create_request(*node.io, find_own_id(node, c.to), std::nullopt, std::nullopt,
                                                  now(node));
          if (!tid) answer(c.reply, std::unexpected(refusal(node)));
          else store_context(node, *tid, context::SimpleReply{std::move(c.reply)});
        } else if constexpr (std::is_same_v<C, cmd::FindQuery>) {
          start_query(node, c.target, true, FIND_NODE, std::nullopt, false, node.options.concurrency, c.session,
                      std::nullopt, std::move(c.reply));
        } else if constexpr (std::is_same_v<C, cmd::Query>) {
          start_query(node, c.target, false, c.command, std::move(c.value), c.commit,
                      c.concurrency.value_or(node.options.concurrency), c.session, std::move(c.reply_stream),
                      std::move(c.reply));
        } else if constexpr (std::is_same_v<C, cmd::Request>) {
          on_request(node, c, std::move(c));
        } else if constexpr (std::is_same_v<C, cmd::CancelOwner>) {
          // Cancelling returns the tids that were in flight. Their contexts have to go as well,
          // since no response will be matched to them; callers of plain requests are told, other
          // contexts are erased silently. The session's queries are ended separately below.
          auto tids = io::cancel::cancel_owner(*node.io, io::RequestOwner::session(c.session));
          uint64_t answered = 0;
          for (uint16_t tid : tids) {
            auto it = node.contexts.find(tid);
            if (it == node.contexts.end()) continue;
            if (auto* r = std::get_if<context::RequestReply>(&it->second)) {
              r->reply.send(std::unexpected(NodeError(NodeError::RequestFailed{"destroyed"})));
              ++answered;
            }
            node.contexts.erase(it);
          }
          const uint64_t queries = end_session_queries(node, c.session);
          DIAG_DEBUG("meshquill_dht::rpc::node_query", "destroy_session", diag::f("session", c.session),
                     diag::f("requests", answered), diag::f("queries", queries),
                     diag::f("table_len", node.table->with([](const RoutingTable& t) { return t.size(); })));
        } else if constexpr (std::is_same_v<C, cmd::RelayRequest>) {
          on_relay(node, std::move(c));
        } else if constexpr (std::is_same_v<C, cmd::SendReply>) {
          // A suspended node drops the reply without a word, as the command has no way to answer.
          if (!node.io->suspended)
            io::replies::send_reply_internal(
                *node.io, c.to,
                {.value = std::move(c.value),
                 .error = 0,
                 .explicit_socket = std::nullopt,
                 .tid = c.tid,
                 .socket_kind = node.io->firewalled ? io::SocketKind::Client : io::SocketKind::Server,
                 .closer_target = c.closer_target,
                 .include_token = true});
        } else if constexpr (std::is_same_v<C, cmd::SubscribeRequests>) {
          auto [tx, rx] = rt::unbounded_channel<IncomingRequest>();
          // If the caller has gone, the receiver is dropped with the answer, and on_peer_request
          // removes this sender once it finds the channel closed.
          node.subscribers.push_back(std::move(tx));
          answer(c.reply, std::move(rx));
        } else if constexpr (std::is_same_v<C, cmd::TableSize>) {
          answer(c.reply, uint64_t(node.table->with([](const RoutingTable& t) { return t.size(); })));
        } else if constexpr (std::is_same_v<C, cmd::GetNodes>) {
          answer(c.reply, node.table->with([&](const RoutingTable& t) { return get_nodes(t, c.limit); }));
        } else if constexpr (std::is_same_v<C, cmd::Destroy>) {
          // Set before the answer goes out, so the node is already marked when the caller wakes.
          node.destroyed = true;
          answer(c.reply, SmallResult(0));
          return true;
        } else if constexpr (std::is_same_v<C, cmd::Suspend>) {
          // The done signal is dropped with the command after suspend has returned, so the waiting
          // caller wakes only when everything is cleared. Resume and SetAdaptive end the same way.
          suspend(node);
        } else if constexpr (std::is_same_v<C, cmd::Resume>) {
          resume(node);
        } else if constexpr (std::is_same_v<C, cmd::LocalPort>) {
          answer(c.reply, SmallResult(node.bound_port));
        } else if constexpr (std::is_same_v<C, cmd::NodeId>) {
          answer(c.reply, std::optional<Bytes32>(own_id(node)));
        } else if constexpr (std::is_same_v<C, cmd::ConnectionSocket>) {
          answer(c.reply, node.io->firewalled ? node.sockets->client : node.sockets->server);
        } else if constexpr (std::is_same_v<C, cmd::ServerSocket>) {
          answer(c.reply, node.sockets->server);
        } else if constexpr (std::is_same_v<C, cmd::SetAdaptive>) {
          set_adaptive(node, c.adaptive);
        } else if constexpr (std::is_same_v<C, cmd::Reflexive>) {
          answer(c.reply, reflexive(node));
        } else if constexpr (std::is_same_v<C, cmd::RequestViaSocket>) {
          on_request_via_socket(node, std::move(c));
        } else if constexpr (std::is_same_v<C, cmd::ForwardedResponse>) {
          on_forwarded(node, c.datagram, c.from, std::nullopt);
        } else if constexpr (std::is_same_v<C, cmd::ForwardedRequest>) {
          // A transport packet that reached the wrong reader is not the node's.
          if (c.datagram.size() > 19 && c.datagram[0] == 0xFF) {
            // on_forwarded is not reached for such a packet, so its bytes are counted here, once.
            node.io->received_bytes->fetch_add(c.datagram.size(), std::memory_order_relaxed);
            return false;
          }
          on_forwarded(node, c.datagram, c.from, std::move(c.socket));
        }
        return false;
      },
      command);
}

void on_message(RpcNode& node, io::datagram::NodeMessage message) {
  if (auto* request = std::get_if<RequestMessage>(&message)) {
    // The sender has to be noted before the message is handled: on_response judges liveness and
    // eviction pings by the seen tick that this call updates.
    note_sender(node, request->from, request->verified_id);
    if (request->request.internal) on_internal_request(node, *request);
    else on_peer_request(node, *request);
    return;
  }
  auto& response = std::get<ResponseMessage>(message);
  note_sender(node, response.from, response.verified_id);
  on_response(node, std::move(response));
}

void finish_bootstrap(RpcNode& node) {
  node.bootstrapped = true;
  // The list is emptied before the answers go out, so a second call finds no one to answer twice.
  for (auto& waiter : std::exchange(node.bootstrap_waiters, {})) answer(waiter, SmallResult(0));
}

}  // namespace meshquill_dht::rpc::node
