#pragma once
// The waits of a client's punch rounds. A probe from the server can reach a punch socket at any
// moment, and the puncher then reports Connected on its event channel; so every wait here is a
// race between that channel and the other thing, and the channel is always looked at first: an
// event that is already queued wins even when the other side is ready too. Every wait is also
// bounded by the attempt's deadline, so a punch always ends.
//
// Before each request of a round the client sends one low-TTL probe towards the server from its
// punch socket (the "fast open"): it opens our NAT's mapping towards the server early.

#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/holepuncher/holepuncher.hpp"
#include "meshquill-dht/peerdht/handle.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::peerdht::connect::fast_open {

using holepuncher::Connected;
using holepuncher::EventReceiver;

// How a race ended: a Connected event, the channel's Aborted (or its end), the deadline, or the
// other branch's result.
struct EventAborted {};
struct Expired {};
template <class T>
using Race = std::variant<Connected, EventAborted, Expired, T>;

// One PEER_HOLEPUNCH request with `value` to the node, through `socket` when given, else from the
// node's own socket. The DHT's own time-outs and retries apply.
asio::awaitable<rpc::FullResult> open_session(std::vector<uint8_t> value, PeerDhtHandle dht, Bytes32 target,
                                              Ipv4Peer node, std::optional<driftsock::DriftSocket> socket);

// One zero byte with IP TTL 5 from the socket to the address; nothing without a socket. Never
// fails its caller (a failure is a debug event).
void fast_open_probe(const std::optional<driftsock::DriftSocket>& socket, const Ipv4Peer& to);

// The next event: Connected, or "holepunch aborted" for Aborted or the channel's end.
asio::awaitable<std::expected<Connected, PeerDhtError>> wait_connected(EventReceiver& events);
// A Connected event that is already queued; a queued Aborted is taken and dropped.
std::optional<Connected> try_connected(EventReceiver& events);

// What the channel holds right now, if anything decides a race: Connected, or Aborted/closed.
std::optional<std::variant<Connected, EventAborted>> queued_event(EventReceiver& events);

// The race itself: the event channel first, then `other`, until `deadline`.
template <class T>
asio::awaitable<Race<T>> race(EventReceiver& events, asio::awaitable<T> other, rt::TimePoint deadline);

// The fast-open probe to the server address, then the request, raced against the events.
asio::awaitable<Race<rpc::FullResult>> request_or_connected(EventReceiver& events,
                                                            std::optional<driftsock::DriftSocket> via,
                                                            Ipv4Peer server_address, std::vector<uint8_t> value,
                                                            PeerDhtHandle dht, Bytes32 target, Ipv4Peer node,
                                                            rt::TimePoint deadline);
// Up to 1 s for an event when the server's class is unknown; otherwise only what is queued.
inline constexpr std::chrono::seconds GRACE{1};
asio::awaitable<Race<std::monostate>> grace_or_connected(EventReceiver& events, Firewall remote_firewall,
                                                         rt::TimePoint deadline);
// The NAT analysis (no second look) against the events; its verdict is handed back.
asio::awaitable<Race<bool>> analyze_or_connected(EventReceiver& events, holepuncher::Holepuncher& puncher,
                                                 rt::TimePoint deadline);

// ---- implementation of the race

namespace detail {
// The next event, or nothing when the wait was cancelled; Aborted for the channel's end.
asio::awaitable<std::optional<holepuncher::HolepunchEvent>> next_event(EventReceiver& events);
void note_aborted();
// The race with `other` wrapped to store its result (rt::detail::store_result): monostate when it
// completed and stored it, Expired when the deadline came first or it was cancelled.
asio::awaitable<Race<std::monostate>> race_stored(EventReceiver& events, asio::awaitable<bool> other,
                                                  rt::TimePoint deadline);
}  // namespace detail

template <class T>
asio::awaitable<Race<T>> race(EventReceiver& events, asio::awaitable<T> other, rt::TimePoint deadline) {
  // The race itself is not a template (detail::race_stored): only storing `other`'s result is.
  auto out = std::make_shared<std::optional<T>>();
  auto stored = rt::detail::store_result<T>(std::move(other), out);
  auto end = co_await detail::race_stored(events, std::move(stored), deadline);
  if (auto* c = std::get_if<Connected>(&end)) co_return Race<T>(std::in_place_index<0>, std::move(*c));
  if (std::holds_alternative<EventAborted>(end)) co_return Race<T>(std::in_place_index<1>);
  if (std::holds_alternative<Expired>(end)) co_return Race<T>(std::in_place_index<2>);
  co_return Race<T>(std::in_place_index<3>, std::move(**out));
}

}  // namespace meshquill_dht::peerdht::connect::fast_open
