/*
 * Opens a client connection to a server key, either by a DHT connect alone or by racing that
 * against a local network search and direct dial. Each leg runs in its own task and reports its
 * result over one channel; the race feeds these reports to a small state machine that says whether
 * to wait, take a stream or give up with an error. Both legs use the same connect context, kept in
 * the Dht state, and build their result the same way, so callers cannot tell which leg won. A
 * further step wraps the connection as a tunnel stream and sends the optional tag.
 */
#include "dht/connect.hpp"

#include <mutex>
#include <variant>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "diag/diag.hpp"
#include "dht/check_order.hpp"
#include "lan/interfaces.hpp"
#include "lan/messages.hpp"
#include "meshquill-dht/peerdht/connect.hpp"
#include "meshquill-dht/peerdht/connect/finish.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"

namespace dht {

namespace pkg = meshquill_dht::peerdht;
using meshquill_dht::PeerDhtError;

meshquill_dht::peerdht::ConnectOptions to_package_options(const ConnectOptions& options) {
  pkg::ConnectOptions out;
  for (const auto& node : opts_map::map_key_addresses(options.nodes)) {
    out.relay_nodes.push_back(pkg::RelayNode{meshquill_dht::Ipv4Peer{node.host, node.port}, node.public_key});
  }
  // Copied only when set, so that an unset value leaves the package's default in place;
  // punch_delay is handed over even when unset.
  if (options.relay_keepalive) out.relay_keepalive = *options.relay_keepalive;
  out.punch_delay = options.punch_delay;
  out.relay_keys = options.relay;
  out.share_local_addresses = options.share_local_addresses;
  out.reusable_socket = options.route_reuse;
  if (options.decision) out.holepunch_veto = std::make_shared<const pkg::HolepunchVeto>(nodes::pack_node_lists(options.decision));
  return out;
}

pkg::ConnectContext node_context(const Dht& dht, const asio::any_io_executor& ex) {
  // The lock covers both the test and the creation, so two first callers cannot each build a
  // context. Only the creating call uses its executor; later calls get a copy of the stored
  // context.
  std::lock_guard lock(dht.state->connect_lock);
  if (!dht.state->connect_context) {
    dht.state->connect_context =
        pkg::ConnectContext::for_node(dht.state->peer, meshquill_dht::rpc::handle::transport_on(dht.state->peer.rpc, ex));
  }
  return *dht.state->connect_context;
}

EstablishedConnection established(pkg::PeerConnection conn, const std::array<std::uint8_t, 32>& server_key) {
  // Fetched before the stream is moved out on the next line, because the path watch below still
  // needs it.
  auto ex = conn.stream.get_executor();
  EstablishedConnection out{.stream = std::move(conn.stream), .drift = conn.control, .remote_public_key = server_key,
                            .details_id = 0, .details = {}, .path = std::nullopt,
                            .lease = path::keep_socket(std::move(conn.socket), std::move(conn.held))};
  if (conn.direct_path) out.path = path::path_state(ex, std::move(*conn.direct_path));
  return out;
}

namespace {

using lan_race::DhtLegResult;

// Waits for the node's bootstrap before dialing. A destroyed node or a failed bootstrap is
// reported as final, so a race ends there without waiting for the LAN leg.
asio::awaitable<DhtLegResult> dht_leg(Dht dht, std::array<std::uint8_t, 32> server_key, pkg::ConnectOptions options) {
  if (dht.state->destroyed.load()) co_return DhtLegResult{std::unexpected(DhtError(DhtError::Destroyed{})), true};
  auto ready = co_await meshquill_dht::rpc::handle::wait_bootstrapped(dht.state->node);
  if (!ready) co_return DhtLegResult{std::unexpected(coded_error_message(PeerDhtError(ready.error()))), true};
  auto ex = co_await asio::this_coro::executor;
  const auto ctx = node_context(dht, ex);
  auto conn = co_await pkg::connect::connect(ctx, dht.state->default_key_pair, server_key, std::move(options));
  if (!conn) {
    // Must be worked out before the next line moves the error away to build its coded text.
    const bool final = lan_race::is_final(conn.error());
    co_return DhtLegResult{std::unexpected(coded_error_message(std::move(conn.error()))), final};
  }
  co_return DhtLegResult{established(std::move(*conn), server_key), true};
}

// Probes the local network for the server's key digest, then shakes hands with the address found
// and settles the path. Unlike the DHT leg it does not wait for bootstrap. A failure at any of the
// three steps is only logged and returned as nullopt, which the race reads as LanNothing.
asio::awaitable<std::optional<EstablishedConnection>> lan_leg(Dht dht, std::array<std::uint8_t, 32> server_key,
                                                               pkg::ConnectOptions options) {
  const auto digest = lan::key_digest(server_key);
  auto found = co_await prober::probe(dht.state->lan->config, digest, lan::interfaces::local_ipv4_addresses(),
                                      *dht.state->random);
  if (!found) {
    DIAG_DEBUG("pondrake_dht_meshquill::lan_race", std::string("lan: discovery found no server on the local network"));
    co_return std::nullopt;
  }
  const meshquill_dht::Ipv4Peer node{found->ip_text(), found->port};
  auto fail = [&](const std::string& text) {
    DIAG_DEBUG("pondrake_dht_meshquill::lan_race", fmt::format("lan: dialing {} failed: {}", found->to_string(), text));
  };
  auto ex = co_await asio::this_coro::executor;
  const auto ctx = node_context(dht, ex);
  auto shook = co_await pkg::connect::peer_handshake(ctx.dht, dht.state->default_key_pair, server_key, node, std::nullopt,
                                                     options);
  if (!shook) {
    fail(shook.error().message());
    co_return std::nullopt;
  }
  auto path = co_await pkg::connect::finish::decide_path(std::move(*shook), ctx, dht.state->default_key_pair,
                                                        server_key, options);
  if (!path) {
    fail(path.error().error.message());
    co_return std::nullopt;
  }
  co_return established(std::move(*path), server_key);
}

// The LAN race with the real legs.
asio::awaitable<std::expected<EstablishedConnection, DhtError>> race_with_lan(Dht dht, std::array<std::uint8_t, 32> key,
                                                                              pkg::ConnectOptions options) {
  // Each leg needs options of its own, and the clone has to come before the next line moves the
  // original. Calling the legs here does not start them: an asio awaitable runs only once awaited
  // or spawned, which happens inside race.
  auto lan_options = pkg::clone_connect_options(options);
  auto dht_side = dht_leg(dht, key, std::move(options));
  auto lan_side = lan_leg(dht, key, std::move(lan_options));
  co_return co_await lan_race::race(std::move(dht), std::move(dht_side), std::move(lan_side));
}

// What a leg reports to the race.
using LegReport = std::variant<DhtLegResult, std::optional<EstablishedConnection>>;

// The variant index names the leg: 0 for DHT, 1 for LAN. The race branches on it.
asio::awaitable<void> report_dht(rt::UnboundedSender<LegReport> tx, asio::awaitable<DhtLegResult> leg) {
  auto r = co_await std::move(leg);
  tx.send(LegReport(std::in_place_index<0>, std::move(r)));
}

asio::awaitable<void> report_lan(rt::UnboundedSender<LegReport> tx,
                                 asio::awaitable<std::optional<EstablishedConnection>> leg) {
  auto r = co_await std::move(leg);
  tx.send(LegReport(std::in_place_index<1>, std::move(r)));
}

}  // namespace

namespace connect {
asio::awaitable<std::expected<EstablishedConnection, DhtError>> connect(Dht dht, std::array<std::uint8_t, 32> server_key,
                                                                        ConnectOptions options) {
  if (dht.state->destroyed.load()) co_return std::unexpected(DhtError(DhtError::Destroyed{}));
  auto pkg_options = to_package_options(options);
  // A chosen relay or unshared local addresses rule out the LAN leg even when discovery is
  // enabled.
  if (dht.state->lan->config.enabled && !options.relay && options.share_local_addresses) {
    co_return co_await race_with_lan(std::move(dht), server_key, std::move(pkg_options));
  }
  auto r = co_await dht_leg(std::move(dht), server_key, std::move(pkg_options));
  // Without a race there is nothing to wait for, so the final flag is dropped and any error goes
  // straight to the caller.
  co_return std::move(r.outcome);
}
}  // namespace connect

namespace lan_race {

// Updates the bookkeeping for one leg's end and returns what to do next. The order of failures
// matters: DhtError while the LAN leg runs gives Wait, and a later LanNothing gives TakeHeldError;
// LanNothing first gives Wait, and a later DhtError gives TakeDhtError at once.
Decision Race::on(LegEvent event) {
  switch (event) {
    case LegEvent::DhtStream:
      dht_running_ = false;
      return Decision::TakeDht;
    case LegEvent::DhtFinalError:
      dht_running_ = false;
      return Decision::TakeDhtError;
    case LegEvent::DhtError:
      dht_running_ = false;
      if (!lan_running_) return Decision::TakeDhtError;
      error_held_ = true;
      return Decision::Wait;
    case LegEvent::LanStream:
      lan_running_ = false;
      return Decision::TakeLan;
    case LegEvent::LanNothing:
      lan_running_ = false;
      if (error_held_) return Decision::TakeHeldError;
      return Decision::Wait;
  }
  return Decision::Wait;
}

bool is_final(const PeerDhtError& error) {
  using E = PeerDhtError;
  if (error.is<E::Destroyed>() || error.is<E::ChannelClosed>() || error.is<E::FirewallRejected>()) return true;
  // Node failures arrive wrapped inside the package error, so they are unwrapped and tested for
  // their own final kinds.
  if (const auto* node = std::get_if<meshquill_dht::NodeError>(&error.value())) {
    using N = meshquill_dht::NodeError;
    return node->is<N::Destroyed>() || node->is<N::ChannelClosed>() || node->is<N::Suspended>();
  }
  return false;
}

asio::awaitable<std::expected<EstablishedConnection, DhtError>> race(
    Dht dht, asio::awaitable<DhtLegResult> dht_leg, asio::awaitable<std::optional<EstablishedConnection>> lan_leg) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = rt::unbounded_channel<LegReport>();
  // Dropping a handle aborts its leg: the loser's socket closes and its dial is abandoned.
  auto dht_task = rt::spawn(ex, report_dht(tx, std::move(dht_leg)));
  auto lan_task = rt::spawn(ex, report_lan(tx, std::move(lan_leg)));
  // Gives up the race's own sender, leaving just the copies held by the two tasks, so that this
  // function does not keep the channel open itself.
  tx = rt::UnboundedSender<LegReport>{};
  Race race;
  std::optional<DhtError> held;
  std::optional<LegReport> second;  // when both legs ended together, the one looked at next
  for (;;) {
    // If both reports are queued, the one not drawn waits in second and is looked at only if the
    // first leads to Wait. With two streams ready, the draw therefore picks the winner.
    auto report = co_await recv_in_drawn_order(rx, second, *dht.state->random);
    if (!report) co_return std::unexpected(DhtError(DhtError::Destroyed{}));
    if (report->index() == 0) {
      auto& r = std::get<0>(*report);
      // The outcome is tested before the flag, since a successful leg also carries final = true.
      const auto event = r.outcome ? LegEvent::DhtStream : (r.final ? LegEvent::DhtFinalError : LegEvent::DhtError);
      switch (race.on(event)) {
        // Both decisions return the same object, as outcome already holds either the stream or the
        // error.
        case Decision::TakeDht:
        case Decision::TakeDhtError:
          co_return std::move(r.outcome);
        default:
          // Reached for a non-final error with the LAN leg still running. This is the case in
          // which Race sets error_held_, so held is filled whenever TakeHeldError comes later.
          held = std::move(r.outcome.error());
          break;
      }
    } else {
      auto& r = std::get<1>(*report);
      switch (race.on(r ? LegEvent::LanStream : LegEvent::LanNothing)) {
        case Decision::TakeLan:
          co_return std::move(*r);
        case Decision::TakeHeldError:
          co_return std::unexpected(std::move(*held));
        default:
          break;
      }
    }
  }
}

}  // namespace lan_race

namespace connect {

asio::awaitable<Duplex::Result<TunnelStream>> connect_stream(Dht dht, std::array<std::uint8_t, 32> server_key,
                                                             ConnectOptions options, TagChoice tag) {
  auto as_io = [](const DhtError& e) { return driftsock::IoError(driftsock::IoKind::Other, e.message()); };
  // The Dht is passed as a copy because its state is needed again below to wrap the stream.
  auto conn = co_await connect(dht, server_key, std::move(options));
  if (!conn) co_return std::unexpected(as_io(conn.error()));
  auto stream = path::wrap_stream(*dht.state, std::move(*conn));
  if (!stream) co_return std::unexpected(as_io(stream.error()));
  // The tag is written and flushed before the stream is handed over, so it precedes anything the
  // caller sends. If either step fails, the caller gets that I/O error and no stream.
  if (tag) {
    const std::array<std::uint8_t, 1> byte{*tag};
    auto wrote = co_await write_all(*stream->io, byte);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    auto flushed = co_await stream->io->flush();
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  }
  co_return std::move(*stream);
}

}  // namespace connect

}  // namespace dht
