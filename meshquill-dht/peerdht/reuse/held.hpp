#pragma once
// Sockets kept for reuse after their connections end, and the routes known over them.
//
// A held socket stays in the registry while anyone holds a lease on it, and for 3 seconds after
// the last lease went, so that the next connection to the same peer can take it up again with its
// route. While held, every datagram on it that is not a transport packet goes to the DHT node
// through the registry's sink, as if it had arrived on the node's own socket.
//
//   auto held = reuse::HeldSockets::create(sink, executor);     // one per node
//   std::optional<reuse::HeldSocket> lease = reuse::held::hold_socket(held, socket);
//   reuse::held::add_route(*held, server_key, socket, address);
//   lease.reset();  // released 3 s later unless used again meanwhile
//
// One lock guards slots and routes; nothing waits while holding it. Leases, receive loops and
// delayed releases keep only weak references: the node's handles own the registry.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "driftsock/driftsock.hpp"
#include "meshquill-dht/compact_encoding.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace meshquill_dht::peerdht::reuse {

// How long a socket stays held after its last lease went.
inline constexpr std::chrono::seconds RELEASE_DELAY{3};
// Peer keys with known routes, at most. A route over a socket that is never held (the node's
// own) would otherwise stay for ever: recording one for a further key drops the routes of the key
// recorded longest ago.
inline constexpr std::size_t ROUTE_KEYS = 512;

// A known route to a peer: where it answered and the socket that reached it.
struct Route {
  Ipv4Peer address;
  driftsock::DriftSocket socket;
  uint32_t failures = 0;  // consecutive failed attempts since it was recorded or last worked
  uint64_t recorded = 0;  // the registry's count of recorded routes when this one was last recorded
};

// Called, outside the lock, with every forwarded datagram and the held socket it came in on.
using HeldDatagramSink = std::function<void(driftsock::Datagram, driftsock::DriftSocket)>;

struct HeldSlot {
  driftsock::DriftSocket socket;
  rt::TaskHandle<void> receive;  // aborted when the slot goes
  uint64_t id = 0;
  uint64_t users = 0;
  uint64_t generation = 0;  // moves on each time the users drop to zero
};

class HeldSockets;

// One use of a held socket. Dropping it ends the use.
class HeldSocket {
 public:
  HeldSocket(std::weak_ptr<HeldSockets> registry, uint64_t slot) : registry_(std::move(registry)), slot_(slot) {}
  HeldSocket(HeldSocket&& o) noexcept : registry_(std::move(o.registry_)), slot_(o.slot_) { o.registry_.reset(); }
  HeldSocket& operator=(HeldSocket&& o) noexcept;
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;
  ~HeldSocket() { drop(); }

  uint64_t slot() const noexcept { return slot_; }

 private:
  void drop();
  std::weak_ptr<HeldSockets> registry_;
  uint64_t slot_ = 0;
};

class HeldSockets : public std::enable_shared_from_this<HeldSockets> {
 public:
  struct Contents {
    std::vector<HeldSlot> slots;                 // in the order of holding
    std::map<Bytes32, std::vector<Route>> routes;  // per peer key, oldest first
    uint64_t routes_recorded = 0;
    uint64_t next_slot_id = 0;
    bool closed = false;
  };

  // Receive loops and delayed releases run on `executor`; without one, nothing is held and a
  // dropped lease releases its slot at once.
  static std::shared_ptr<HeldSockets> create(HeldDatagramSink sink, std::optional<asio::any_io_executor> executor);

  HeldSockets(HeldDatagramSink sink, std::optional<asio::any_io_executor> executor)
      : sink_(std::move(sink)), executor_(std::move(executor)) {}
  HeldSockets(const HeldSockets&) = delete;
  HeldSockets& operator=(const HeldSockets&) = delete;

  // Under the lock: the whole state, for the operations here and their tests.
  template <class F>
  auto with_contents(F&& f) {
    std::lock_guard lock(mutex_);
    return f(contents_);
  }

  const HeldDatagramSink& sink() const noexcept { return sink_; }
  const std::optional<asio::any_io_executor>& executor() const noexcept { return executor_; }

 private:
  HeldDatagramSink sink_;
  std::optional<asio::any_io_executor> executor_;
  std::mutex mutex_;
  Contents contents_;
};

// The first four bytes of a key as "[a, b, c, d]", as the reuse events show it.
std::string route_key_text(const Bytes32& key);

namespace held {

std::optional<HeldSocket> hold_socket(const std::shared_ptr<HeldSockets>& registry, const driftsock::DriftSocket& socket);
std::optional<HeldSocket> acquire(const std::shared_ptr<HeldSockets>& registry, const driftsock::DriftSocket& socket);
// Records the route, or refreshes the one on that socket (new address, no failures). A key beyond
// ROUTE_KEYS pushes out the key whose routes were recorded longest ago.
void add_route(HeldSockets& registry, const Bytes32& key, const driftsock::DriftSocket& socket, Ipv4Peer address);
// Empties the registry and refuses further holds, leases and routes.
void close(HeldSockets& registry);

// Takes the slot out with the routes over its socket; the caller holds the lock.
struct Released {
  HeldSlot slot;
  std::vector<Route> routes;
};
std::optional<Released> release_slot(HeldSockets::Contents& contents, uint64_t id);

// The task bodies: the release at `due` (3 s after the users dropped to zero in `generation`),
// and a slot's receive loop.
asio::awaitable<void> release_after_delay(std::weak_ptr<HeldSockets> registry, uint64_t id, uint64_t generation,
                                          rt::TimePoint due);
asio::awaitable<void> held_receive(std::weak_ptr<HeldSockets> registry, uint64_t id,
                                   driftsock::DatagramReceiver datagrams);

}  // namespace held
}  // namespace meshquill_dht::peerdht::reuse
