#pragma once
// One attempt to open a direct UDP path to one remote peer: this side's NAT analysis, what is
// known of the remote side, the sockets that send and receive probes with the tasks that watch
// them, and the channel on which the attempt reports its outcome (Connected or Aborted). Whoever
// creates the puncher holds the receiving end of that channel and waits on it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "driftsock/driftsock.hpp"
#include "meshquill-dht/error.hpp"
#include "meshquill-dht/holepuncher/probes.hpp"
#include "meshquill-dht/nat.hpp"
#include "meshquill-dht/nat_sampler.hpp"
#include "meshquill-dht/socket_pool.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"

namespace meshquill_dht::holepuncher {

struct Connected {
  driftsock::SocketAddr from;   // the source of the first probe
  driftsock::DriftSocket socket;  // the socket it arrived on
};
struct Aborted {};
using HolepunchEvent = std::variant<Connected, Aborted>;
using EventSender = rt::UnboundedSender<HolepunchEvent>;
using EventReceiver = rt::UnboundedReceiver<HolepunchEvent>;

struct EventChannel {
  EventSender tx;
  EventReceiver rx;
};
EventChannel event_channel();

// What the pool needs to bind one more punch socket.
struct BindArgs {
  socket_pool::SocketPool pool;
  driftsock::DriftRuntime runtime;
};

struct Holepuncher {
  Holepuncher() = default;
  Holepuncher(Holepuncher&&) noexcept = default;
  Holepuncher& operator=(Holepuncher&&) = delete;
  Holepuncher(const Holepuncher&) = delete;
  // An initiator that was never destroyed is destroyed first; on the server side the adapters
  // are left to end with their sockets' probe channels.
  ~Holepuncher();

  // Takes every sample already queued, without waiting; an ended channel settles the analysis.
  void drain_samples();
  void update_remote(bool remote_punching, Firewall remote_firewall, const std::vector<Ipv4Peer>& addresses,
                     const std::optional<std::string>& verified_host);
  void destroy();
  // Destroys the puncher and reports Aborted unless a probe got through; nothing when destroyed.
  void abort();

  nat::Nat nat;
  std::vector<RemoteAddress> remote_addresses;
  std::vector<socket_pool::PunchSocket> sockets;
  std::vector<rt::TaskHandle<void>> tasks;
  EventSender event_sender;
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  Firewall remote_firewall = Firewall::Unknown;
  std::optional<nat_sampler::SampleReceiver> samples;
  bool is_initiator = false;
  bool punching = false;
  bool destroyed = false;
  bool remote_punching = false;
};

// Binds the first punch socket and starts its receive adapter.
asio::awaitable<std::expected<Holepuncher, DhtIoError>> create(Firewall remote_firewall, BindArgs bind_args,
                                                               EventSender events, bool is_initiator);

// Waits for the NAT analysis to settle, then tells whether punching can work: this side's class
// known and not both sides random. With `allow_reopen` a failing verdict is looked at once more
// after 500 ms.
asio::awaitable<bool> analyze(Holepuncher& puncher, bool allow_reopen);

inline constexpr std::chrono::milliseconds REOPEN_PAUSE{500};

namespace probes {
// Runs the strategy that the two classes call for (see probes.hpp) on the puncher.
asio::awaitable<bool> punch(Holepuncher& puncher, const BindArgs& bind_args);
}  // namespace probes

}  // namespace meshquill_dht::holepuncher
