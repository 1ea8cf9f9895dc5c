/*
 * Opens a socket for hole punching and sorts what arrives on it into channels by kind. bind
 * creates the channels, gives the sending ends to a detached receive_loop and returns the
 * receiving ends in the PunchSocket; the loop alternates between wait and route, and route relies
 * on classify. The stop signal ends only the passing on of pings: the loop then lets go of its
 * socket handle and keeps routing the other kinds until the datagram channel closes.
 */
#include "meshquill-dht/socket_pool.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "diag/diag.hpp"
#include "meshquill-dht/io/state.hpp"
#include "meshquill-dht/messages.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "rt/race.hpp"
#include "rt/random.hpp"

namespace meshquill_dht::socket_pool {

namespace {

constexpr const char* kTarget = "meshquill_dht::socket_pool";
constexpr size_t TRANSPORT_MIN = 20;
constexpr uint8_t TRANSPORT_FIRST_BYTE = 0xFF;
constexpr uint64_t PING = 0;

using StopReceiver = rt::OneshotReceiver<std::monostate>;
using PingSender = rt::Sender<ReceivedPing>;

// Moved whole into the loop's coroutine. `ping_pair` doubles as the loop's mode: while it is set,
// wait listens for the stop signal and route passes pings on.
struct LoopState {
  driftsock::DatagramReceiver datagrams;
  rt::UnboundedSender<SocketAddr> probes;
  rt::UnboundedSender<ReceivedResponse> responses;
  rt::Sender<SocketAddr> strays;
  // The loop's only handle on the socket, given up when the owner lets go of `stop`.
  std::optional<std::pair<DriftSocket, PingSender>> ping_pair;
  StopReceiver stop;
  std::shared_ptr<rt::Random> random;  // the runtime's source; none: the secure one
};

// What one wait of the loop brought: a datagram, the end of the datagram channel, the stop.
struct Woken {
  // Both waits of a race write into the same record, so a datagram and the stop can arrive
  // together.
  std::optional<driftsock::Datagram> datagram;
  bool ended = false;
  bool stopped = false;
};

asio::awaitable<void> next_datagram(driftsock::DatagramReceiver* rx, Woken* woken) {
  auto datagram = co_await rx->recv();
  // Errors other than Closed leave the record untouched, and the loop simply waits again.
  if (datagram) woken->datagram = std::move(*datagram);
  else if (datagram.error() == rt::Error::Closed) woken->ended = true;
}

asio::awaitable<void> stop_fired(StopReceiver* stop, Woken* woken) {
  auto got = co_await stop->recv();  // a value or a released sender: both mean stop
  // A cancelled wait only means that the datagram won the race; taking it for a stop would end
  // ping handling at the first datagram.
  if (!got && got.error() == rt::Error::Cancelled) co_return;
  woken->stopped = true;
}

// Waits for the next datagram and, while the loop still answers pings, for the stop signal. The
// wait that goes first is drawn anew each time: a steady stream of datagrams cannot hold the stop
// back. A datagram taken by a wait that lost the race is kept, never dropped.
asio::awaitable<Woken> wait(LoopState& s) {
  Woken woken;
  // The stop signal has already been used up here, so only datagrams are left to wait for.
  if (!s.ping_pair) {
    co_await next_datagram(&s.datagrams, &woken);
    co_return woken;
  }
  rt::Random& random = s.random ? *s.random : rt::secure_random();
  // An odd draw starts the datagram wait first, an even one the stop wait.
  if (random.u32() & 1) {
    (void)co_await rt::race(next_datagram(&s.datagrams, &woken), stop_fired(&s.stop, &woken));
  } else {
    (void)co_await rt::race(stop_fired(&s.stop, &woken), next_datagram(&s.datagrams, &woken));
  }
  co_return woken;
}

// Takes the datagram over and copies its bytes for responses and pings, because `bytes` only views
// memory owned by `d`. Probes and transport packets pass on just the sender's address.
void route(LoopState& s, driftsock::Datagram&& d) {
  const auto bytes = d.bytes.bytes();
  const std::string addr = d.from.to_string();
  switch (classify(bytes)) {
    case DatagramKind::Probe:
      DIAG_DEBUG(kTarget, "socket_pool: holepunch probe received", diag::f("addr", addr), diag::f("len", bytes.size()));
      (void)s.probes.send(d.from);
      return;
    case DatagramKind::Transport:
      (void)s.strays.try_send(d.from);
      return;
    case DatagramKind::Response:
      DIAG_TRACE(kTarget, "socket_pool: DHT response forwarded", diag::f("addr", addr), diag::f("len", bytes.size()));
      (void)s.responses.send(ReceivedResponse{{bytes.begin(), bytes.end()}, d.from});
      return;
    case DatagramKind::Ping: {
      if (!s.ping_pair) {
        DIAG_TRACE(kTarget, "socket_pool: DHT ping dropped, no owner", diag::f("addr", addr));
        return;
      }
      auto& [socket, pings] = *s.ping_pair;
      // Puts a copy of the socket handle in the ping, so a queued ping holds on to the socket
      // independently of the loop.
      ReceivedPing ping{{bytes.begin(), bytes.end()}, d.from, socket};
      // The queue is bounded and the send does not wait, so a burst of pings loses the surplus
      // instead of stalling the other kinds.
      if (pings.try_send(std::move(ping)) == rt::TrySendResult::Ok)
        DIAG_DEBUG(kTarget, "socket_pool: DHT ping queued for the DHT actor", diag::f("addr", addr));
      else
        DIAG_TRACE(kTarget, "socket_pool: DHT ping dropped, queue full or closed", diag::f("addr", addr));
      return;
    }
    case DatagramKind::Other:
      DIAG_TRACE(kTarget, "socket_pool: non-ping datagram dropped", diag::f("addr", addr), diag::f("len", bytes.size()));
      return;
  }
}

asio::awaitable<void> receive_loop(LoopState s) {
  for (;;) {
    Woken woken = co_await wait(s);
    // The stop comes before the datagram: a ping taken in the same wake is dropped for lack of an
    // owner, while a probe or response is still delivered.
    if (woken.stopped) s.ping_pair.reset();
    if (woken.datagram) route(s, std::move(*woken.datagram));
    if (woken.ended) co_return;  // the socket has gone, or another reader took its datagrams
  }
}

}  // namespace

DatagramKind classify(std::span<const uint8_t> bytes) {
  // Length alone decides, so an empty datagram counts as a probe as well.
  if (bytes.size() < 2) return DatagramKind::Probe;  // a probe is one zero byte
  // Tested before decoding, and both conditions must hold: 20 bytes starting with 0xFF are
  // transport, while 19 such bytes go on to the message decoder.
  if (bytes.size() >= TRANSPORT_MIN && bytes[0] == TRANSPORT_FIRST_BYTE) return DatagramKind::Transport;
  auto message = messages::decode_message(bytes);
  if (!message) return DatagramKind::Other;
  if (std::holds_alternative<RpcResponse>(*message)) return DatagramKind::Response;
  const auto& request = std::get<RpcRequest>(*message);
  // Only an internal request with the ping command qualifies; any other request is Other, which
  // route drops.
  return request.internal && request.command == PING ? DatagramKind::Ping : DatagramKind::Other;
}

std::expected<PunchSocket, DhtIoError> bind(const SocketPool& pool, const driftsock::DriftRuntime& runtime) {
  DriftSocket socket = driftsock::create_socket(runtime);
  // Port 0 lets the system choose a free port. A host that does not parse ends the call before
  // anything is bound.
  auto address = io::parse_socket_addr(pool.host, 0);
  if (!address) return std::unexpected(DhtIoError(address.error()));
  if (auto bound = driftsock::bind(socket, *address); !bound) return std::unexpected(DhtIoError(DriftError(bound.error())));

  auto [probes_tx, probes_rx] = rt::unbounded_channel<SocketAddr>();
  auto [responses_tx, responses_rx] = rt::unbounded_channel<ReceivedResponse>();
  auto datagrams = driftsock::subscribe_datagrams(socket);
  if (!datagrams) return std::unexpected(DhtIoError(DriftError(datagrams.error())));
  auto [pings_tx, pings_rx] = rt::bounded_channel<ReceivedPing>(PING_QUEUE);
  // The sending end goes to the caller inside the PunchSocket, so releasing that stops the ping
  // handling even without an explicit signal.
  auto [stop_tx, stop_rx] = rt::oneshot<std::monostate>();
  auto [strays_tx, strays_rx] = rt::bounded_channel<SocketAddr>(STRAY_QUEUE);

  // The socket is copied into the loop's pair here and moved to the caller below, which leaves two
  // handles until the stop resets the pair.
  LoopState state{.datagrams = std::move(*datagrams),
                  .probes = std::move(probes_tx),
                  .responses = std::move(responses_tx),
                  .strays = std::move(strays_tx),
                  .ping_pair = std::make_pair(socket, std::move(pings_tx)),
                  .stop = std::move(stop_rx),
                  .random = runtime.random_source()};
  auto task = rt::spawn(runtime.executor(), receive_loop(std::move(state)));
  // The task's state is taken before the handle is detached. The loop then runs on without the
  // handle and ends by itself when the datagram channel closes.
  auto task_state = task.state();
  task.detach();
  return PunchSocket{.socket = std::move(socket),
                     .probes = std::move(probes_rx),
                     .responses = std::move(responses_rx),
                     .pings = std::move(pings_rx),
                     .strays = std::move(strays_rx),
                     .stop = std::move(stop_tx),
                     .task = std::move(task_state)};
}

}  // namespace meshquill_dht::socket_pool
