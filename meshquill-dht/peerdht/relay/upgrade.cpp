/*
 * Runs a relayed stream from the end of its pairing to its close, moving it to a direct path when
 * one is given or learned. On a server, spawn_server_upgrade installs a packet hook and spawns
 * move_to_direct_path; the hook passes the first address of a known client host through a oneshot
 * to switch_path. The move is raced against the stream's close and the relay session's end, and
 * the winner decides whether the relay is released or held on to. The RelayPairClient has to stay
 * alive for as long as the stream may need the relay, because dropping it aborts the relay
 * connection task.
 */
#include "meshquill-dht/peerdht/relay/upgrade.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "diag/diag.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::peerdht::relay {

namespace {

constexpr const char* kTarget = "meshquill_dht::peerdht::relay";

// A wait that was cancelled may still resume with an ordinary result, so code that would act on
// the stream afterwards asks here first.
bool upgrade_cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// IPv4 counts as loopback by its first byte, 127; IPv6 only as fifteen zero bytes followed by a 1.
bool is_loopback(const driftsock::IpAddr& ip) {
  if (!ip.v6) return ip.bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[15] == 1;
}

void change_failed(const driftsock::DriftError& e) {
  DIAG_DEBUG(kTarget, fmt::format("change_remote failed: {}", e.message()));
}

// After the change of remote: the transport's confirmation (when it asked for one), the MESSAGE
// on the new path and the peer heard there.
asio::awaitable<bool> confirm_and_hear(driftsock::StreamControl stream,
                                       std::optional<driftsock::native::stream::Confirmation> confirmation,
                                       driftsock::native::stream::PeerActivity heard) {
  // No confirmation means the transport did not ask for one, and the path goes straight to the
  // MESSAGE exchange.
  if (confirmation) {
    auto confirmed = co_await confirmation->recv();
    if (!confirmed) {
      DIAG_DEBUG(kTarget, "upgrade: change_remote not confirmed");
      co_return false;
    }
  }
  if (!driftsock::send_message(stream)) {
    DIAG_DEBUG(kTarget, "upgrade: MESSAGE not sent");
    co_return false;
  }
  DIAG_DEBUG(kTarget, "upgrade: MESSAGE sent, waiting for the peer");
  auto peer = co_await heard.recv();
  const bool ok = peer.has_value();
  // The peer starts its own wait only after its own change of remote, so our first MESSAGE may
  // have come too early to count. A server, for example, may learn the address from that very
  // packet; this second one is what its wait can then hear.
  if (ok) (void)driftsock::send_message(stream);
  DIAG_DEBUG(kTarget, "upgrade: direct path wait finished", diag::f("ok", ok));
  co_return ok;
}

// Without a path back the stream stays where it is. A failed return is only logged: switch_path
// reports false either way, and move_to_direct_path then goes on holding the relay link.
void go_back(const driftsock::StreamControl& stream, const std::optional<RelayPath>& back) {
  if (!back) return;
  auto returned = driftsock::return_to_path(stream, back->socket, back->remote_id, back->address);
  if (!returned) {
    DIAG_DEBUG(kTarget, "upgrade: return to the relay failed", diag::f("err", returned.error().message()));
    return;
  }
  DIAG_DEBUG(kTarget, "upgrade: back on the relay", diag::f("relay", back->address));
}

// Turns the bool of switch_path into a void wait that first_of can race. The result goes through
// shared memory owned by both coroutines, and stays false when the move is cancelled before it
// finishes.
asio::awaitable<void> store_move(std::shared_ptr<bool> out, DirectTarget target, driftsock::StreamControl stream,
                                 driftsock::DriftSocket socket, std::uint32_t remote_id,
                                 std::optional<RelayPath> back) {
  const bool moved = co_await upgrade::switch_path(std::move(target), std::move(stream), std::move(socket), remote_id,
                                                   std::move(back));
  *out = moved;
}

}  // namespace

// Pending until cancelled.
asio::awaitable<void> forever() {
  // Nothing is ever sent, but tx has to live as long as the wait: a dropped sender would close the
  // channel and let recv complete.
  auto [tx, rx] = rt::oneshot<bool>();
  (void)co_await rx.recv();
}

asio::awaitable<void> wait_closed(driftsock::ControlWatch watch) {
  (void)co_await watch.wait_for([](bool closed) { return closed; });
}

// Runs the waits side by side; the first to complete wins and the others are cancelled where they
// stand. Returns the winner's index.
asio::awaitable<std::size_t> first_of(asio::awaitable<void> a, asio::awaitable<void> b) {
  const auto end = co_await rt::race(std::move(a), std::move(b));
  co_return end.order[0];
}

// The index follows the argument order, and move_to_direct_path relies on it: 2 is its third wait,
// the move. Reordering the arguments there means changing those tests too.
asio::awaitable<std::size_t> first_of(asio::awaitable<void> a, asio::awaitable<void> b, asio::awaitable<void> c) {
  const auto end = co_await rt::race(std::move(a), std::move(b), std::move(c));
  co_return end.order[0];
}

}  // namespace meshquill_dht::peerdht::relay

namespace meshquill_dht::peerdht::relay::pair {

// Completing on a watch closed without true would be wrong for the callers: abort_on_session_end
// would return, win its race and have the relay wound down under a stream that is still running.
// So that case parks in forever, and false is reached only through cancellation.
asio::awaitable<bool> wait_session_end(rt::WatchReceiver<bool> session_end) {
  auto ended = co_await session_end.wait_for([](bool e) { return e; });
  if (ended) co_return true;
  if (ended.error() == rt::Error::Closed) co_await forever();
  co_return false;
}

}  // namespace meshquill_dht::peerdht::relay::pair

namespace meshquill_dht::peerdht::relay::upgrade {

bool same_endpoint(const driftsock::SocketAddr& a, const driftsock::SocketAddr& b) {
  if (a.port != b.port) return false;
  // Loopback on either side matches any address, so the port alone decides then: a loopback
  // address and a LAN address, both on port 5000, are the same endpoint, while ports 5000 and 5001
  // never are.
  return a.ip == b.ip || is_loopback(a.ip) || is_loopback(b.ip);
}

std::optional<driftsock::SocketAddr> remote_of(const driftsock::StreamControl& stream) {
  // The address is copied out while the guard is held, since a move can change it at any time.
  auto g = stream.state()->lock();
  return g->remote_addr;
}

asio::awaitable<void> abort_on_session_end(std::optional<driftsock::SocketAddr> relay_address,
                                           driftsock::StreamControl stream, rt::WatchReceiver<bool> session_end) {
  if (!co_await pair::wait_session_end(std::move(session_end))) co_return;
  // A cancelled wait means another branch of the race has won; aborting now could kill a stream
  // that has just moved or closed.
  if (upgrade_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  // The remote is read now, not when the wait began, because a move may have changed it meanwhile.
  // Only a stream whose remote still matches the relay's address is aborted; an unknown address on
  // either side counts as not on the relay.
  const std::optional<driftsock::SocketAddr> remote = remote_of(stream);
  if (!relay_address || !remote || !same_endpoint(*remote, *relay_address)) {
    // Moved off the relay (or never on it): the relay's end is no longer the stream's.
    co_await forever();
    // Reached only when the wait above is cancelled, so this branch cannot win a race by itself.
    co_return;
  }
  DIAG_DEBUG(kTarget, "relay session ended: aborting the relayed stream", diag::f("relay", *relay_address));
  driftsock::abort(stream);
}

asio::awaitable<void> wait_relay_end(RelayPairClient client, std::optional<driftsock::SocketAddr> relay_address,
                                     driftsock::StreamControl stream) {
  driftsock::ControlWatch control = driftsock::subscribe(stream);
  // The race gets its own copy of the receiver, while the client stays in this frame until the
  // unpair. Moving the client away earlier would take the relay from under the stream.
  rt::WatchReceiver<bool> end = client.session_end();
  (void)co_await first_of(abort_on_session_end(relay_address, stream, std::move(end)), wait_closed(std::move(control)));
  co_await pair::unpair(std::move(client));
}

asio::awaitable<void> hold_relay_link(RelayPairClient client, std::optional<driftsock::SocketAddr> relay_address,
                                      driftsock::StreamControl stream, rt::WatchSender<bool> direct_path) {
  // The sender is never set to true here, so the owner sees the watch close while false, which
  // means the stream ended without having moved. It closes after the unpair, when the relay
  // session has been wound down.
  co_await wait_relay_end(std::move(client), relay_address, std::move(stream));
  { auto done = std::move(direct_path); }
}

void accept_relay_packets(const driftsock::StreamControl& stream, const driftsock::SocketAddr& relay_address) {
  // The address is captured by value because the hook stays on the stream after this call returns.
  driftsock::set_path_hook(stream, driftsock::PathHook([relay_address](const driftsock::SocketAddr& source) {
                             return same_endpoint(relay_address, source);
                           }));
}

asio::awaitable<bool> switch_path(DirectTarget target, driftsock::StreamControl stream,
                                  driftsock::DriftSocket target_socket, std::uint32_t remote_id,
                                  std::optional<RelayPath> back) {
  driftsock::SocketAddr address;
  if (auto* known = std::get_if<DirectTarget::Known>(&target.value)) {
    address = known->address;
  } else {
    // This wait has no deadline of its own: the stream works on the relay meanwhile, and
    // MOVE_CONFIRM_DEADLINE starts only after the change. When the sender goes away without an
    // address nothing has been changed, so there is nothing to undo.
    auto learned = co_await std::get<DirectTarget::Learn>(target.value).address.recv();
    if (!learned) co_return false;
    address = *learned;
  }
  DIAG_DEBUG(kTarget, "upgrade: moving the stream to the direct path", diag::f("addr", address),
             diag::f("id", remote_id));

  auto changed = driftsock::change_remote(stream, target_socket, remote_id, address);
  if (!changed) {
    change_failed(driftsock::DriftError(std::move(changed.error())));
    co_return false;
  }
  if (changed->status == driftsock::ChangeStatus::Closed) {
    change_failed(driftsock::DriftError::stream_closed());
    co_return false;
  }
  // Waits for the peer's first DATA or MESSAGE from the new remote. Taken right after the change:
  // before it, a packet through the relay would count as the peer heard.
  driftsock::native::stream::PeerActivity heard = driftsock::wait_for_peer(stream);

  auto confirmed = co_await rt::timeout(MOVE_CONFIRM_DEADLINE,
                                        confirm_and_hear(stream, std::move(changed->confirmation), std::move(heard)));
  // Two results are nested here: the outer one is missing when the deadline passed, the inner one
  // is false when a confirmation, a MESSAGE or the peer failed. Only both together count as a
  // move.
  if (confirmed && *confirmed) co_return true;
  // On cancellation the path is left alone. In move_to_direct_path that means the stream's close
  // or its abort won the race, and there is no stream left to bring back.
  if (upgrade_cancelled(co_await asio::this_coro::cancellation_state)) co_return false;
  if (!confirmed) DIAG_DEBUG(kTarget, "upgrade: direct path not confirmed in time");
  // The stream goes back to where it is known to work.
  go_back(stream, back);
  co_return false;
}

asio::awaitable<void> move_to_direct_path(MoveArgs args) {
  driftsock::ControlWatch control = driftsock::subscribe(args.stream);
  rt::WatchReceiver<bool> end = args.client.session_end();
  auto moved = std::make_shared<bool>(false);
  // The client is not handed to any of the three waits; it remains in args so that the relay
  // session outlasts the race, whichever wait wins.
  const std::size_t first = co_await first_of(
      wait_closed(std::move(control)), abort_on_session_end(args.relay_address, args.stream, std::move(end)),
      store_move(moved, std::move(args.target), args.stream, std::move(args.target_socket), args.remote_id,
                 std::move(args.back)));
  // Index 2 with moved set is a finished move, and index 2 without it a stream still in need of
  // the relay link. Index 0 or 1 means the stream closed or was aborted, which leaves only the
  // unpair.
  if (first == 2 && *moved) {
    co_await pair::unpair(std::move(args.client));
    // Sent after the unpair, since true promises the owner that the relay has been released. The
    // sender is then kept until the stream closes, so the watch closes only with the connection.
    args.direct_path.send(true);
    co_await wait_closed(driftsock::subscribe(args.stream));
  } else if (first == 2) {
    co_await wait_relay_end(std::move(args.client), args.relay_address, args.stream);
  } else {
    co_await pair::unpair(std::move(args.client));
  }
  { auto done = std::move(args.direct_path); }
}

bool on_foreign_packet(ForeignPacketHook& hook, const driftsock::SocketAddr& source) {
  // Relay packets are let through before the sender is touched; otherwise the relay's own address
  // could be taken as the direct target.
  if (hook.relay_address && same_endpoint(*hook.relay_address, source)) return true;
  // Stream ids are easy to guess: only the client's own hosts may take the stream over.
  const std::string host = source.ip.to_string();
  // Only the host is compared, as text, so client_hosts must be written the way to_string writes
  // an address. The port may be any.
  if (std::find(hook.client_hosts.begin(), hook.client_hosts.end(), host) == hook.client_hosts.end()) {
    DIAG_DEBUG(kTarget, "upgrade: foreign packet from an unknown host refused", diag::f("src", source));
    return false;
  }
  DIAG_DEBUG(kTarget, "upgrade: first foreign packet", diag::f("src", source));
  std::optional<rt::OneshotSender<driftsock::SocketAddr>> sender;
  {
    std::lock_guard lk(hook.mutex);
    // The exchange lets one packet alone name the target. If a known host sends from port 4000 and
    // then from 4001, the move goes to 4000; the second packet is let through but finds no sender.
    sender = std::exchange(hook.sender, std::nullopt);
  }
  if (sender) sender->send(source);
  return true;
}

rt::WatchReceiver<bool> spawn_server_upgrade(const asio::any_io_executor& ex, driftsock::StreamControl stream,
                                             RelayPairClient client, std::uint32_t remote_id,
                                             driftsock::DriftSocket target_socket, std::optional<RelayPath> back,
                                             std::vector<std::string> client_hosts) {
  auto [tx, rx] = rt::watch_channel<bool>(false);
  auto [address_tx, address_rx] = rt::oneshot<driftsock::SocketAddr>();
  // Has to be read before the move is spawned, while the remote is still the relay: both the hook
  // and the session-end check compare against it.
  const std::optional<driftsock::SocketAddr> relay_address = remote_of(stream);
  auto hook = std::make_shared<ForeignPacketHook>();
  hook->relay_address = relay_address;
  hook->client_hosts = std::move(client_hosts);
  hook->sender.emplace(std::move(address_tx));
  // Installed before the task is spawned; an address that arrives first waits in the oneshot. The
  // hook's state is shared with the closure and owns the sender, so it lives as long as the stream
  // keeps the hook.
  driftsock::set_path_hook(stream, driftsock::PathHook([hook](const driftsock::SocketAddr& source) {
                             return on_foreign_packet(*hook, source);
                           }));
  MoveArgs args{std::move(client),
                relay_address,
                DirectTarget{DirectTarget::Learn{std::move(address_rx)}},
                std::move(stream),
                std::move(tx),
                std::move(target_socket),
                remote_id,
                std::move(back)};
  spawn_unit::spawn_detached(ex, move_to_direct_path(std::move(args)));
  return std::move(rx);
}

}  // namespace meshquill_dht::peerdht::relay::upgrade

namespace meshquill_dht::peerdht::relay::link {

asio::awaitable<void> run(RelayPairClient client, std::optional<driftsock::SocketAddr> relay_address,
                          driftsock::StreamControl stream, rt::WatchSender<bool> direct_path) {
  co_await upgrade::hold_relay_link(std::move(client), relay_address, std::move(stream), std::move(direct_path));
}

}  // namespace meshquill_dht::peerdht::relay::link
