/*
 * Turns calls on an RpcHandle into commands on the node's channel and waits for their answers. The
 * usual path creates a one-shot pair, puts the sender into a command and gives the receiver to ask
 * or ask_flat, which reduce a lost node to ChannelClosed. Cancelling rests on session ids: a
 * command may carry the id of its handle, and dropping the RpcSession that owns the id pushes a
 * CancelOwner for it. request, query and find_query use the handle's session as it is, while
 * request_to, request_via, query_all and find_query_all open a temporary one when there is none.
 */
#include "meshquill-dht/rpc/handle.hpp"

namespace meshquill_dht::rpc {

namespace {

// Shared by every node of the process, so a session id names one session wherever it goes.
std::atomic<uint64_t> next_session{1};

NodeError closed() { return NodeError(NodeError::ChannelClosed{}); }

// Success means only that the channel took the command, not that the node has acted on it.
std::expected<void, NodeError> push(const CommandSender& commands, NodeCommand command) {
  if (!commands.send(std::move(command))) return std::unexpected(closed());
  return {};
}

// Pushes the command and waits for its one-shot; a node that has gone, or drops the command
// unanswered, is ChannelClosed.
template <class T>
asio::awaitable<std::expected<T, NodeError>> ask(CommandSender commands, NodeCommand command,
                                                 rt::OneshotReceiver<T> rx) {
  // On a closed channel no answer can come, so this returns before waiting on rx.
  if (!commands.send(std::move(command))) co_return std::unexpected(closed());
  auto got = co_await rx.recv();
  if (!got) co_return std::unexpected(closed());
  co_return std::move(*got);
}

// As ask, for answers that carry the node's own error already.
template <class T>
asio::awaitable<std::expected<T, NodeError>> ask_flat(CommandSender commands, NodeCommand command,
                                                      rt::OneshotReceiver<std::expected<T, NodeError>> rx) {
  // Two layers come back. The outer error means that no answer arrived; an error reported by the
  // node is a value as far as ask is concerned, and the last line passes it on unchanged.
  auto got = co_await ask(std::move(commands), std::move(command), std::move(rx));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return std::move(*got);
}

cmd::Request request_command(const RpcHandle& h, RequestFields f, Ipv4Peer to, std::optional<DriftSocket> socket,
                             Reply<FullResult> reply) {
  cmd::Request r;
  // Assigns just the RequestFields base of the command; the members that the command adds are
  // filled in one by one below.
  static_cast<RequestFields&>(r) = std::move(f);
  r.session = h.session;
  r.to = std::move(to);
  r.socket = std::move(socket);
  r.reply = std::move(reply);
  return r;
}

// A template because RunningNode and NodeParts offer the same member names. The handle starts
// without a session, so it cancels nothing when it goes away.
template <class Parts>
RpcHandle handle_of(const Parts& parts) {
  return RpcHandle{.session = std::nullopt,
                   .commands = parts.commands,
                   .table = parts.table,
                   .suspended = parts.suspended,
                   .network = parts.network,
                   .transport = parts.transport};
}

}  // namespace

RpcHandle RpcHandle::of(const RunningNode& node) { return handle_of(node); }
RpcHandle RpcHandle::of(const NodeParts& parts) { return handle_of(parts); }

RpcSession& RpcSession::operator=(RpcSession&& other) noexcept {
  // Without this test a self-assignment would cancel the session that the object is meant to keep.
  if (this != &other) {
    // The session held so far is cancelled while its id and sender are still here; the next line
    // overwrites both.
    handle::drop_cancel_guard(handle_);
    handle_ = std::move(other.handle_);
    // A moved-from optional still holds its value, so without the reset the source's destructor
    // would cancel the session that now belongs to this object.
    other.handle_.session.reset();
  }
  return *this;
}

// The cancel is pushed before the handle's sender goes, so it reaches the node even when this
// was the last handle and the channel closes behind it.
RpcSession::~RpcSession() { handle::drop_cancel_guard(handle_); }

namespace handle {

// The copy shares the channel but gets a fresh id even when the given handle already has a
// session, so ending the new session does not name the old one. fetch_add returns the value before
// the increment, which makes the first id 1.
RpcSession new_session(const RpcHandle& handle) {
  RpcHandle copy = handle;
  copy.session = next_session.fetch_add(1);
  return RpcSession(std::move(copy));
}

// Does nothing for a handle without a session, as the source of a move assignment is. A failed
// push is ignored: with the channel closed, there is nobody left to receive the cancel.
void drop_cancel_guard(const RpcHandle& handle) {
  if (!handle.session || !handle.commands) return;
  (void)push(handle.commands, cmd::CancelOwner{*handle.session});
}

asio::awaitable<FullResult> request(RpcHandle handle, RequestFields fields, Ipv4Peer to,
                                    std::optional<DriftSocket> socket) {
  auto [tx, rx] = rt::oneshot<FullResult>();
  // The handle is only read here and not moved, because the next line still needs its sender.
  NodeCommand command = request_command(handle, std::move(fields), std::move(to), std::move(socket), std::move(tx));
  co_return co_await ask_flat<FullResponse>(handle.commands, std::move(command), std::move(rx));
}

namespace {

// The work of a handle without session gets a session of its own for the length of the call.
asio::awaitable<FullResult> guarded_request(RpcHandle handle, RequestFields fields, Ipv4Peer to,
                                            std::optional<DriftSocket> socket) {
  // The caller's session already covers the request, and whoever owns that session decides when it
  // is cancelled.
  if (handle.session) {
    auto r = co_await request(std::move(handle), std::move(fields), std::move(to), std::move(socket));
    co_return r;
  }
  // The session lives in the coroutine frame, so its destructor runs both after the answer and
  // when the frame is destroyed during the wait. In either case a CancelOwner follows.
  RpcSession session = new_session(handle);
  auto r = co_await request(session.handle(), std::move(fields), std::move(to), std::move(socket));
  co_return r;
}

asio::awaitable<QueryResult> ask_query(RpcHandle handle, NodeCommand command, rt::OneshotReceiver<QueryResult> rx) {
  co_return co_await ask_flat<std::vector<QueryReply>>(handle.commands, std::move(command), std::move(rx));
}

// Common to query, which passes no stream, and open_query_stream, which passes a live one. The
// handle's session is copied as it stands, even when empty.
cmd::Query query_command(const RpcHandle& handle, std::optional<uint64_t> concurrency,
                         std::optional<std::vector<uint8_t>> value, const Bytes32& target, uint64_t command,
                         bool commit, std::optional<rt::UnboundedSender<QueryReply>> stream, Reply<QueryResult> reply) {
  return cmd::Query{.concurrency = concurrency,
                    .value = std::move(value),
                    .target = target,
                    .command = command,
                    .commit = commit,
                    .session = handle.session,
                    .reply_stream = std::move(stream),
                    .reply = std::move(reply)};
}

}  // namespace

// Takes the same path as request_via with an empty socket in the command. Both provide a temporary
// session where needed, which a direct call to request does not.
asio::awaitable<FullResult> request_to(RpcHandle handle, RequestFields fields, Ipv4Peer to) {
  co_return co_await guarded_request(std::move(handle), std::move(fields), std::move(to), std::nullopt);
}

asio::awaitable<FullResult> request_via(RpcHandle handle, RequestFields fields, Ipv4Peer to, DriftSocket socket) {
  co_return co_await guarded_request(std::move(handle), std::move(fields), std::move(to), std::move(socket));
}

// Opens no session of its own. With a handle that has none, the command carries no id, so dropping
// the call pushes no cancel; query_all is the form that does.
asio::awaitable<QueryResult> query(RpcHandle handle, std::optional<uint64_t> concurrency,
                                   std::optional<std::vector<uint8_t>> value, Bytes32 target, uint64_t command,
                                   bool commit) {
  auto [tx, rx] = rt::oneshot<QueryResult>();
  // The command must be built before the handle is moved away below, since it copies the session
  // from it.
  NodeCommand c = query_command(handle, concurrency, std::move(value), target, command, commit, std::nullopt,
                                std::move(tx));
  co_return co_await ask_query(std::move(handle), std::move(c), std::move(rx));
}

asio::awaitable<QueryResult> query_all(RpcHandle handle, std::optional<uint64_t> concurrency,
                                       std::optional<std::vector<uint8_t>> value, Bytes32 target, uint64_t command,
                                       bool commit) {
  if (handle.session) {
    auto r = co_await query(std::move(handle), concurrency, std::move(value), target, command, commit);
    co_return r;
  }
  // If the next id is 7, the query goes out with session 7, and CancelOwner{7} is pushed when this
  // coroutine ends, whether it finished or was destroyed while waiting.
  RpcSession session = new_session(handle);
  auto r = co_await query(session.handle(), concurrency, std::move(value), target, command, commit);
  co_return r;
}

// FindQuery takes just a session, a target and the reply sender, so the caller has no say over
// concurrency, value or commit. As with query, a missing session stays missing.
asio::awaitable<QueryResult> find_query(RpcHandle handle, Bytes32 target) {
  auto [tx, rx] = rt::oneshot<QueryResult>();
  NodeCommand c = cmd::FindQuery{.session = handle.session, .target = target, .reply = std::move(tx)};
  co_return co_await ask_query(std::move(handle), std::move(c), std::move(rx));
}

asio::awaitable<QueryResult> find_query_all(RpcHandle handle, Bytes32 target) {
  if (handle.session) {
    auto r = co_await find_query(std::move(handle), target);
    co_return r;
  }
  // Must stay alive across the await below: a session dropped earlier would push its cancel while
  // the query is still running.
  RpcSession session = new_session(handle);
  auto r = co_await find_query(session.handle(), target);
  co_return r;
}

// Neither SimpleRequest nor RequestViaSocket is given the handle's session id, so dropping an
// RpcSession does not name these requests in its cancel.
asio::awaitable<SimpleResult> send_request(RpcHandle handle, Ipv4Peer to) {
  auto [tx, rx] = rt::oneshot<SimpleResult>();
  NodeCommand c = cmd::SimpleRequest{std::move(to), std::move(tx)};
  co_return co_await ask_flat<SimpleResponse>(handle.commands, std::move(c), std::move(rx));
}

asio::awaitable<SimpleResult> ping_via_socket(RpcHandle handle, Ipv4Peer to, DriftSocket socket) {
  auto [tx, rx] = rt::oneshot<SimpleResult>();
  NodeCommand c = cmd::RequestViaSocket{std::move(to), std::move(socket), std::move(tx)};
  co_return co_await ask_flat<SimpleResponse>(handle.commands, std::move(c), std::move(rx));
}

// No time limit is applied here: the caller waits until the node answers or drops the one-shot.
asio::awaitable<SmallResult> wait_bootstrapped(RpcHandle handle) {
  auto [tx, rx] = rt::oneshot<SmallResult>();
  NodeCommand c = cmd::WaitBootstrapped{std::move(tx)};
  co_return co_await ask_flat<uint16_t>(handle.commands, std::move(c), std::move(rx));
}

// Not a coroutine: the query is queued before the function returns, and the caller then reads
// replies and completion at its own pace.
QueryStream open_query_stream(const RpcHandle& handle, const Bytes32& target) {
  constexpr uint64_t FIND_PEER = 2;
  // A new session even when the handle has one. The returned QueryStream owns it, so dropping the
  // stream cancels this query and leaves the caller's other work alone.
  RpcSession session = new_session(handle);
  auto [stream_tx, stream_rx] = rt::unbounded_channel<QueryReply>();
  // The result of the push below can be ignored: if it fails, the command is destroyed together
  // with both senders, and the receivers see their channels closed.
  auto [tx, rx] = rt::oneshot<QueryResult>();
  (void)push(session.handle().commands, query_command(session.handle(), std::nullopt, std::nullopt, target,
                                                      FIND_PEER, false, std::move(stream_tx), std::move(tx)));
  return QueryStream{.completion = std::move(rx), .session = std::move(session), .replies = std::move(stream_rx)};
}

// With a transport in the handle, the new runtime takes over its settings and random source but
// runs on the given executor; otherwise it starts from default settings.
driftsock::DriftRuntime transport_on(const RpcHandle& handle, asio::any_io_executor ex) {
  if (!handle.transport) return driftsock::DriftRuntime(std::move(ex), driftsock::Settings{});
  return driftsock::DriftRuntime(std::move(ex), handle.transport->settings(), handle.transport->random_source());
}

// Nothing is reported back: if the node has gone, the datagram is dropped silently.
void forward_incoming_request(const RpcHandle& handle, const SocketAddr& from, std::vector<uint8_t> datagram,
                              DriftSocket socket) {
  (void)push(handle.commands, cmd::ForwardedRequest{std::move(datagram), from, std::move(socket)});
}

// Returns without waiting and carries no one-shot, so the result tells whether the command was
// queued, not whether a reply was sent. The same holds for send_relayed_request.
std::expected<void, NodeError> send_reply(const CommandSender& commands, uint16_t tid,
                                          std::optional<Bytes32> closer_target, const Ipv4Peer& to,
                                          std::optional<std::vector<uint8_t>> value) {
  return push(commands, cmd::SendReply{.to = to, .value = std::move(value), .tid = tid, .closer_target = closer_target});
}

std::expected<void, NodeError> send_relayed_request(const CommandSender& commands, uint64_t command,
                                                    std::optional<Bytes32> target,
                                                    std::optional<std::vector<uint8_t>> value, const Ipv4Peer& to,
                                                    uint16_t tid, std::optional<DriftSocket> socket) {
  return push(commands, cmd::RelayRequest{.to = to,
                                          .value = std::move(value),
                                          .command = command,
                                          .socket = std::move(socket),
                                          .tid = tid,
                                          .target = target});
}

}  // namespace handle

namespace handle_state {

// The one-shot delivers the receiving end of a channel, so one answer opens a lasting flow of
// requests. The answer has no error layer of its own, hence ask and not ask_flat.
asio::awaitable<Answer<rt::UnboundedReceiver<IncomingRequest>>> subscribe_requests(RpcHandle handle) {
  auto [tx, rx] = rt::oneshot<rt::UnboundedReceiver<IncomingRequest>>();
  NodeCommand c = cmd::SubscribeRequests{std::move(tx)};
  co_return co_await ask(handle.commands, std::move(c), std::move(rx));
}

asio::awaitable<Answer<std::vector<std::pair<std::string, uint16_t>>>> get_nodes(RpcHandle handle,
                                                                                std::optional<uint64_t> limit) {
  auto [tx, rx] = rt::oneshot<std::vector<std::pair<std::string, uint16_t>>>();
  NodeCommand c = cmd::GetNodes{.limit = limit, .reply = std::move(tx)};
  co_return co_await ask(handle.commands, std::move(c), std::move(rx));
}

// Waits for the node's answer. When the node has already gone, the caller gets ChannelClosed, not
// success.
asio::awaitable<SmallResult> destroy(RpcHandle handle) {
  auto [tx, rx] = rt::oneshot<SmallResult>();
  NodeCommand c = cmd::Destroy{std::move(tx)};
  co_return co_await ask_flat<uint16_t>(handle.commands, std::move(c), std::move(rx));
}

asio::awaitable<SmallResult> local_port(RpcHandle handle) {
  auto [tx, rx] = rt::oneshot<SmallResult>();
  NodeCommand c = cmd::LocalPort{std::move(tx)};
  co_return co_await ask_flat<uint16_t>(handle.commands, std::move(c), std::move(rx));
}

// An error means that no answer came, while an empty optional inside a good answer means that the
// node replied without an id.
asio::awaitable<Answer<std::optional<Bytes32>>> node_id(RpcHandle handle) {
  auto [tx, rx] = rt::oneshot<std::optional<Bytes32>>();
  NodeCommand c = cmd::NodeId{std::move(tx)};
  co_return co_await ask(handle.commands, std::move(c), std::move(rx));
}

asio::awaitable<Answer<DriftSocket>> connection_socket(RpcHandle handle) {
  auto [tx, rx] = rt::oneshot<DriftSocket>();
  NodeCommand c = cmd::ConnectionSocket{std::move(tx)};
  co_return co_await ask(handle.commands, std::move(c), std::move(rx));
}

asio::awaitable<Answer<ReflexiveAnswer>> reflexive(RpcHandle handle) {
  auto [tx, rx] = rt::oneshot<ReflexiveAnswer>();
  NodeCommand c = cmd::Reflexive{std::move(tx)};
  co_return co_await ask(handle.commands, std::move(c), std::move(rx));
}

// Fetches the whole reflexive answer and keeps one field. A caller that needs other fields as well
// should call reflexive once, so that all values come from the same answer.
asio::awaitable<Answer<uint64_t>> firewall(RpcHandle handle) {
  auto answer = co_await reflexive(std::move(handle));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return answer->firewall;
}

}  // namespace handle_state
}  // namespace meshquill_dht::rpc
