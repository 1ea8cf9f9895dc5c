/*
 * Serves four sources from one coroutine loop: requests from the node, commands from the owner,
 * events from spawned tasks, and the tick. run() serves at most one input per round and calls
 * wait_any when nothing is ready; a value taken during that wait is parked in Inputs until a later
 * round hands it to its handler. The loop awaits its handlers, so they change ServerState one
 * after another and need no lock. Once a client is reached, its slot leaves the table and moves
 * into a detached task, which delivers through the incoming queue.
 */
#include "meshquill-dht/server/actor.hpp"

#include <algorithm>
#include <array>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "diag/diag.hpp"
#include "meshquill-dht/server/conn.hpp"
#include "meshquill-dht/server/handshake.hpp"
#include "meshquill-dht/server/punch.hpp"
#include "meshquill-dht/server/punch_sampling.hpp"
#include "meshquill-dht/server/relay.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/park.hpp"
#include "rt/race.hpp"
#include "rt/random.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::server {

// An empty optional also means "not listening": a SetRelays that comes after this is ignored until
// the next Listen.
void ServerState::close_all() {
  relays.reset();
  auto slots = table.drain();
  slots.clear();
}

namespace actor {

namespace {

constexpr const char* kRelayTarget = "meshquill_dht::server::actor_relay";
constexpr const char* kConnTarget = "meshquill_dht::server::conn";

// Values taken by a wait but not served yet, and which sources are still open.
struct Inputs {
  std::optional<peerdht::LocalPeerRequest> local;
  std::optional<ServerCommand> command;
  std::optional<ServerEvent> event;
  bool local_open = true;
  bool commands_open = true;
  rt::TimePoint next_tick{};
};

using rt::park::alarm;
using rt::park::source;

template <class T>
std::optional<T> take(std::optional<T>& slot, rt::Receiver<T>& rx, bool& open) {
  return rt::park::take(slot, &rx, open);
}

// The race ends with its first finisher, but another source may have taken a value by then. Such a
// value stays in its slot of `in`, where take() looks on a later round, so losing the race does
// not lose the message.
asio::awaitable<void> wait_any(Inputs& in, peerdht::LocalServerReceiver& local, CommandReceiver& commands,
                               EventReceiver& events) {
  bool events_open = true;
  (void)co_await rt::race(source(&local, &in.local, &in.local_open, in.next_tick),
                          source(&commands, &in.command, &in.commands_open, in.next_tick),
                          source(&events, &in.event, &events_open, in.next_tick), alarm(in.next_tick));
}

asio::awaitable<void> on_local(ServerState& state, peerdht::LocalPeerRequest request, const EventSender& self) {
  if (auto* hs = std::get_if<peerdht::LocalHandshake>(&request)) {
    co_await handshake::handle_handshake(std::move(*hs), state, self);
    co_return;
  }
  auto& hp = std::get<peerdht::LocalHolepunch>(request);
  PunchState* punch = nullptr;
  HandshakeEntry* entry = state.table.find(hp.message.id);
  // The slot may have left its entry for a relayed connection, with the punch state set aside
  // under the same id. Looking there as well lets the client's later holepunch messages still
  // reach the running punch.
  if (entry && entry->slot) punch = entry->slot->punch.get();
  else punch = state.table.relay_punch(hp.message.id);
  // Waiting for samples here would stall all other clients, so a task of its own takes the request
  // along with the event sender. The HolepunchReady branch of on_event is where a held request
  // enters again.
  if (punch && punch->sampling && punch_sampling::hold_back(punch->sampling->borrow())) {
    auto ex = co_await asio::this_coro::executor;
    spawn_unit::spawn_detached(ex, punch_sampling::wait_for_samples(std::move(hp), *punch->sampling, self));
    co_return;
  }
  co_await punch::handle_holepunch(state, std::move(hp));
}

}  // namespace

void on_command(ServerState& state, ServerCommand command) {
  std::visit(
      [&]<class C>(C& c) {
        if constexpr (std::is_same_v<C, Listen>) {
          // A repeated Listen starts again from an empty list, discarding relays set earlier.
          state.relays = std::vector<HolepunchRelay>{};
          state.listen_key_pair = std::move(c.key_pair);
          state.listen_target = c.target;
        } else if constexpr (std::is_same_v<C, SetRelays>) {
          if (state.relays) state.relays = std::move(c.relays);
        } else if constexpr (std::is_same_v<C, GetRelays>) {
          // The reply carries the optional itself, so the asker can tell "not listening" (none)
          // from "listening without relays" (an empty list).
          c.reply.send(state.relays);
        } else {
          // This branch takes whatever the tests above did not match. A command type added to the
          // variant without a branch of its own would compile and close everything.
          state.close_all();
        }
      },
      command);
}

asio::awaitable<void> on_event(ServerState& state, ServerEvent event, const EventSender& self) {
  auto ex = co_await asio::this_coro::executor;
  const rt::TimePoint now = rt::clock_of(ex).now();
  if (auto* first = std::get_if<FirstPacket>(&event)) {
    // Taking the slot settles the race between the direct path and the relay: whichever event is
    // served first gets it, and the later one finds none and ends quietly.
    auto slot = state.table.take_slot(first->id, now);
    if (slot) spawn_unit::spawn_detached(ex, conn::accept_connection(std::move(*slot), first->source, state.incoming));
  } else if (auto* relay = std::get_if<RelayPaired>(&event)) {
    if (!relay->outcome) {
      DIAG_DEBUG(kRelayTarget, "server: relay aborted", diag::f("err", relay->outcome.error().message()));
      // No relay will bring this client: the attempt goes with its deadline, so that a punch no
      // longer waits for it and an abort gives the slot up whole. The slot keeps waiting for a
      // direct first packet.
      HandshakeEntry* entry = state.table.find(relay->id);
      if (entry && entry->slot) entry->slot->pending.reset();
      co_return;
    }
    auto slot = state.table.take_slot(relay->id, now);
    if (!slot) {
      DIAG_DEBUG(kRelayTarget, "server: relay paired after the client arrived, closed");
      co_return;
    }
    // Hosts the client named; its stream may move only to one of them.
    std::vector<std::string> hosts = slot->client_hosts;
    // The puncher's addresses must be read before its state is moved out of the slot below. With
    // client_hosts {A} and remote addresses {A, B, B}, the list becomes {A, B}.
    if (slot->punch && slot->punch->puncher) {
      for (const auto& a : slot->punch->puncher->remote_addresses)
        if (std::find(hosts.begin(), hosts.end(), a.host) == hosts.end()) hosts.push_back(a.host);
    }
    // The punch goes on beside the relay, so that the client can still find the direct path.
    if (slot->punch) state.table.put_relay_punch(relay->id, std::move(slot->punch), now + RELAY_PUNCH_WAIT);
    // By now the slot has no punch state, and the task owns the rest of it. The id goes along
    // because it is the key under which RelayDone later removes the punch state set aside above.
    spawn_unit::spawn_detached(ex, relay::accept_relayed(std::move(*slot), std::move(*relay->outcome), relay->id, self,
                                                         state.incoming, std::move(hosts)));
  } else if (auto* done = std::get_if<RelayDone>(&event)) {
    state.table.remove_relay_punch(done->id);
  } else {
    // Goes straight to the handler, without the hold-back test in on_local, so the request is not
    // held a second time here.
    co_await punch::handle_holepunch(state, std::move(std::get<HolepunchReady>(event).request));
  }
  (void)self;
}

void on_tick(ServerState& state, rt::TimePoint now) {
  // The expired entries, with the slots in them, live until this function returns; the loop below
  // just logs.
  auto expired = state.table.expire(now);
  for (auto& e : expired) {
    if (e.punch_still_running)
      DIAG_DEBUG(kConnTarget, "server: handshake slot expired while the puzzle still probes",
                 diag::f("remote_drift_id", e.slot.client_stream_id));
  }
}

asio::awaitable<void> run(ServerState state, peerdht::LocalServerReceiver local, CommandReceiver commands,
                          EventReceiver events, EventSender self) {
  auto ex = co_await asio::this_coro::executor;
  const rt::Clock clock = rt::clock_of(ex);
  Inputs in;
  in.next_tick = clock.now();  // the first tick comes at once
  bool events_open = true;
  for (;;) {
    bool served = false;
    // A random start keeps a busy source from starving those after it in a fixed order. With start
    // 2 the round tries events, tick, local requests, then commands.
    const size_t start = rt::secure_random().below(4);
    for (size_t k = 0; k < 4 && !served; ++k) {
      switch ((start + k) % 4) {
        case 0:
          // A closed local channel does not end the loop; it just yields nothing more, while the
          // other sources are still served.
          if (auto r = take(in.local, local, in.local_open)) {
            co_await on_local(state, std::move(*r), self);
            served = true;
          }
          break;
        case 1:
          if (auto c = take(in.command, commands, in.commands_open)) {
            on_command(state, std::move(*c));
            served = true;
          } else if (!in.commands_open) {
            // Every owner has let go: shut down.
            state.close_all();
            // Detached tasks may outlive the loop and still hold an event sender, so the channel
            // is closed explicitly at shutdown.
            events.close();
            co_return;
          }
          break;
        case 2:
          if (auto e = take(in.event, events, events_open)) {
            co_await on_event(state, std::move(*e), self);
            served = true;
          }
          break;
        case 3: {
          const rt::TimePoint now = clock.now();
          // The next tick counts from the time of serving: one due at 10.0 s but served at 13.4 s
          // is followed by one at 14.4 s, not by a burst for 11, 12 and 13.
          if (now >= in.next_tick) {
            on_tick(state, now);
            // A late tick does not make up for the ones it missed.
            in.next_tick = now + TICK;
            served = true;
          }
          break;
        }
      }
    }
    // Reached with nothing served only after all four sources were tried, so a parked value or a
    // due tick is not slept on.
    if (!served) co_await wait_any(in, local, commands, events);
  }
}

}  // namespace actor
}  // namespace meshquill_dht::server
