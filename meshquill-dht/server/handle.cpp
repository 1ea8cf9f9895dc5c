/*
 * Runs the life of one server on a node: start spawns the actor that owns the server's state, and
 * the functions in handle steer it by sending commands over a channel. listen moves the shared
 * state from Idle through Starting to Listening, registers and announces the target and starts the
 * keepalive task; close withdraws the target again. ServerShared carries the listen state and the
 * keepalive task, each under its own mutex, and neither lock is held across a co_await. A
 * ServerHandle covers the span of listen in which a failure must undo the registration.
 */
#include "meshquill-dht/server/handle.hpp"

#include <asio/this_coro.hpp>

#include "meshquill-dht/peerdht/announce.hpp"
#include "meshquill-dht/peerdht/unannounce.hpp"
#include "meshquill-dht/server/actor.hpp"
#include "meshquill-dht/server/keepalive.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::server {

// The keepalive task holds its own copy of the command sender, which would keep the actor's
// channel open; stopping the task lets go of that copy as well.
ServerShared::~ServerShared() { handle::stop_keepalive(*this); }

ListenState ServerShared::state() {
  std::lock_guard lk(listen_mutex);
  return listen_state;
}

ServerHandle::~ServerHandle() {
  // listen disarms the guard once the state is settled, so this acts on an early return, on an
  // exception and when the coroutine is destroyed while suspended in the announce.
  if (armed_ && shared_) handle::drop(*shared_, target_);
}

asio::awaitable<std::shared_ptr<ServerShared>> start(peerdht::PeerDhtHandle node, peerdht::LocalServerReceiver local,
                                                     KeyPair key_pair, ServerOptions options, IncomingSender incoming,
                                                     std::optional<peerdht::ConnectContext> connect) {
  auto ex = co_await asio::this_coro::executor;
  if (!connect) connect = peerdht::ConnectContext::for_node(node, rpc::handle::transport_on(node.rpc, ex));
  // Has to read the options before they are moved into the state below. A connector set there
  // replaces the one in the context.
  if (options.relay_connector) connect->relay_connector = options.relay_connector;
  // Taken out first, because *connect itself is moved into the same state.
  driftsock::DriftRuntime runtime = connect->runtime;
  auto [commands_tx, commands_rx] = rt::unbounded_channel<ServerCommand>();
  auto [events_tx, events_rx] = rt::unbounded_channel<ServerEvent>();
  ServerState state{.node = node,
                    .options = std::move(options),
                    .runtime = std::move(runtime),
                    .key_pair = std::move(key_pair),
                    .incoming = std::move(incoming),
                    .relays = std::nullopt,
                    .listen_key_pair = std::nullopt,
                    .listen_target = {},
                    .table = {},
                    .connect = std::move(*connect)};
  // The actor gets both ends of the event channel, since the work it starts reports back to it by
  // event.
  spawn_unit::spawn_detached(ex, actor::run(std::move(state), std::move(local), std::move(commands_rx),
                                            std::move(events_rx), std::move(events_tx)));
  co_return std::make_shared<ServerShared>(std::move(node), std::move(commands_tx));
}

namespace handle {

void drop(ServerShared& shared, const Bytes32& target) {
  if (shared.node.router) peerdht::router::remove(*shared.node.router, target);
  shared.commands.send(CloseAll{});
  std::lock_guard lk(shared.listen_mutex);
  // Only Starting goes back to Idle, so that listen can be tried again; any other state stays as
  // it is.
  if (shared.listen_state == ListenState::Starting) shared.listen_state = ListenState::Idle;
}

asio::awaitable<std::vector<HolepunchRelay>> current_relays(const CommandSender& commands) {
  auto [tx, rx] = rt::oneshot<std::optional<std::vector<HolepunchRelay>>>();
  if (!commands.send(GetRelays{std::move(tx)})) co_return std::vector<HolepunchRelay>{};
  auto relays = co_await rx.recv();
  // The outer optional is empty when the actor dropped tx without answering, the inner one when it
  // answered that it has no list. Both look like an empty list to the caller.
  if (!relays || !*relays) co_return std::vector<HolepunchRelay>{};
  co_return std::move(**relays);
}

asio::awaitable<std::expected<std::vector<HolepunchRelay>, PeerDhtError>> listen(std::shared_ptr<ServerShared> shared,
                                                                                 KeyPair key_pair) {
  {
    // Check and change share one lock, so of two listens that start together one takes Starting
    // and the other gets AlreadyListening.
    std::lock_guard lk(shared->listen_mutex);
    switch (shared->listen_state) {
      case ListenState::Starting:
      case ListenState::Listening:
        co_return std::unexpected(PeerDhtError(PeerDhtError::AlreadyListening{}));
      case ListenState::Closed:
        co_return std::unexpected(PeerDhtError(PeerDhtError::ServerClosed{}));
      case ListenState::Idle:
        shared->listen_state = ListenState::Starting;
        break;
    }
  }
  const Bytes32 target = crypto::hash32(key_pair.public_key);
  // Armed before the first step that needs undoing: if the announce fails, drop removes the router
  // entry, sends CloseAll and puts the state back to Idle.
  ServerHandle guard(shared, target);
  auto ex = co_await asio::this_coro::executor;
  if (shared->node.router) peerdht::router::insert_local(*shared->node.router, target, rt::clock_of(ex).now());
  shared->commands.send(Listen{key_pair, target});
  auto announced = co_await peerdht::announce::announce(shared->node, target, key_pair);
  if (!announced) co_return std::unexpected(std::move(announced.error()));
  shared->commands.send(SetRelays{announced->announced});
  bool closed = false;
  {
    std::lock_guard lk(shared->listen_mutex);
    // The mutex was free during the announce, so the state is read again, and only an untouched
    // Starting may become Listening.
    if (shared->listen_state == ListenState::Starting) {
      shared->listen_state = ListenState::Listening;
      shared->key_pair = key_pair;
    } else {
      closed = true;
    }
  }
  // From here the guard must not act: after a success it would take the live entry out of the
  // router, and on the closed path close does the withdrawal, with the relay list that drop does
  // not have.
  guard.disarm();
  if (closed) {
    co_await close(*shared, key_pair, announced->announced);
    co_return std::unexpected(PeerDhtError(PeerDhtError::ServerClosed{}));
  }
  keepalive::KeepaliveConfig config{.node = shared->node,
                                    .base_interval = keepalive::BASE_INTERVAL,
                                    .commands = shared->commands,
                                    .key_pair = key_pair,
                                    .target = target,
                                    .cycles = keepalive::CYCLES};
  auto task = spawn_unit::spawn_on(ex, keepalive::run(std::move(config)));
  std::optional<rt::TaskHandle<void>> replaced;
  {
    std::lock_guard lk(shared->keepalive_mutex);
    // An earlier handle leaves the lock's scope in replaced, so it is released after the mutex is
    // free.
    replaced = std::exchange(shared->keepalive, std::move(task));
  }
  co_return std::move(announced->announced);
}

void stop_keepalive(ServerShared& shared) {
  std::optional<rt::TaskHandle<void>> task;
  {
    std::lock_guard lk(shared.keepalive_mutex);
    task = std::exchange(shared.keepalive, std::nullopt);
  }
  task.reset();  // aborts it
}

// shared is a reference and must outlive the awaited withdrawal; key_pair and relays are values
// that the coroutine owns.
asio::awaitable<void> close(ServerShared& shared, KeyPair key_pair, std::vector<HolepunchRelay> relays) {
  // No re-announce may race the withdrawal.
  stop_keepalive(shared);
  const Bytes32 target = crypto::hash32(key_pair.public_key);
  if (shared.node.router) peerdht::router::remove(*shared.node.router, target);
  std::vector<Ipv4Peer> nodes;
  for (const auto& r : relays) nodes.push_back(r.relay_address);
  co_await peerdht::unannounce::unannounce(shared.node, key_pair, std::move(nodes), target);
  // Sent once the unannounce is over, so the actor is told to release its clients only after the
  // withdrawal has been tried.
  shared.commands.send(CloseAll{});
}

}  // namespace handle
}  // namespace meshquill_dht::server
