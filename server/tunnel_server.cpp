/*
 * Brings the tunnel server up in a fixed order: seed, key pair, firewall, facade server, listen,
 * connection loop, first record publish, refresh task. Each step uses results of earlier ones, and
 * the key pair made from the seed serves the listen, the publish and the refresh alike. Errors
 * take two routes: start returns those of the seed, the server creation and the first publish,
 * while the outcome of the listen goes through a ListenContext that carries the status cell and
 * the fatal-message channel. The small builders at the top gather the role's fields into the
 * contexts those steps take.
 */
#include "server/tunnel_server.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <asio/this_coro.hpp>

#include "dht/factory.hpp"
#include "dht/host_info.hpp"
#include "dht/z32.hpp"
#include "server/connection.hpp"
#include "server/record.hpp"
#include "server/start.hpp"

namespace server {

using cli::LogLevel;
using cli::log::write_line;
using meshquill_dht::PeerDhtError;

namespace {

// Built outside the coroutine: g++ 12 can mishandle structs with texts brace-initialised in a
// coroutine frame.
ListenContext listen_context(const TunnelServer& role, std::string printed_key) {
  return ListenContext{role.logger, std::move(printed_key), role.status, role.fatal_tx};
}

// The protocol mode is worked out once here and the connection counts start fresh, so both belong
// to this one start of the server.
ConnectionContext connection_context(const TunnelServer& role, const TargetOptions& target) {
  return ConnectionContext{
      .logger = role.logger,
      .host = target.host,
      .port = target.port,
      .counts = std::make_shared<PeerConnectionCounts>(),
      .mode = start::protocol_mode(target.udp),
  };
}

RunningState running_state(dht::DhtServer server, const meshquill_dht::KeyPair& key_pair, std::string record_text,
                           std::vector<rt::TaskHandle<void>> tasks, TargetOptions target, bool is_private) {
  return RunningState{
      .server = std::move(server),
      .key_pair = key_pair,
      .record_text = std::move(record_text),
      .tasks = std::move(tasks),
      .target = std::move(target),
      .is_private = is_private,
  };
}

refresh::RefreshContext refresh_context(const TunnelServer& role, std::string record_text,
                                        const meshquill_dht::KeyPair& key_pair) {
  return refresh::RefreshContext{role.logger, std::move(record_text), role.dht, role.fatal_tx, key_pair};
}

}  // namespace

namespace listen {

// Both parameters are taken by value so that the coroutine owns them: it runs in a spawned task
// while start carries on and moves its own server away.
asio::awaitable<ListenResult> listen(dht::DhtServer server, meshquill_dht::KeyPair key_pair) {
  co_return co_await dht::server::listen(std::move(server), std::move(key_pair));
}

// The checks are ordered: a destroyed DHT is reported even when the server is closed as well.
// Nothing is changed here; the caller starts the listen only when this returns nothing.
std::optional<dht::DhtError> fails_at_once(const dht::DhtServer& server) {
  if (server.dht.state->destroyed.load()) return dht::DhtError(dht::DhtError::Destroyed{});
  std::shared_ptr<meshquill_dht::server::ServerShared> handle;
  bool closed = false;
  {
    // handle and closed are read under one lock so that they belong together. The shared pointer
    // then keeps the server alive while its state is asked for without the lock.
    std::lock_guard guard(server.record->slot_lock);
    handle = server.record->handle;
    closed = server.record->closed;
  }
  if (closed || !handle) return dht::coded_error_message(PeerDhtError(PeerDhtError::ServerClosed{}));
  switch (handle->state()) {
    // A listen still in progress counts as already listening, so a second one is refused before
    // the first has finished.
    case meshquill_dht::server::ListenState::Starting:
    case meshquill_dht::server::ListenState::Listening:
      return dht::coded_error_message(PeerDhtError(PeerDhtError::AlreadyListening{}));
    case meshquill_dht::server::ListenState::Closed:
      return dht::coded_error_message(PeerDhtError(PeerDhtError::ServerClosed{}));
    case meshquill_dht::server::ListenState::Idle:
      break;
  }
  return std::nullopt;
}

}  // namespace listen

// The DHT is made first, so a failure returns before a role exists. On success the role has its
// default status cell and an empty running until start fills it.
asio::awaitable<std::expected<std::shared_ptr<TunnelServer>, ServerError>> TunnelServer::create(
    std::shared_ptr<const dht::DhtOptions> dht_options, cli::Logger logger, rt::UnboundedSender<std::string> fatal_tx) {
  auto made = co_await dht::factory::create_dht(std::move(dht_options));
  if (!made) co_return std::unexpected(ServerError(std::move(made.error())));
  auto role = std::make_shared<TunnelServer>();
  role->dht = std::move(*made);
  role->logger = std::move(logger);
  role->fatal_tx = std::move(fatal_tx);
  co_return role;
}

asio::awaitable<std::expected<void, ServerError>> TunnelServer::start(const ServerKeys& keys, TargetOptions target,
                                                                      rt::Random& random) {
  write_line(logger, LogLevel::Info, "Starting server");

  // The seed: the key setup's hexadecimal text, or 32 fresh bytes.
  std::string seed_text = keys.seed_hex;
  std::array<std::uint8_t, 32> seed{};
  if (!seed_text.empty()) {
    auto bytes = start::decode_seed_hex(seed_text);
    // Exactly 32 bytes are required. 64 hexadecimal digits give 32; a bad pair at position 10
    // leaves only 5, so damaged text ends here instead of giving a different key.
    if (bytes.size() != seed.size()) {
      sodium_memzero(bytes.data(), bytes.size());
      co_return std::unexpected(ServerError(dht::KeyError(dht::KeyError::SeedLength{})));
    }
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    sodium_memzero(bytes.data(), bytes.size());
  } else {
    random.fill(seed);
    // The fresh seed is written as text too, so the debug line below works the same for both
    // sources.
    seed_text = dht::key_to_hex(seed);
  }
  const meshquill_dht::KeyPair key_pair = meshquill_dht::KeyPair::from_seed(seed);
  write_line(logger, LogLevel::Debug, fmt::format("Generated key pair from seed: {}", start::mask_secret(seed_text)));
  // Wiped only now because the debug line was its last use; the binary seed is still needed below.
  sodium_memzero(seed_text.data(), seed_text.size());

  dht::server::ServerOptions server_options;
  std::string printed_key;
  if (keys.is_private) {
    // The firewall compares remote keys with the public key derived from the seed, so in this mode
    // the key to print is the seed, masked, and not the public key.
    server_options.firewall = start::private_firewall(key_pair.public_key);
    printed_key = start::mask_secret(dht::z32::encode(seed));
    write_line(logger, LogLevel::Info, "Using Private Mode");
  } else {
    printed_key = dht::z32::encode(key_pair.public_key);
    write_line(logger, LogLevel::Info, "Using Public Mode");
  }
  // Must come after the private branch, which encodes the seed for printing.
  sodium_memzero(seed.data(), seed.size());

  auto created = co_await dht::server::create(dht, std::move(server_options));
  if (!created) co_return std::unexpected(ServerError(std::move(created.error())));
  dht::DhtServer facade_server = created->server;
  write_line(logger, LogLevel::Debug, "Server created, awaiting listen");

  const auto ex = co_await asio::this_coro::executor;
  std::vector<rt::TaskHandle<void>> tasks;

  // The listen: reported at once when it cannot get anywhere, else finished in its own task
  // while the start goes on.
  ListenContext report_to = listen_context(*this, std::move(printed_key));
  // Exactly one branch consumes report_to, so a listen has its outcome reported through one path.
  // A failure here does not stop the start: the steps below still run.
  if (auto failed = listen::fails_at_once(facade_server)) {
    start::report_listen(std::move(report_to), std::unexpected(std::move(*failed)));
  } else {
    // The server is passed as a copy because facade_server is moved into running further down.
    tasks.push_back(rt::spawn(ex, listen::listen_task(listen::listen(facade_server, key_pair), std::move(report_to))));
  }

  ConnectionContext serving = connection_context(*this, target);
  tasks.push_back(rt::spawn(ex, connection::handle_incoming(std::move(serving), std::move(created->incoming))));

  std::string record_text = dht::host_info::record_text(target.host.value_or(jsval::Value()), target.udp,
                                                        target.port.value_or(jsval::Value()));
  write_line(logger, LogLevel::Debug, fmt::format("Initializing DHT with host info: {}", record_text));

  // Read before target is moved into running on the next statement; the warning at the end needs
  // the answer.
  const bool both = start::is_both(target.udp);
  // From here the tasks are held by the role and not by this coroutine's local vector. record_text
  // is copied because the publish and the refresh still use it.
  running.emplace(running_state(std::move(facade_server), key_pair, record_text, std::move(tasks), std::move(target),
                                keys.is_private));

  if (!running) co_return std::unexpected(ServerError(ServerError::NotStarted{}));
  // Awaited, so the refresh task is spawned only once a first record has been published.
  auto published = co_await record::publish(dht, key_pair, record_text, logger);
  if (!published) co_return std::unexpected(std::move(published.error()));

  refresh::RefreshContext refreshing = refresh_context(*this, std::move(record_text), key_pair);
  running->tasks.push_back(rt::spawn(ex, refresh::run(std::move(refreshing))));

  if (both) write_line(logger, LogLevel::Warn, start::TCP_UDP_WARNING);
  co_return std::expected<void, ServerError>{};
}

}  // namespace server
