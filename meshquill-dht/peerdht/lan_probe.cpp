/*
 * Finds out whether a peer answers on a LAN address, either by a DHT request through the node or
 * by small datagrams from a hole puncher's socket. make_prober builds the puncher and keeps the
 * receiving end of its event channel; probe_loop then works on that pair, sending on a timer while
 * it listens for the puncher's report. The loop stops at the first event, at a failed send, when
 * the channel closes or when its caller cancels it.
 */
#include "meshquill-dht/peerdht/lan_probe.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "meshquill-dht/io/state.hpp"
#include "meshquill-dht/nat_sampler.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::peerdht {

std::expected<void, DhtIoError> send_probe_datagram(const driftsock::DriftSocket& socket, std::string_view host,
                                                    uint16_t port, bool low_ttl) {
  auto to = io::parse_socket_addr(host, port);
  if (!to) return std::unexpected(DhtIoError(to.error()));
  static constexpr uint8_t kProbe[1] = {0x00};
  auto sent = low_ttl ? driftsock::send_ttl_probe(socket, *to) : driftsock::send_datagram(socket, kProbe, *to);
  if (!sent) return std::unexpected(DhtIoError(DriftError(std::move(sent.error()))));
  return {};
}

namespace lan_probe {

// The host is parsed first, so one that is not an address costs no request. The content of the
// response is not looked at, and the address returned is the candidate's own, not one taken from
// the response.
asio::awaitable<std::optional<driftsock::SocketAddr>> probe_round(PeerDhtHandle dht, Ipv4Peer candidate) {
  auto addr = io::parse_socket_addr(candidate.host, candidate.port);
  if (!addr) co_return std::nullopt;
  auto answer = co_await rpc::handle::send_request(dht.rpc, candidate);
  if (!answer) co_return std::nullopt;
  co_return *addr;
}

namespace {

using Hit = std::optional<PuncherHit>;

// Every result ends the loop, since the caller returns it as it is: an event other than Connected
// gives none. The emptiness test must come before front(), which is undefined on an empty list.
Hit on_event(const holepuncher::HolepunchEvent& event, const holepuncher::Holepuncher& puncher) {
  const auto* connected = std::get_if<holepuncher::Connected>(&event);
  if (!connected || puncher.sockets.empty()) return std::nullopt;
  return PuncherHit{connected->from, puncher.sockets.front().socket};
}

// One probe; false when the loop must end.
bool on_tick(const holepuncher::Holepuncher& puncher, const Ipv4Peer& candidate) {
  if (puncher.sockets.empty()) return false;
  return send_probe_datagram(puncher.sockets.front().socket, candidate.host, candidate.port, false).has_value();
}

// An interval with no next time counts as due; testing that first also keeps the empty optional
// from being dereferenced.
bool due(const rt::Interval& ticks, const rt::Clock& clock) { return !ticks.next() || *ticks.next() <= clock.now(); }

}  // namespace

asio::awaitable<std::optional<PuncherHit>> probe_loop(const holepuncher::Holepuncher& puncher,
                                                      holepuncher::EventReceiver& events, Ipv4Peer candidate,
                                                      rt::Random& random) {
  const auto ex = co_await asio::this_coro::executor;
  const rt::Clock clock = rt::clock_of(ex);
  rt::Interval ticks(LAN_PROBE_INTERVAL);
  for (;;) {
    // What is ready already is looked at in an order drawn anew on every pass.
    if (random.below(2) == 0) {
      // With nothing in the channel this falls through to the race, which also picks up a tick
      // that is already due.
      if (auto event = events.try_recv()) co_return on_event(*event, puncher);
    } else if (due(ticks, clock)) {
      auto ticked = co_await ticks.tick();
      if (!ticked) co_return std::nullopt;
      if (!on_tick(puncher, candidate)) co_return std::nullopt;
      continue;
    }
    std::optional<std::expected<holepuncher::HolepunchEvent, rt::Error>> event;
    std::optional<std::expected<rt::TimePoint, rt::Error>> tick;
    // Both results live outside the race because both waits can finish in the same turn. The
    // errors follow the argument order: 0 for the receive, 1 for the tick.
    const auto end = co_await rt::race(rt::into(events.recv(), &event), rt::into(ticks.tick(), &tick));
    const std::exception_ptr& recv_failure = end.errors[0];
    const std::exception_ptr& tick_failure = end.errors[1];
    // A received event ends the loop even when the tick completed alongside it, and also when the
    // caller gave the loop up in the same turn: the event is out of the channel, and dropping it
    // here would lose the answer.
    if (!recv_failure && *event) co_return on_event(**event, puncher);
    const auto state = co_await asio::this_coro::cancellation_state;
    // Checked after the event but before the next send, so a cancelled loop sends no further
    // probe.
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    // The puncher's channel is gone.
    if (!recv_failure && event->error() != rt::Error::Cancelled) co_return std::nullopt;
    // A receive that merely lost the race reports Cancelled and gets this far, so the tick has to
    // have succeeded for another probe to go out.
    if (tick_failure || !*tick) co_return std::nullopt;
    if (!on_tick(puncher, candidate)) co_return std::nullopt;
  }
}

asio::awaitable<std::expected<LanProber, DhtIoError>> make_prober(PeerDhtHandle dht, Firewall remote_firewall,
                                                                  holepuncher::BindArgs bind_args) {
  auto [tx, rx] = holepuncher::event_channel();
  bind_args.pool.host = "0.0.0.0";
  auto created = co_await holepuncher::create(remote_firewall, std::move(bind_args), std::move(tx), true);
  if (!created) co_return std::unexpected(std::move(created.error()));
  // Sampling starts before the puncher is moved into the prober below; after that move `created`
  // holds only a moved-from object.
  co_await nat_sampler::spawn(*created, dht.rpc);
  co_return LanProber(std::move(*created), std::move(rx), std::move(dht));
}

}  // namespace lan_probe
}  // namespace meshquill_dht::peerdht
