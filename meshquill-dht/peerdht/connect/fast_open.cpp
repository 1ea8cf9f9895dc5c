/*
 * Runs the opening steps of a hole punch, which are a probe with its request, a grace wait and the
 * analysis, against the puncher's event channel and a deadline. A connection that arrives early
 * can thus cut a step short. The steps share one receiver by reference, and an event taken from it
 * is gone for the next reader, so each path that takes one must pass on what it means. The end of
 * the channel is treated as an abort.
 */
#include "meshquill-dht/peerdht/connect/fast_open.hpp"

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "diag/diag.hpp"
#include "meshquill-dht/holepuncher/probes.hpp"

namespace meshquill_dht::peerdht::connect::fast_open {

namespace {
constexpr const char* kTarget = "meshquill_dht::peerdht::connect_fast_open";
}  // namespace

namespace detail {

// Gives nullopt only when the wait itself was cancelled, so a race can tell a withdrawn watch from
// a punch that ended.
asio::awaitable<std::optional<holepuncher::HolepunchEvent>> next_event(EventReceiver& events) {
  auto got = co_await events.recv();
  if (got) co_return std::move(*got);
  if (got.error() == rt::Error::Cancelled) co_return std::nullopt;
  co_return holepuncher::HolepunchEvent(holepuncher::Aborted{});  // the channel has ended
}

void note_aborted() { DIAG_INFO("meshquill::_events::holepunch::aborted", "punch aborted"); }

// The index of the result tells how the race ended: 0 connected, 1 aborted, 2 deadline passed or
// other returned false, 3 other returned true. Index 3 carries no value, so a result of other has
// to be kept elsewhere by its maker.
asio::awaitable<Race<std::monostate>> race_stored(EventReceiver& events, asio::awaitable<bool> other,
                                                  rt::TimePoint deadline) {
  // An event that is already waiting settles the race before other is started.
  if (auto queued = queued_event(events)) {
    if (auto* c = std::get_if<Connected>(&*queued)) co_return Race<std::monostate>(std::in_place_index<0>, std::move(*c));
    note_aborted();
    co_return Race<std::monostate>(std::in_place_index<1>);
  }
  const auto ex = co_await asio::this_coro::executor;
  const rt::TimePoint now = rt::clock_of(ex).now();
  // A deadline in the past gives zero and not a negative time: 200 ms late still means 0 left.
  const rt::Duration left = deadline > now ? deadline - now : rt::Duration::zero();
  auto bounded = rt::timeout(left, std::move(other));
  auto watch = next_event(events);
  // The first branch to finish cancels the other, and the group resumes only after both have
  // ended, so neither still uses the receiver or the arguments afterwards.
  auto [order, e0, event, e1, result] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(watch), asio::experimental::deferred),
          asio::co_spawn(ex, std::move(bounded), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  // The event channel first: an event taken by its branch is never dropped, even when the other
  // branch finished in the same turn.
  if (!event) {
    // The watch may have been cancelled just as an event was queued, so the channel is looked at
    // once more before the other branch's result counts.
    if (auto queued = queued_event(events)) {
      if (auto* c = std::get_if<Connected>(&*queued)) event = holepuncher::HolepunchEvent(std::move(*c));
      else event = holepuncher::HolepunchEvent(holepuncher::Aborted{});
    }
  }
  if (event) {
    if (auto* c = std::get_if<Connected>(&*event)) co_return Race<std::monostate>(std::in_place_index<0>, std::move(*c));
    note_aborted();
    co_return Race<std::monostate>(std::in_place_index<1>);
  }
  // Reached only without an event: a connection or an abort takes precedence even over an
  // exception from other.
  if (e1) std::rethrow_exception(e1);
  // `other` ended cancelled (it returns false then) counts as the deadline, as a time-out does.
  if (!result || !*result) co_return Race<std::monostate>(std::in_place_index<2>);
  co_return Race<std::monostate>(std::in_place_index<3>);
}

}  // namespace detail

// Takes its arguments by value so that the coroutine owns them for as long as the request runs.
asio::awaitable<rpc::FullResult> open_session(std::vector<uint8_t> value, PeerDhtHandle dht, Bytes32 target,
                                              Ipv4Peer node, std::optional<driftsock::DriftSocket> socket) {
  rpc::RequestFields fields;
  fields.command = commands::PEER_HOLEPUNCH;
  fields.target = target;
  fields.value = std::move(value);
  // With a socket the request leaves through that socket; without one it goes out by the node's
  // ordinary request path.
  if (socket) {
    auto via = rpc::handle::request_via(dht.rpc, std::move(fields), std::move(node), std::move(*socket));
    co_return co_await std::move(via);
  }
  auto direct = rpc::handle::request_to(dht.rpc, std::move(fields), std::move(node));
  co_return co_await std::move(direct);
}

// Best effort: a bad address or a failed send is only logged, and the caller carries on with its
// request either way.
void fast_open_probe(const std::optional<driftsock::DriftSocket>& socket, const Ipv4Peer& to) {
  if (!socket) return;
  auto address = holepuncher::probes::address_of(to.host, to.port);
  if (!address) {
    DIAG_DEBUG(kTarget, "open_session failed", diag::f("err", fmt::format("invalid address {}", to.message())));
    return;
  }
  if (auto sent = driftsock::send_ttl_probe(*socket, *address); !sent) {
    DIAG_DEBUG(kTarget, "open_session failed", diag::f("err", sent.error().message()));
  }
}

// Looks without waiting. Nullopt means nothing has happened yet; every event other than Connected
// is reported as EventAborted.
std::optional<std::variant<Connected, EventAborted>> queued_event(EventReceiver& events) {
  if (auto e = events.try_recv()) {
    if (auto* c = std::get_if<Connected>(&*e)) return std::variant<Connected, EventAborted>(std::move(*c));
    return std::variant<Connected, EventAborted>(EventAborted{});
  }
  // A closed channel may still hold events, so it counts as an abort only once it is drained.
  if (events.is_closed() && events.empty()) return std::variant<Connected, EventAborted>(EventAborted{});
  return std::nullopt;
}

// Waits with no deadline of its own. A cancelled wait ends in the same HolepunchAborted error as
// an aborted punch.
asio::awaitable<std::expected<Connected, PeerDhtError>> wait_connected(EventReceiver& events) {
  auto event = co_await detail::next_event(events);
  if (event) {
    if (auto* c = std::get_if<Connected>(&*event)) co_return std::move(*c);
  }
  detail::note_aborted();
  co_return std::unexpected(PeerDhtError(PeerDhtError::HolepunchAborted{}));
}

// Takes at most one event. An event of another kind is consumed too and gives nullopt, just as an
// empty queue does.
std::optional<Connected> try_connected(EventReceiver& events) {
  auto e = events.try_recv();
  if (!e) return std::nullopt;
  if (auto* c = std::get_if<Connected>(&*e)) return std::move(*c);
  return std::nullopt;
}

namespace {

asio::awaitable<rpc::FullResult> probe_then_request(std::optional<driftsock::DriftSocket> via, Ipv4Peer server_address,
                                                    std::vector<uint8_t> value, PeerDhtHandle dht, Bytes32 target,
                                                    Ipv4Peer node) {
  // The probe has to come first, because the next line moves the socket into the request.
  fast_open_probe(via, server_address);
  auto request = open_session(std::move(value), std::move(dht), target, std::move(node), std::move(via));
  co_return co_await std::move(request);
}

// Only an unknown remote firewall is worth the wait; for a known one this finishes at once.
asio::awaitable<std::monostate> grace(Firewall remote_firewall) {
  if (remote_firewall == Firewall::Unknown) co_await rt::sleep(GRACE);
  co_return std::monostate{};
}

// The puncher is held by reference and must stay alive until the analysis has ended.
asio::awaitable<bool> analysis(holepuncher::Holepuncher& puncher) {
  const bool stable = co_await holepuncher::analyze(puncher, false);
  co_return stable;
}

}  // namespace

asio::awaitable<Race<rpc::FullResult>> request_or_connected(EventReceiver& events,
                                                            std::optional<driftsock::DriftSocket> via,
                                                            Ipv4Peer server_address, std::vector<uint8_t> value,
                                                            PeerDhtHandle dht, Bytes32 target, Ipv4Peer node,
                                                            rt::TimePoint deadline) {
  // Nothing is sent yet: an asio coroutine starts running when it is first awaited or spawned, so
  // probe and request both happen inside the race.
  auto request = probe_then_request(std::move(via), std::move(server_address), std::move(value), std::move(dht),
                                    target, std::move(node));
  co_return co_await race(events, std::move(request), deadline);
}

// With a known firewall the wait has no length, so this step then adds no delay of its own.
asio::awaitable<Race<std::monostate>> grace_or_connected(EventReceiver& events, Firewall remote_firewall,
                                                         rt::TimePoint deadline) {
  auto wait = grace(remote_firewall);
  co_return co_await race(events, std::move(wait), deadline);
}

// On completion the race's value is the verdict from analysis, whether the puncher was found
// stable.
asio::awaitable<Race<bool>> analyze_or_connected(EventReceiver& events, holepuncher::Holepuncher& puncher,
                                                 rt::TimePoint deadline) {
  auto wait = analysis(puncher);
  co_return co_await race(events, std::move(wait), deadline);
}

}  // namespace meshquill_dht::peerdht::connect::fast_open
